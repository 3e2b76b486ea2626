#ifndef KEST_TEST_CORE_UTIL_ENDPOINT_UTIL_H
#define KEST_TEST_CORE_UTIL_ENDPOINT_UTIL_H

// What the endpoint and TCP tests share: an operation's outcome with its buffer, the
// loopback address, and closing an endpoint.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"

namespace kest_test {

// One pending operation's outcome, with the buffer it reads into or writes from.
struct EndpointOp {
  EndpointOp() {
    zup_slice_buffer_init(&slices);
    kest_closure_init(&closure, Done, this);
  }
  ~EndpointOp() { zup_slice_buffer_destroy(&slices); }
  EndpointOp(const EndpointOp &) = delete;
  EndpointOp &operator=(const EndpointOp &) = delete;
  static void Done(kest_exec_ctx *, void *arg, bool ok) {
    EndpointOp *op = static_cast<EndpointOp *>(arg);
    op->calls++;
    op->success = ok;
  }
  std::string Bytes() const {
    std::string s;
    for (size_t i = 0; i < slices.count; i++) {
      s.append(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(slices.slices[i])),
               ZUP_SLICE_LENGTH(slices.slices[i]));
    }
    return s;
  }
  zup_slice_buffer slices;
  kest_closure closure;
  int calls = 0;
  bool success = false;
};

// Starts a read or a write in its own call context; the callback must not run inside the call.
inline void Read(kest_endpoint *ep, EndpointOp *op) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_endpoint_read(&exec_ctx, ep, &op->slices, &op->closure);
  EXPECT_EQ(0, op->calls) << "read callbacks never run inside the call";
  kest_exec_ctx_finish(&exec_ctx);
}

inline void Write(kest_endpoint *ep, EndpointOp *op) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_endpoint_write(&exec_ctx, ep, &op->slices, &op->closure);
  EXPECT_EQ(0, op->calls) << "write callbacks never run inside the call";
  kest_exec_ctx_finish(&exec_ctx);
}

inline void Shutdown(kest_endpoint *ep) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_endpoint_shutdown(&exec_ctx, ep);
  kest_exec_ctx_finish(&exec_ctx);
}

// 127.0.0.1 with the given port (0: any).
inline struct sockaddr_in Ipv4Loopback(uint16_t port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Shuts the endpoint down and destroys it in one call context.
inline void CloseEndpoint(kest_endpoint *ep) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_endpoint_shutdown(&exec_ctx, ep);
  kest_endpoint_destroy(&exec_ctx, ep);
  kest_exec_ctx_finish(&exec_ctx);
}

}  // namespace kest_test

#endif
