#ifndef KEST_TEST_CORE_UTIL_MEMORY_ENDPOINT_H
#define KEST_TEST_CORE_UTIL_MEMORY_ENDPOINT_H

// An endpoint without a socket, for driving a transport from memory: the test feeds
// the bytes the transport reads, chooses how many each read hands out (reads of 15
// bytes or fewer are inline slices, as a secure endpoint produces), and takes what the
// transport wrote. Reads and writes complete through the caller's exec_ctx; nothing
// needs polling.

#include <stddef.h>

#include <functional>
#include <string>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"

namespace kest_test {

// A new endpoint. next_read_size gives the most bytes the next read hands out (at
// least 1 is used); empty: all that is queued.
kest_endpoint *memory_endpoint_create(std::function<size_t()> next_read_size = nullptr);

// Queues input; completes a pending read.
void memory_endpoint_feed(kest_exec_ctx *exec_ctx, kest_endpoint *ep, const std::string &bytes);

// The peer closed: once the queued input is taken, reads fail.
void memory_endpoint_close_input(kest_exec_ctx *exec_ctx, kest_endpoint *ep);

// What the transport wrote since the last call.
std::string memory_endpoint_take_output(kest_endpoint *ep);

bool memory_endpoint_is_shut_down(kest_endpoint *ep);

}  // namespace kest_test

#endif
