#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

namespace {

char *copy_range(const char *begin, size_t len) {
  char *out = static_cast<char *>(zup_malloc(len + 1));
  memcpy(out, begin, len);
  out[len] = 0;
  return out;
}

}  // namespace

extern "C" {

int zup_join_host_port(char **out, const char *host, int port) {
  if (host[0] != '[' && strchr(host, ':') != nullptr) {
    // An IPv6 literal is bracketed so that its colons are not read as the port's.
    return zup_asprintf(out, "[%s]:%d", host, port);
  }
  return zup_asprintf(out, "%s:%d", host, port);
}

int zup_split_host_port(const char *name, char **host, char **port) {
  *host = nullptr;
  *port = nullptr;
  const char *host_start;
  size_t host_len;
  const char *port_start = nullptr;
  if (name[0] == '[') {
    const char *rbracket = strchr(name, ']');
    if (rbracket == nullptr) return 0;
    if (rbracket[1] == 0) {
      // "[host]"
    } else if (rbracket[1] == ':') {
      port_start = rbracket + 2;
    } else {
      return 0;
    }
    host_start = name + 1;
    host_len = static_cast<size_t>(rbracket - host_start);
    // Only IPv6 literals are bracketed.
    if (memchr(host_start, ':', host_len) == nullptr) return 0;
  } else {
    const char *colon = strchr(name, ':');
    if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
      host_start = name;
      host_len = static_cast<size_t>(colon - name);
      port_start = colon + 1;
    } else {
      // No colon, or an unbracketed IPv6 literal: all host, no port.
      host_start = name;
      host_len = strlen(name);
    }
  }
  *host = copy_range(host_start, host_len);
  if (port_start != nullptr) *port = zup_strdup(port_start);
  return 1;
}

}  // extern "C"
