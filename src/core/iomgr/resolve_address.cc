/*
 * Turns a host:port name into an array of socket addresses through getaddrinfo, either on the
 * calling thread or on the executor. The asynchronous form puts copies of both strings, the
 * callback and its closure in one heap request; the closure then runs the blocking form and hands
 * its result to the callback. Addresses are copied out of the resolver's list, so that list is
 * freed before returning and the receiver has just the array and its header to free.
 */
#include "src/core/iomgr/resolve_address.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/iomgr/executor.h"
#include "src/core/iomgr/platform/sock_port.h"

namespace {

struct kest_resolve_request {
  char *name;
  char *default_port;
  kest_resolve_done_cb cb;
  // Embedded in the request, so the request must stay allocated until the executor has run it;
  // do_request frees it.
  kest_closure request_closure;
  void *cb_arg;
};

// Ignores the success flag, so the callback runs and the request is freed either way.
void do_request(kest_exec_ctx *exec_ctx, void *rp, bool /*success*/) {
  kest_resolve_request *r = static_cast<kest_resolve_request *>(rp);
  kest_resolved_addresses *resolved = kest_blocking_resolve_address(r->name, r->default_port);
  void *arg = r->cb_arg;
  kest_resolve_done_cb cb = r->cb;
  zup_free(r->name);
  zup_free(r->default_port);
  cb(exec_ctx, arg, resolved);
  zup_free(r);
}

}  // namespace

kest_resolved_addresses *kest_blocking_resolve_address(const char *name, const char *default_port) {
  char *host = nullptr;
  char *port = nullptr;
  // Declared before the first goto because done reads all of them; null marks what was not
  // obtained.
  struct addrinfo *result = nullptr;
  kest_resolved_addresses *addrs = nullptr;

  zup_split_host_port(name, &host, &port);
  if (host == nullptr) {
    zup_log(ZUP_ERROR, "unparseable host:port: '%s'", name);
    goto done;
  }
  if (port == nullptr) {
    if (default_port == nullptr) {
      zup_log(ZUP_ERROR, "no port in name '%s'", name);
      goto done;
    }
    // Copied so that done can free port the same way whether it came from the name or the default.
    port = zup_strdup(default_port);
  }

  {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    int s = getaddrinfo(host, port, &hints, &result);
    if (s != 0) {
      char *message = kest_sock_resolve_error_text(s);
      zup_log(ZUP_ERROR, "getaddrinfo: %s", message);
      zup_free(message);
      goto done;
    }
  }

  {
    // The list carries no length, so a first pass counts the entries to size the array.
    size_t count = 0;
    for (struct addrinfo *resp = result; resp != nullptr; resp = resp->ai_next) count++;
    addrs = static_cast<kest_resolved_addresses *>(zup_malloc(sizeof(kest_resolved_addresses)));
    addrs->address_count = count;
    addrs->addresses =
        static_cast<kest_resolved_address *>(zup_malloc(sizeof(kest_resolved_address) * count));
    size_t i = 0;
    for (struct addrinfo *resp = result; resp != nullptr; resp = resp->ai_next, i++) {
      /* The system never returns more than a sockaddr_storage; refuse to overrun if it did. */
      ZUP_ASSERT(resp->ai_addrlen <= sizeof(addrs->addresses[i].addr));
      memcpy(addrs->addresses[i].addr, resp->ai_addr, resp->ai_addrlen);
      addrs->addresses[i].len = resp->ai_addrlen;
    }
  }

done:
  zup_free(host);
  zup_free(port);
  if (result != nullptr) freeaddrinfo(result);
  return addrs;
}

void kest_resolve_address(const char *name, const char *default_port, kest_resolve_done_cb cb,
                          void *arg) {
  kest_resolve_request *r =
      static_cast<kest_resolve_request *>(zup_malloc(sizeof(kest_resolve_request)));
  kest_closure_init(&r->request_closure, do_request, r);
  // The caller's strings may be gone by the time the executor runs do_request.
  r->name = zup_strdup(name);
  r->default_port = zup_strdup(default_port);
  r->cb = cb;
  r->cb_arg = arg;
  kest_executor_enqueue(&r->request_closure, true);
}

void kest_resolved_addresses_destroy(kest_resolved_addresses *addrs) {
  if (addrs == nullptr) return;
  zup_free(addrs->addresses);
  zup_free(addrs);
}
