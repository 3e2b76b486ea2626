/*
 * Lets a test start a server, send calls to it and read back plain C++ values. Peer runs a server
 * process and returns once its port accepts connections; RawListener and AcceptAndRead instead
 * show the bytes that a client writes. UnaryCall and ConcurrentUnaryCalls each make a private
 * completion queue, start six-op batches whose receive half lives in UnaryReceive, and copy the
 * outcome into CallResult. Storage handed to a batch has to stay in place until the batch's event
 * arrives. Startup and setup problems are recorded as GoogleTest failures, so the helpers need a
 * running test.
 */
#ifndef KEST_TEST_CORE_CHANNEL_CLIENT_CHANNEL_FIXTURE_H
#define KEST_TEST_CORE_CHANNEL_CLIENT_CHANNEL_FIXTURE_H

// Client channels against real peers: nghttpd (echoing uploads, status 0 in its
// trailers), kest_h2_echo serve, and raw loopback listeners; plus a unary call helper.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/subprocess.h>
#include <kest/support/time.h>

namespace kest_test {

// An absolute deadline on the monotonic clock, so changes to the wall clock do not move it.
// Compute it right before use: the time runs from this call.
inline zup_timespec InMillis(int ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

// start must come from the monotonic clock too. A difference of 2 s and 500000000 ns gives 2500.0.
inline double MillisSince(zup_timespec start) {
  zup_timespec d = zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start);
  return d.tv_sec * 1000.0 + d.tv_nsec / 1e6;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which makes the kernel choose a port; getsockname then tells which
  // one.
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  // Closing frees the port for the server under test, but also for any other process, so callers
  // must be ready to find it taken.
  close(s);
  return ntohs(addr.sin_port);
}

// Makes a real connection and drops it at once. A server probed this way sees a client that
// connects and leaves without sending a byte.
inline bool Connectable(int port, bool ipv6 = false) {
  int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  bool ok;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ok = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  }
  close(s);
  return ok;
}

// Whether the IPv6 loopback can be bound here.
inline bool HaveIpv6() {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Port 0 again, so the answer depends on the address alone and not on a port in use.
  bool ok = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(s);
  return ok;
}

// Tries every 20 ms. With a timeout of 0 or less it returns false without a single try.
inline bool WaitConnectable(int port, int timeout_ms = 10000, bool ipv6 = false) {
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  while (MillisSince(start) < timeout_ms) {
    if (Connectable(port, ipv6)) return true;
    usleep(20000);
  }
  return false;
}

// A peer process listening on 127.0.0.1:port, stopped (and reaped) by the destructor.
class Peer {
 public:
  // Tries up to three free ports (the chosen one may be taken before the peer binds).
  static std::unique_ptr<Peer> Nghttpd(const std::string &name = "", int port = 0,
                                       const std::string &address = "127.0.0.1") {
    // Only IPv6 literals contain a colon; the flag chooses the loopback that the startup probe
    // connects to.
    bool ipv6 = address.find(':') != std::string::npos;
    return Start(port, ipv6, [&](int p) {
      std::vector<std::string> argv = {"nghttpd",       "--no-tls",  "--address=" + address,
                                       "--echo-upload", "--trailer", "kest-status: 0"};
      // The name comes back as an x-server trailer on responses, which lets a test tell which of
      // several servers answered.
      if (!name.empty()) {
        argv.push_back("--trailer");
        argv.push_back("x-server: " + name);
      }
      argv.push_back(std::to_string(p));
      return argv;
    });
  }
  static std::unique_ptr<Peer> EchoServe(int port = 0) {
    return Start(port, false, [](int p) {
      return std::vector<std::string>{KEST_BINARY_DIR "/bin/kest_h2_echo",
                                      "serve",
                                      "--host",
                                      "127.0.0.1",
                                      "--port",
                                      std::to_string(p)};
    });
  }
  // Runs a script of test/scripts with the port as its argument.
  static std::unique_ptr<Peer> Script(const std::string &script) {
    return Start(0, false, [&](int p) {
      return std::vector<std::string>{"/usr/bin/python3", KEST_SOURCE_DIR "/test/scripts/" + script,
                                      std::to_string(p)};
    });
  }

  ~Peer() { Stop(); }
  void Stop() {
    zup_subprocess_destroy(process_);
    // Clearing the handle keeps the destructor from destroying the same process again after an
    // explicit Stop.
    process_ = nullptr;
  }
  // Waits for the peer to end by itself; its exit code.
  int Join() {
    // Blocks without a time limit, so it suits only peers that end by themselves. port() keeps its
    // value afterwards.
    int code = zup_subprocess_join(process_);
    zup_subprocess_destroy(process_);
    process_ = nullptr;
    return code;
  }
  int port() const { return port_; }

 private:
  template <typename MakeArgv>
  static std::unique_ptr<Peer> Start(int port, bool ipv6, MakeArgv make_argv) {
    for (int attempt = 0; attempt < 3; attempt++) {
      // A port given by the caller is used as it is, and a failure with it is final, see the break
      // below. Otherwise each attempt draws a new port, which is why the arguments are built anew
      // each time.
      int p = port != 0 ? port : FreePort();
      std::vector<std::string> argv = make_argv(p);
      std::vector<const char *> cargv;
      // cargv points into the strings of argv, so argv must stay alive and unchanged until the
      // process was created.
      for (const std::string &a : argv) cargv.push_back(a.c_str());
      std::unique_ptr<Peer> peer(new Peer);
      peer->port_ = p;
      peer->process_ = zup_subprocess_create(static_cast<int>(cargv.size()), cargv.data());
      // On failure peer goes out of scope here and stops the process before the next attempt. Each
      // attempt may wait 10 s, so three can take about 30 s.
      if (peer->process_ != nullptr && WaitConnectable(p, 10000, ipv6)) return peer;
      if (port != 0) break;
    }
    ADD_FAILURE() << "peer did not start";
    return nullptr;
  }
  Peer() = default;
  zup_subprocess *process_ = nullptr;
  int port_ = 0;
};

// A raw listening socket on 127.0.0.1 (port 0 = any).
class RawListener {
 public:
  explicit RawListener(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Allows binding a port whose earlier connections still linger in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    EXPECT_EQ(0, listen(fd_, 64));
    socklen_t len = sizeof(addr);
    // Reads the port back, since with port 0 the kernel chose it.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() {
    // The listener owns the connections it kept. A descriptor returned by Accept is valid only as
    // long as the listener lives, and callers must not close it.
    for (int c : accepted_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  // Accepts one connection within timeout_ms; -1 when none came. With keep false the
  // connection is closed at once (the returned number is then only a success flag).
  int Accept(int timeout_ms, bool keep = true) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0 && keep) accepted_.push_back(c);
    if (c >= 0 && !keep) close(c);
    return c;
  }
  // Reads until n bytes came, the peer closed, or timeout_ms passed.
  static std::string Read(int fd, size_t n, int timeout_ms) {
    std::string out;
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    while (out.size() < n && MillisSince(start) < timeout_ms) {
      pollfd p = {fd, POLLIN, 0};
      // Waiting in slices of 50 ms brings the loop back to its time check, so a silent peer delays
      // the return by at most about one slice.
      if (poll(&p, 1, 50) != 1) continue;
      char buf[4096];
      // Asks for no more than is still missing, so the result never exceeds n bytes. With n 27 and
      // 24 already read, the next read takes at most 3.
      ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// Accepts one connection and reads up to n bytes from it (for at most timeout_ms) on
// another thread, while this one polls cq: the library writes only when polled.
// Returns NULL-free text; accepted is set when a connection came.
inline std::string AcceptAndRead(RawListener *listener, kest_completion_queue *cq, size_t n,
                                 int timeout_ms, bool *accepted = nullptr) {
  std::string got;
  std::atomic<bool> done{false};
  std::atomic<bool> came{false};
  // The reader alone writes got, and this thread reads it only after the join, so the string needs
  // no lock. The two flags are atomic because done is polled while the reader runs.
  std::thread reader([&] {
    int fd = listener->Accept(timeout_ms);
    if (fd >= 0) {
      came = true;
      got = RawListener::Read(fd, n, timeout_ms);
    }
    done = true;
  });
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  // Accept and Read may each take timeout_ms, so the bound is both together and a second to spare:
  // 5000 gives 11000 ms. Events taken here are dropped, so no completion that the caller still
  // needs may be pending on cq.
  while (!done && MillisSince(start) < 2 * timeout_ms + 1000) {
    kest_completion_queue_next(
        cq, zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(20, ZUP_TIMESPAN)),
        nullptr);
  }
  reader.join();
  if (accepted != nullptr) *accepted = came;
  return got;
}

struct CallResult {
  // Stays UNKNOWN when the batch never completed, so a call without an outcome cannot pass for OK.
  kest_status_code status = KEST_STATUS_UNKNOWN;
  std::string details;
  std::string response;
  std::vector<std::pair<std::string, std::string>> trailers;
  bool completed = false;  // the batch's event arrived

  // Gives the first value when a key occurs more than once, and an empty string when it is absent,
  // which looks the same as an empty value.
  std::string Trailer(const std::string &key) const {
    for (const auto &kv : trailers) {
      if (kv.first == key) return kv.second;
    }
    return "";
  }
};

inline std::string ReadBuffer(kest_byte_buffer *bb) {
  std::string out;
  // A call that got no message leaves a null buffer, which reads as empty text.
  if (bb == nullptr) return out;
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, bb);
  zup_slice s;
  while (kest_byte_buffer_reader_next(&reader, &s)) {
    out.append(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
    // Each slice is released as soon as its bytes were copied. bb itself is left to the caller.
    zup_slice_unref(s);
  }
  kest_byte_buffer_reader_destroy(&reader);
  return out;
}

// The receive side of a unary call, kept alive until its batch's event.
struct UnaryReceive {
  // A started batch holds the addresses of these fields, so the object must be neither moved nor
  // destroyed before the event.
  kest_metadata_array initial_md;
  kest_metadata_array trailing_md;
  kest_byte_buffer *response = nullptr;
  kest_status_code status = KEST_STATUS_UNKNOWN;
  char *details = nullptr;
  size_t details_capacity = 0;

  UnaryReceive() {
    kest_metadata_array_init(&initial_md);
    kest_metadata_array_init(&trailing_md);
  }
  ~UnaryReceive() {
    kest_metadata_array_destroy(&initial_md);
    kest_metadata_array_destroy(&trailing_md);
    if (response != nullptr) kest_byte_buffer_destroy(response);
    zup_free(details);
  }
  // Ops 0..2: initial metadata, message, status.
  void FillOps(kest_op *ops) {
    // ops must have room for three entries. Only these are cleared, so a caller with a larger
    // array clears the rest itself.
    memset(ops, 0, sizeof(kest_op) * 3);
    ops[0].op = KEST_OP_RECV_INITIAL_METADATA;
    ops[0].data.recv_initial_metadata = &initial_md;
    ops[1].op = KEST_OP_RECV_MESSAGE;
    ops[1].data.recv_message = &response;
    ops[2].op = KEST_OP_RECV_STATUS_ON_CLIENT;
    ops[2].data.recv_status_on_client.trailing_metadata = &trailing_md;
    ops[2].data.recv_status_on_client.status = &status;
    ops[2].data.recv_status_on_client.status_details = &details;
    ops[2].data.recv_status_on_client.status_details_capacity = &details_capacity;
  }
  void Into(CallResult *r) {
    r->status = status;
    r->details = details != nullptr ? details : "";
    r->response = ReadBuffer(response);
    // Values are copied by length and may therefore hold NUL bytes; keys are read as C strings.
    // The pairs are appended, so r should be a fresh result.
    for (size_t i = 0; i < trailing_md.count; i++) {
      r->trailers.emplace_back(
          trailing_md.metadata[i].key,
          std::string(trailing_md.metadata[i].value, trailing_md.metadata[i].value_length));
    }
  }
};

inline kest_byte_buffer *BufferOf(const std::string &payload) {
  zup_slice s = zup_slice_from_copied_buffer(payload.data(), payload.size());
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(&s, 1);
  // Drops only the local reference to the slice. The caller destroys the returned buffer.
  zup_slice_unref(s);
  return bb;
}

inline void DrainAndDestroy(kest_completion_queue *cq) {
  kest_completion_queue_shutdown(cq);
  // Discards what is still queued until the shutdown event appears. A 5 s timeout only starts
  // another round, so the loop has no limit of its own.
  while (kest_completion_queue_next(cq, InMillis(5000), nullptr).type != KEST_QUEUE_SHUTDOWN) {}
  kest_completion_queue_destroy(cq);
}

// Starts one unary call per payload before waiting for any, then waits for them all
// (at most wait_ms for each completion); the results in the order of the payloads.
inline std::vector<CallResult> ConcurrentUnaryCalls(kest_channel *channel,
                                                    const std::vector<std::string> &payloads,
                                                    int wait_ms = 20000) {
  struct Call {
    kest_call *call;
    kest_byte_buffer *request;
    UnaryReceive recv;
    CallResult result;
  };
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  // Held by pointer, so a growing vector does not move the Call objects whose addresses the
  // batches use.
  std::vector<std::unique_ptr<Call>> calls;
  for (const std::string &payload : payloads) {
    auto c = std::make_unique<Call>();
    c->call = kest_channel_create_call(channel, nullptr, 0, cq, "/kest.test/Echo", nullptr,
                                       InMillis(wait_ms), nullptr);
    c->request = BufferOf(payload);
    kest_op ops[6];
    memset(ops, 0, sizeof(ops));
    ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
    ops[1].op = KEST_OP_SEND_MESSAGE;
    ops[1].data.send_message = c->request;
    ops[2].op = KEST_OP_SEND_CLOSE_FROM_CLIENT;
    c->recv.FillOps(&ops[3]);
    EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(c->call, ops, 6, c.get(), nullptr));
    calls.push_back(std::move(c));
  }
  // done only counts events. They come in any order, and the tag leads each one back to its Call.
  for (size_t done = 0; done < calls.size(); done++) {
    kest_event ev = kest_completion_queue_next(cq, InMillis(wait_ms), nullptr);
    if (ev.type != KEST_OP_COMPLETE) {
      ADD_FAILURE() << "a call did not complete";
      // The first missing event ends the waiting; calls not yet seen keep completed false and
      // status UNKNOWN.
      break;
    }
    Call *c = static_cast<Call *>(ev.tag);
    c->result.completed = true;
    c->recv.Into(&c->result);
  }
  std::vector<CallResult> results;
  for (auto &c : calls) {
    kest_call_destroy(c->call);
    kest_byte_buffer_destroy(c->request);
    results.push_back(std::move(c->result));
  }
  calls.clear();
  DrainAndDestroy(cq);
  return results;
}

// Sends payload and waits for the whole exchange (at most wait_ms); creds, when given,
// are the call's own credentials.
inline CallResult UnaryCall(kest_channel *channel, const std::string &payload,
                            int deadline_ms = 10000, int wait_ms = 15000,
                            const char *path = "/kest.test/Echo",
                            kest_call_credentials *creds = nullptr) {
  CallResult result;
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  zup_timespec deadline =
      deadline_ms < 0 ? zup_inf_future(ZUP_CLOCK_MONOTONIC) : InMillis(deadline_ms);
  kest_call *call =
      kest_channel_create_call(channel, nullptr, 0, cq, path, nullptr, deadline, nullptr);
  if (creds != nullptr) {
    // Credentials are set before the batch that sends the initial metadata.
    EXPECT_EQ(KEST_CALL_OK, kest_call_set_credentials(call, creds));
  }
  kest_byte_buffer *request = BufferOf(payload);
  UnaryReceive recv;
  kest_op ops[6];
  memset(ops, 0, sizeof(ops));
  ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
  ops[1].op = KEST_OP_SEND_MESSAGE;
  ops[1].data.send_message = request;
  ops[2].op = KEST_OP_SEND_CLOSE_FROM_CLIENT;
  recv.FillOps(&ops[3]);
  EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops, 6, &result, nullptr));
  kest_event ev = kest_completion_queue_next(cq, InMillis(wait_ms), nullptr);
  result.completed = ev.type == KEST_OP_COMPLETE && ev.tag == &result;
  // recv is read only if the batch completed; otherwise the result keeps its defaults.
  if (result.completed) recv.Into(&result);
  kest_call_destroy(call);
  kest_byte_buffer_destroy(request);
  DrainAndDestroy(cq);
  return result;
}

inline kest_arg IntArg(const char *key, int value) {
  kest_arg a;
  a.type = KEST_ARG_INTEGER;
  // The arg borrows key without copying it, so the string must outlive the arg. The cast is needed
  // because the field is not const.
  a.key = const_cast<char *>(key);
  a.value.integer = value;
  return a;
}

}  // namespace kest_test

#endif
