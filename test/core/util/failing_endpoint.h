#ifndef KEST_TEST_CORE_UTIL_FAILING_ENDPOINT_H
#define KEST_TEST_CORE_UTIL_FAILING_ENDPOINT_H

// An endpoint over an inner one (which it owns), the way the secure endpoint wraps TCP,
// that makes the failure paths of its user reachable without a peer closing sockets:
// from the Nth read or write on, operations fail (success 0, nothing moved, the inner
// endpoint untouched), and reads may hand out what arrived in pieces of a chosen size.
// Callbacks never run inside read or write, as with every endpoint.

#include <stddef.h>

#include "src/core/iomgr/endpoint.h"

namespace kest_test {

struct FailingEndpointOptions {
  // The first read (counted from 1) that fails, and every one after it; 0: none fails.
  int fail_read_from = 0;
  // The same for writes.
  int fail_write_from = 0;
  // Each successful read hands out at most this many bytes, keeping the rest for the next
  // read; 0 hands out what the inner read gave.
  size_t read_chunk = 0;
  // Pieces of ZUP_SLICE_INLINED_SIZE bytes or fewer are handed out as inline slices.
  bool inline_small_pieces = true;
};

kest_endpoint *CreateFailingEndpoint(kest_endpoint *inner, const FailingEndpointOptions &options);

// Reads and writes started so far (failed ones included).
int FailingEndpointReads(kest_endpoint *ep);
int FailingEndpointWrites(kest_endpoint *ep);

}  // namespace kest_test

#endif
