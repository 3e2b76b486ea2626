/*
 * Classifies, converts and prints IPv4 and IPv6 socket addresses held in memory the caller
 * provides. The v4-mapped test is the base of the others: the wildcard check and the URI form, and
 * the string form on request, first rewrite a mapped address into a local sockaddr_in and then
 * take the IPv4 branch. The family field selects how the rest is read, so the storage behind a
 * pointer must be as large as its family implies.
 */
#include "src/core/iomgr/sockaddr_utils.h"

#include <errno.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

namespace {

constexpr uint8_t kV4MappedPrefix[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

/* inet_ntop's room for any IPv6 text plus scope, as the address printer has always used. */
constexpr size_t kNtopBufferSize = 65;

}  // namespace

int kest_sockaddr_is_v4mapped(const struct sockaddr *addr, struct sockaddr_in *addr4_out) {
  // The output is cleared before the input is fully read, so sharing one buffer would wipe the
  // address.
  ZUP_ASSERT(addr != (struct sockaddr *)addr4_out);
  if (addr->sa_family != AF_INET6) return 0;
  const struct sockaddr_in6 *addr6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
  if (memcmp(addr6->sin6_addr.s6_addr, kV4MappedPrefix, sizeof(kV4MappedPrefix)) != 0) {
    return 0;
  }
  if (addr4_out != nullptr) {
    memset(addr4_out, 0, sizeof(*addr4_out));
    addr4_out->sin_family = AF_INET;
    memcpy(&addr4_out->sin_addr, &addr6->sin6_addr.s6_addr[sizeof(kV4MappedPrefix)], 4);
    // Both fields hold network order, so the port is copied without conversion.
    addr4_out->sin_port = addr6->sin6_port;
  }
  return 1;
}

int kest_sockaddr_to_v4mapped(const struct sockaddr *addr, struct sockaddr_in6 *addr6_out) {
  ZUP_ASSERT(addr != (struct sockaddr *)addr6_out);
  if (addr->sa_family != AF_INET) return 0;
  const struct sockaddr_in *addr4 = reinterpret_cast<const struct sockaddr_in *>(addr);
  // Also zeroes the flow label and scope id, which have no IPv4 counterpart.
  memset(addr6_out, 0, sizeof(*addr6_out));
  addr6_out->sin6_family = AF_INET6;
  memcpy(addr6_out->sin6_addr.s6_addr, kV4MappedPrefix, sizeof(kV4MappedPrefix));
  memcpy(&addr6_out->sin6_addr.s6_addr[sizeof(kV4MappedPrefix)], &addr4->sin_addr, 4);
  addr6_out->sin6_port = addr4->sin_port;
  return 1;
}

int kest_sockaddr_is_wildcard(const struct sockaddr *addr, int *port_out) {
  struct sockaddr_in addr4_normalized;
  if (kest_sockaddr_is_v4mapped(addr, &addr4_normalized)) {
    addr = reinterpret_cast<struct sockaddr *>(&addr4_normalized);
  }
  if (addr->sa_family == AF_INET) {
    const struct sockaddr_in *addr4 = reinterpret_cast<const struct sockaddr_in *>(addr);
    // Zero is the same in either byte order, so no ntohl is needed.
    if (addr4->sin_addr.s_addr != 0) return 0;
    *port_out = ntohs(addr4->sin_port);
    return 1;
  }
  if (addr->sa_family == AF_INET6) {
    const struct sockaddr_in6 *addr6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
    for (uint8_t byte : addr6->sin6_addr.s6_addr) {
      if (byte != 0) return 0;
    }
    *port_out = ntohs(addr6->sin6_port);
    return 1;
  }
  return 0;
}

void kest_sockaddr_make_wildcards(int port, struct sockaddr_in *wild4_out,
                                  struct sockaddr_in6 *wild6_out) {
  kest_sockaddr_make_wildcard4(port, wild4_out);
  kest_sockaddr_make_wildcard6(port, wild6_out);
}

void kest_sockaddr_make_wildcard4(int port, struct sockaddr_in *wild_out) {
  // Guards the narrowing cast below: 65536 would otherwise become port 0.
  ZUP_ASSERT(port >= 0 && port < 65536);
  memset(wild_out, 0, sizeof(*wild_out));
  wild_out->sin_family = AF_INET;
  wild_out->sin_port = htons(static_cast<uint16_t>(port));
}

void kest_sockaddr_make_wildcard6(int port, struct sockaddr_in6 *wild_out) {
  ZUP_ASSERT(port >= 0 && port < 65536);
  // Leaves sin6_addr as ::, the IPv6 wildcard, and the scope id at zero.
  memset(wild_out, 0, sizeof(*wild_out));
  wild_out->sin6_family = AF_INET6;
  wild_out->sin6_port = htons(static_cast<uint16_t>(port));
}

int kest_sockaddr_to_string(char **out, const struct sockaddr *addr, int normalize) {
  // Formatting can change errno; restoring it lets a caller print an address before reporting an
  // earlier error.
  const int save_errno = errno;
  *out = nullptr;
  struct sockaddr_in addr_normalized;
  if (normalize && kest_sockaddr_is_v4mapped(addr, &addr_normalized)) {
    addr = reinterpret_cast<struct sockaddr *>(&addr_normalized);
  }
  // Stays null for families other than the two below, which sends them to the fallback text; a
  // failing inet_ntop ends there too.
  const void *ip = nullptr;
  int port = 0;
  if (addr->sa_family == AF_INET) {
    const struct sockaddr_in *addr4 = reinterpret_cast<const struct sockaddr_in *>(addr);
    ip = &addr4->sin_addr;
    port = ntohs(addr4->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const struct sockaddr_in6 *addr6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
    ip = &addr6->sin6_addr;
    port = ntohs(addr6->sin6_port);
  }
  char ntop_buf[kNtopBufferSize];
  int ret;
  if (ip != nullptr && inet_ntop(addr->sa_family, ip, ntop_buf, sizeof(ntop_buf)) != nullptr) {
    ret = zup_join_host_port(out, ntop_buf, port);
  } else {
    ret = zup_asprintf(out, "(sockaddr family=%d)", addr->sa_family);
  }
  errno = save_errno;
  return ret;
}

char *kest_sockaddr_to_uri(const struct sockaddr *addr) {
  struct sockaddr_in addr_normalized;
  if (kest_sockaddr_is_v4mapped(addr, &addr_normalized)) {
    addr = reinterpret_cast<struct sockaddr *>(&addr_normalized);
  }
  const char *scheme;
  switch (addr->sa_family) {
    case AF_INET: scheme = "ipv4"; break;
    case AF_INET6: scheme = "ipv6"; break;
    default: return nullptr;
  }
  char *path = nullptr;
  // No normalizing here, since addr has already been unwrapped above.
  kest_sockaddr_to_string(&path, addr, 0);
  char *uri = nullptr;
  zup_asprintf(&uri, "%s:%s", scheme, path);
  zup_free(path);
  return uri;
}

int kest_sockaddr_get_port(const struct sockaddr *addr) {
  switch (addr->sa_family) {
    case AF_INET: return ntohs(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_port);
    case AF_INET6: return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_port);
    // A Unix socket has no port; 1 keeps it distinct from the 0 returned for an unknown family.
    case AF_UNIX: return 1;
    default:
      zup_log(ZUP_ERROR, "Unknown socket family %d in kest_sockaddr_get_port", addr->sa_family);
      return 0;
  }
}

// Unlike the getter, this treats AF_UNIX as unknown. The range is asserted inside the two IP
// cases, so for another family a bad port just gives 0.
int kest_sockaddr_set_port(struct sockaddr *addr, int port) {
  switch (addr->sa_family) {
    case AF_INET:
      ZUP_ASSERT(port >= 0 && port < 65536);
      reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = htons(static_cast<uint16_t>(port));
      return 1;
    case AF_INET6:
      ZUP_ASSERT(port >= 0 && port < 65536);
      reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = htons(static_cast<uint16_t>(port));
      return 1;
    default:
      zup_log(ZUP_ERROR, "Unknown socket family %d in kest_sockaddr_set_port", addr->sa_family);
      return 0;
  }
}
