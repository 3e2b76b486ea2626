/*
 * Lets a test make secure calls to an in-process server and then inspect what arrived there. The
 * helpers load PEM files into credentials; the server binds a port with them, takes one call,
 * records its auth properties, peer identity and metadata, answers it, and asks for the next.
 * Requests, call batches and shutdown share one completion queue and are told apart by tag
 * address, and the server's own thread polls that queue until it is joined. The test thread reads
 * the record under a mutex and learns of the shutdown through an atomic flag.
 */
#ifndef KEST_TEST_CORE_SECURITY_SECURE_FIXTURE_H
#define KEST_TEST_CORE_SECURITY_SECURE_FIXTURE_H

// A secure echo server on its own thread and credentials from test/data/tsi.

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/kest_security.h>
#include <kest/support/time.h>

#include <fstream>
#include <sstream>
#include "test/core/channel/client_channel_fixture.h"

namespace kest_test {

using Props = std::vector<std::pair<std::string, std::string>>;

// The bytes of test/data/tsi/<name>.
inline std::string TsiFile(const std::string &name) {
  std::ifstream in(std::string(KEST_TEST_DATA_DIR "/tsi/") + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened gives an empty string, which fails the test here without stopping
  // it.
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

inline Props PropsOf(kest_auth_property_iterator it) {
  Props out;
  const kest_auth_property *p;
  // The bound is tested first, so a list that never ends is cut after 64 entries without a 65th
  // read.
  for (int i = 0; i < 64 && (p = kest_auth_property_iterator_next(&it)) != nullptr; i++) {
    // Built from pointer and length, so a value with a NUL byte inside is kept whole.
    out.emplace_back(p->name, std::string(p->value, p->value_length));
  }
  return out;
}

inline kest_server_credentials *ServerCreds(const char *cert = "server",
                                            bool force_client_auth = false,
                                            const char *client_roots = nullptr) {
  std::string key = TsiFile(std::string(cert) + ".key.pem");
  std::string chain = TsiFile(std::string(cert) + ".pem");
  std::string roots = client_roots != nullptr ? TsiFile(client_roots) : "";
  // pair only points into key and chain, so both strings have to stay alive through the create
  // call below.
  kest_ssl_pem_key_cert_pair pair = {key.c_str(), chain.c_str()};
  // Absent client roots go in as nullptr, not as the empty string that roots then holds.
  return kest_ssl_server_credentials_create(client_roots != nullptr ? roots.c_str() : nullptr,
                                            &pair, 1, force_client_auth, nullptr);
}

inline kest_channel_credentials *ClientCreds(const char *roots_file = "ca.pem",
                                             bool with_cert = false) {
  std::string roots = TsiFile(roots_file);
  // The client's key and certificate are read even without with_cert, so a missing file fails the
  // test either way.
  std::string key = TsiFile("client.key.pem");
  std::string chain = TsiFile("client.pem");
  kest_ssl_pem_key_cert_pair pair = {key.c_str(), chain.c_str()};
  return kest_ssl_credentials_create(roots.c_str(), with_cert ? &pair : nullptr, nullptr);
}

// Echoes each call's message and ends it with status 0, one call at a time, recording
// what the server saw of each call.
class SecureEchoServer {
 public:
  struct Seen {
    Props auth;      // every property of the call's context
    Props identity;  // the peer identity
    Props metadata;  // the received initial metadata
  };

  // Takes the credentials' reference. port 0: the port is 0 when binding failed.
  explicit SecureEchoServer(kest_server_credentials *creds, const char *addr = "127.0.0.1:0") {
    cq_ = kest_completion_queue_create(nullptr);
    server_ = kest_server_create(nullptr, nullptr);
    kest_server_register_completion_queue(server_, cq_, nullptr);
    port_ = kest_server_add_secure_http2_port(server_, addr, creds);
    kest_server_credentials_release(creds);
    kest_server_start(server_);
    // Started in the body, not in the initialiser list: Run uses shut_down_, mu_ and seen_, which
    // are declared after thread_ and would not be constructed yet.
    thread_ = std::thread([this] { Run(); });
  }
  ~SecureEchoServer() { Stop(); }

  // Shuts the server down; true when that completed within timeout_ms.
  bool Stop(int timeout_ms = 10000) {
    // A second call, such as the destructor's after an explicit Stop, has nothing left to do.
    if (server_ == nullptr) return true;
    kest_server_shutdown_and_notify(server_, cq_, &shutdown_tag_);
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    while (!shut_down_ && MillisSince(start) < timeout_ms) usleep(1000);
    // Read before the cancel, so the result tells whether shutdown came in time even if cancelling
    // lets it complete later.
    bool done = shut_down_;
    if (!done) kest_server_cancel_all_calls(server_);
    // Run uses server_ and cq_, so it must have returned before either is destroyed.
    thread_.join();
    kest_server_destroy(server_);
    server_ = nullptr;
    DrainAndDestroy(cq_);
    return done;
  }

  int port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Waits for tag; false on shutdown of the server or timeout.
  bool Await(void *tag) {
    for (;;) {
      kest_event ev = kest_completion_queue_next(cq_, InMillis(20000), nullptr);
      if (ev.type != KEST_OP_COMPLETE) return false;
      // Noted and passed over, because the event for tag may still be behind it in the queue. Each
      // event taken starts a new 20 s wait.
      if (ev.tag == &shutdown_tag_) {
        shut_down_ = true;
        continue;
      }
      if (ev.tag == tag) return ev.success != 0;
    }
  }

  void Run() {
    int request_tag = 0;
    while (!shut_down_) {
      kest_call *call = nullptr;
      kest_call_details details;
      kest_call_details_init(&details);
      kest_metadata_array md;
      kest_metadata_array_init(&md);
      if (kest_server_request_call(server_, &call, &details, &md, cq_, cq_, &request_tag) !=
          KEST_CALL_OK) {
        break;
      }
      bool ok = Await(&request_tag);
      if (ok) Serve(call, md);
      kest_call_details_destroy(&details);
      kest_metadata_array_destroy(&md);
      if (!ok) break;
    }
    // The shutdown event may still be coming.
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    // Stop waits for this flag without polling, so leaving before the shutdown event is taken
    // would make it run into its timeout.
    while (!shut_down_ && MillisSince(start) < 20000) {
      kest_event ev = kest_completion_queue_next(cq_, InMillis(100), nullptr);
      if (ev.type == KEST_OP_COMPLETE && ev.tag == &shutdown_tag_) shut_down_ = true;
    }
  }

  void Serve(kest_call *call, const kest_metadata_array &md) {
    Seen seen;
    kest_auth_context *ctx = kest_call_auth_context(call);
    seen.auth = PropsOf(kest_auth_context_property_iterator(ctx));
    seen.identity = PropsOf(kest_auth_context_peer_identity(ctx));
    kest_auth_context_release(ctx);
    for (size_t i = 0; i < md.count; i++) {
      seen.metadata.emplace_back(md.metadata[i].key,
                                 std::string(md.metadata[i].value, md.metadata[i].value_length));
    }
    {
      // Recorded before the reply goes out, so a client that has its status finds the call in
      // seen().
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(seen);
    }
    int step = 0;
    kest_byte_buffer *in = nullptr;
    kest_op ops[3];
    memset(ops, 0, sizeof(ops));
    ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
    ops[1].op = KEST_OP_RECV_MESSAGE;
    ops[1].data.recv_message = &in;
    if (kest_call_start_batch(call, ops, 2, &step, nullptr) == KEST_CALL_OK && Await(&step)) {
      int cancelled = 0;
      memset(ops, 0, sizeof(ops));
      size_t n = 0;
      // in stays null when the client sent no message; the batch then has two ops instead of
      // three.
      if (in != nullptr) {
        ops[n].op = KEST_OP_SEND_MESSAGE;
        ops[n++].data.send_message = in;
      }
      ops[n].op = KEST_OP_SEND_STATUS_FROM_SERVER;
      ops[n++].data.send_status_from_server.status = KEST_STATUS_OK;
      ops[n].op = KEST_OP_RECV_CLOSE_ON_SERVER;
      ops[n++].data.recv_close_on_server.cancelled = &cancelled;
      if (kest_call_start_batch(call, ops, n, &step, nullptr) == KEST_CALL_OK) Await(&step);
    }
    // Freed only after the second batch, which sends from this same buffer.
    if (in != nullptr) kest_byte_buffer_destroy(in);
    kest_call_destroy(call);
  }

  kest_completion_queue *cq_;
  kest_server *server_;
  int port_ = 0;
  std::thread thread_;
  int shutdown_tag_ = 0;
  std::atomic<bool> shut_down_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The arg borrows both strings, so they must stay alive while it is used.
inline kest_arg StringArg(const char *key, const char *value) {
  kest_arg a;
  a.type = KEST_ARG_STRING;
  a.key = const_cast<char *>(key);
  a.value.string = const_cast<char *>(value);
  return a;
}

}  // namespace kest_test

#endif
