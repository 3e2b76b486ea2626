#ifndef KEST_TEST_CORE_UTIL_CHTTP2_MEMORY_SERVER_H
#define KEST_TEST_CORE_UTIL_CHTTP2_MEMORY_SERVER_H

// A server HTTP/2 transport over a memory endpoint, for tests and fuzzing: it accepts
// every stream the peer opens, takes every message on it, and cancels the stream once
// the peer's side ended. The I/O manager must be initialised (timers).

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "src/core/iomgr/endpoint.h"
#include "src/core/transport/transport.h"

typedef struct kest_channel_args kest_channel_args;

namespace kest_test {

class Chttp2MemoryServer {
 public:
  // read_size: the most bytes each endpoint read hands out (empty: all queued).
  explicit Chttp2MemoryServer(std::function<size_t()> read_size = nullptr,
                              const kest_channel_args *args = nullptr);
  // Releases the transport; every stream is cancelled and freed.
  ~Chttp2MemoryServer();
  Chttp2MemoryServer(const Chttp2MemoryServer &) = delete;
  Chttp2MemoryServer &operator=(const Chttp2MemoryServer &) = delete;

  void Feed(const std::string &bytes);
  // The peer closed its side of the connection.
  void CloseInput();
  // The bytes the transport wrote since the last call.
  std::string TakeOutput();

  // Every complete message received, in the order they completed.
  const std::vector<std::string> &messages() const { return messages_; }
  // Streams accepted and not yet freed.
  size_t live_streams() const { return live_streams_; }
  size_t accepted_streams() const { return accepted_streams_; }
  kest_endpoint *endpoint() const { return ep_; }

  // For the streams' callbacks.
  struct Call;
  void RecordMessage(std::string message) { messages_.push_back(std::move(message)); }
  void StreamFreed() { live_streams_--; }

 private:
  static void AcceptStream(kest_exec_ctx *exec_ctx, void *user_data, kest_transport *transport,
                           const void *server_data);

  kest_endpoint *ep_;
  kest_transport *transport_;
  std::vector<std::string> messages_;
  size_t live_streams_ = 0;
  size_t accepted_streams_ = 0;
};

}  // namespace kest_test

#endif
