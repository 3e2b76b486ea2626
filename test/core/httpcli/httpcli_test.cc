// test-labels: threaded
#include "src/core/httpcli/httpcli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/slice.h>
#include <kest/support/time.h>

#include "src/core/httpcli/format_request.h"
#include "src/core/httpcli/parser.h"
#include "src/core/iomgr/executor.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/iomgr_test_fixture.h"

namespace {

// A loopback HTTP peer on its own thread. Each connection is answered by the mode.
class TestServer {
 public:
  // The mode is fixed for the server's whole life, so a test that needs two behaviours starts two
  // servers and lists both ports in g_ports.
  enum Mode {
    kRespond,      // reads the whole request, writes the response, closes
    kCloseAtOnce,  // closes as soon as it accepted, before any byte
    kSilent,       // accepts, reads, and never answers
  };

  // Binding to port 0 lets the kernel choose the port, and getsockname reads the choice back. The
  // socket listens before the constructor returns, so a client may connect at once and waits in
  // the backlog until Run accepts it. The thread starts last because Run uses the listener and the
  // stop pipe.
  explicit TestServer(Mode mode, std::string response = "")
      : mode_(mode), response_(std::move(response)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    EXPECT_EQ(0, listen(listener_, 8));
    EXPECT_EQ(0, getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len));
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(0, pipe(stop_));
    thread_ = std::thread([this] { Run(); });
  }

  // The byte ends whichever wait the thread is in, and the descriptors are closed only after the
  // join because the thread polls them until then. Nobody reads the byte, so the pipe stays
  // readable: a stop noticed in ReadRequest also ends the loop in Run.
  ~TestServer() {
    char c = 0;
    EXPECT_EQ(1, write(stop_[1], &c, 1));
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }

  int port() const { return port_; }

  // Returns a copy made under the lock, since the server thread may append while a test looks.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Bounds the server's life when a test goes wrong.
  static constexpr int kMaxLifeMillis = 20000;

  // Waits for fd or the stop pipe; false on stop or timeout.
  bool WaitReadable(int fd, int timeout_ms) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    // A stop wins over a ready fd. The fd counts as ready on any event, so a hangup or error also
    // gets through and the following read or accept reports it.
    return n > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
  }

  // The head up to the blank line, then Content-Length bytes of body.
  std::string ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    while (true) {
      // Data may arrive in pieces, so the size is worked out again after each read. For "POST /
      // HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc" head_end is 34, so want is 34 + 4 = 38 for the
      // head and 41 with the body.
      size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t want = head_end + 4;
        size_t cl = in.find("Content-Length: ");
        // "Content-Length: " has 16 characters, so the number starts at cl + 16. Requiring cl <
        // head_end keeps the same words inside a body from being taken for a header.
        if (cl != std::string::npos && cl < head_end) want += std::stoul(in.substr(cl + 16));
        if (in.size() >= want) return in;
      }
      if (!WaitReadable(fd, kMaxLifeMillis)) return in;
      ssize_t n = read(fd, buf, sizeof(buf));
      // The peer's end or an error hands back what came so far. A connection that sent nothing
      // gives an empty string, which the handshaker test expects to find recorded.
      if (n <= 0) return in;
      in.append(buf, n);
    }
  }

  // Connections are served one after another, so requests_ is in the order of acceptance. Each
  // request is recorded before its answer is sent, so a test that holds the response also finds
  // the request. Connections closed at once are not recorded.
  void Run() {
    std::vector<int> held;
    while (WaitReadable(listener_, kMaxLifeMillis)) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      if (mode_ == kCloseAtOnce) {
        close(fd);
        continue;
      }
      std::string request = ReadRequest(fd);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      if (mode_ == kSilent) {
        // Kept open until the thread ends, because closing it would show the client an end of
        // stream instead of silence.
        held.push_back(fd);
        continue;
      }
      size_t sent = 0;
      while (sent < response_.size()) {
        // A client may hang up before the whole response is out. MSG_NOSIGNAL turns that into an
        // error return, where SIGPIPE would end the test process. send may also take only part of
        // the data, hence the loop.
        ssize_t n = send(fd, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
      }
      // The close also marks the end of a response body that has no Content-Length.
      close(fd);
    }
    for (int fd : held) close(fd);
  }

  // The mode and the response are const and set before the thread starts, so Run reads them
  // without a lock. mu_ guards requests_, which both threads touch.
  const Mode mode_;
  const std::string response_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens.
int RefusingPort() {
  // The socket is bound only to have the kernel pick a free port, and is closed without ever
  // listening, so a connection to that port is refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
  EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len));
  close(s);
  return ntohs(addr.sin_port);
}

// What the callback saw, copied out, from whichever thread ran it.
struct Result {
  // All fields change under one hold of mu, together with calls. A test that has seen Calls()
  // above 0 can therefore read the rest without locking.
  static void Done(kest_exec_ctx *, void *arg, const kest_httpcli_response *response) {
    Result *r = static_cast<Result *>(arg);
    std::lock_guard<std::mutex> lock(r->mu);
    r->calls++;
    // Marks only a callback on the caller's own thread between EnterCall and LeaveCall. The
    // executor thread may answer in that span without being marked.
    if (r->caller_inside && std::this_thread::get_id() == r->caller) r->ran_inside_call = true;
    r->got_response = response != nullptr;
    if (response != nullptr) {
      r->status = response->status;
      for (size_t i = 0; i < response->hdr_count; i++) {
        r->headers.emplace_back(response->hdrs[i].key, response->hdrs[i].value);
      }
      r->body.assign(response->body == nullptr ? "" : response->body, response->body_length);
    }
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Brackets a get or post made on this thread. A callback from another thread (a failed
  // resolution calls back from the executor) may come at any time, even before the call
  // returns; on the caller's thread it must wait until the call has returned.
  void EnterCall() {
    std::lock_guard<std::mutex> lock(mu);
    caller = std::this_thread::get_id();
    caller_inside = true;
  }
  // Returns true if no callback ran on this thread since EnterCall. From here on a callback on
  // this thread is allowed.
  bool LeaveCall() {
    std::lock_guard<std::mutex> lock(mu);
    caller_inside = false;
    return !ran_inside_call;
  }

  std::mutex mu;
  std::thread::id caller;
  bool caller_inside = false;
  bool ran_inside_call = false;
  int calls = 0;
  bool got_response = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The addresses that the test resolver hands out, all on the IPv4 loopback.
std::vector<int> g_ports;
// These keep what TestResolver was last given, so a test can check both the name and the default
// port that the client chose.
std::string g_resolved_name;
std::string g_resolved_default_port;

// Carries one lookup from TestResolver to RunTestResolution. The closure sits inside it, so one
// allocation holds both and one free releases both.
struct TestResolution {
  kest_closure closure;
  kest_resolve_done_cb cb;
  void *arg;
};

// Builds one address per entry of g_ports, in the same order, which is the order the tests expect
// the client to try them in. Both the list and its array are handed to the callback and not freed
// here; the allocation check in TearDown would show them if they stayed behind.
void RunTestResolution(kest_exec_ctx *exec_ctx, void *arg, bool) {
  TestResolution *t = static_cast<TestResolution *>(arg);
  kest_resolved_addresses *addrs =
      static_cast<kest_resolved_addresses *>(zup_malloc(sizeof(kest_resolved_addresses)));
  addrs->address_count = g_ports.size();
  addrs->addresses = static_cast<kest_resolved_address *>(
      zup_malloc(sizeof(kest_resolved_address) * g_ports.size()));
  for (size_t i = 0; i < g_ports.size(); i++) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(g_ports[i]));
    memcpy(addrs->addresses[i].addr, &a, sizeof(a));
    addrs->addresses[i].len = sizeof(a);
  }
  // The callback and its argument are copied out because t is freed before the call. Freeing first
  // means that nothing of this lookup is left while the callback carries on with the request.
  kest_resolve_done_cb cb = t->cb;
  void *cb_arg = t->arg;
  zup_free(t);
  cb(exec_ctx, cb_arg, addrs);
}

// Answers on the executor thread, as the system resolution does.
void TestResolver(const char *name, const char *default_port, kest_resolve_done_cb cb, void *arg) {
  g_resolved_name = name;
  g_resolved_default_port = default_port;
  TestResolution *t = static_cast<TestResolution *>(zup_malloc(sizeof(TestResolution)));
  t->cb = cb;
  t->arg = arg;
  kest_closure_init(&t->closure, RunTestResolution, t);
  kest_executor_enqueue(&t->closure, true);
}

// Gives each test its own client context, a running executor and an allocation counter. Tests
// start a request with Get or Post, which check that the callback does not run inside the call,
// and then use WaitDone to poll until the answer is in.
class HttpcliTest : public kest_test::IomgrTest {
 protected:
  void SetUp() override {
    // Starts counting before anything else is set up. TearDown reads the counter after everything
    // else is gone, so the fixture's own allocations have to balance too.
    allocs_.emplace();
    IomgrTest::SetUp();
    kest_executor_init();
    kest_httpcli_context_init(&context_);
  }

  void TearDown() override {
    // The resolver and the overrides are set through global functions, not on the context, so they
    // are cleared here to keep them out of the next test.
    kest_httpcli_set_resolver_for_testing(nullptr);
    kest_httpcli_set_override(nullptr, nullptr);
    kest_httpcli_context_destroy(&context_);
    kest_executor_shutdown();
    IomgrTest::TearDown();
    EXPECT_EQ(0, allocs_->outstanding()) << "allocations left behind";
    allocs_.reset();
  }

  // Gives an absolute time on the realtime clock. A negative ms gives a deadline that has already
  // passed, as DeadlineAlreadyPassed uses.
  static zup_timespec InMillis(int ms) {
    return zup_time_add(zup_now(ZUP_CLOCK_REALTIME), zup_time_from_millis(ms, ZUP_TIMESPAN));
  }

  // LeaveCall comes before kest_exec_ctx_finish, so a callback that runs on this thread during the
  // finish counts as coming after the call, which is allowed. The result must stay alive until its
  // callback has come.
  void Get(kest_httpcli_request *request, Result *result, zup_timespec deadline = InMillis(5000)) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    result->EnterCall();
    kest_httpcli_get(&exec_ctx, &context_, &pollset_, request, deadline, Result::Done, result);
    EXPECT_TRUE(result->LeaveCall()) << "the callback ran inside the call";
    kest_exec_ctx_finish(&exec_ctx);
  }

  // Passes body.data() and body.size(), so an empty string is still a body with a pointer, not a
  // null one. The order of LeaveCall and finish matters as in Get.
  void Post(kest_httpcli_request *request, const std::string &body, Result *result,
            zup_timespec deadline = InMillis(5000)) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    result->EnterCall();
    kest_httpcli_post(&exec_ctx, &context_, &pollset_, request, body.data(), body.size(), deadline,
                      Result::Done, result);
    EXPECT_TRUE(result->LeaveCall()) << "the callback ran inside the call";
    kest_exec_ctx_finish(&exec_ctx);
  }

  // Waits for the one callback, then a little longer for a second one that must not come.
  void WaitDone(Result *result) {
    // A failed ASSERT leaves only this helper and the test goes on, so tests check got_response
    // themselves before they rely on the other fields.
    ASSERT_TRUE(PollUntil([&] { return result->Calls() > 0; }));
    PollFor(20);
    EXPECT_EQ(1, result->Calls());
  }

  // Uses up the slice: the bytes are copied and the reference dropped, so that comparing a
  // formatted request leaves nothing for the allocation check to find.
  static std::string Text(zup_slice s) {
    std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
    zup_slice_unref(s);
    return out;
  }

  std::optional<kest_test::ScopedAllocCounter> allocs_;
  kest_httpcli_context context_;
};

// Stores the pointers without copying. Tests that build a host with a port therefore keep it in a
// named string that outlives the request.
kest_httpcli_request Request(const char *host, const char *path) {
  kest_httpcli_request r = {};
  r.host = const_cast<char *>(host);
  r.path = const_cast<char *>(path);
  return r;
}

TEST_F(HttpcliTest, GetWithBody) {
  kest_test::LogCapture log;
  TestServer server(TestServer::kRespond,
                    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nX-A: b\r\n\r\n"
                    "{\"access_token\":\"t\"}");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  kest_httpcli_header hdr = {const_cast<char *>("Metadata-Flavor"), const_cast<char *>("Ulvane")};
  kest_httpcli_request request = Request(host.c_str(), "/token");
  request.hdr_count = 1;
  request.hdrs = &hdr;
  Result result;
  Get(&request, &result);
  WaitDone(&result);
  ASSERT_TRUE(result.got_response);
  EXPECT_EQ(200, result.status);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                              {"X-A", "b"}}),
            result.headers);
  EXPECT_EQ("{\"access_token\":\"t\"}", result.body);
  ASSERT_EQ(1u, server.requests().size());
  // The bytes on the wire are compared with the formatter's own output for the same request, so
  // this checks the sending; the exact text is checked in format_request_test.cc.
  EXPECT_EQ(Text(kest_httpcli_format_get_request(&request)), server.requests()[0]);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(HttpcliTest, PostGets404) {
  TestServer server(TestServer::kRespond, "HTTP/1.1 404 Not Found\r\n\r\nno such thing");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  kest_httpcli_request request = Request(host.c_str(), "/oauth2/token");
  const std::string body = "grant_type=refresh_token&refresh_token=r";
  Result result;
  // No deadline at all: its timer must still go when the request ends.
  Post(&request, body, &result, zup_inf_future(ZUP_CLOCK_REALTIME));
  WaitDone(&result);
  ASSERT_TRUE(result.got_response) << "an error status is still a response";
  EXPECT_EQ(404, result.status);
  EXPECT_TRUE(result.headers.empty());
  EXPECT_EQ("no such thing", result.body);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ(Text(kest_httpcli_format_post_request(&request, body.data(), body.size())),
            server.requests()[0]);
}

TEST_F(HttpcliTest, RefusedFirstAddressThenSecond) {
  kest_test::LogCapture log;
  TestServer server(TestServer::kRespond, "HTTP/1.0 200 OK\r\n\r\nsecond");
  // The first address refuses the connection and the second answers, so a response shows that the
  // client moved on.
  g_ports = {RefusingPort(), server.port()};
  kest_httpcli_set_resolver_for_testing(TestResolver);
  kest_httpcli_request request = Request("metadata", "/x");
  Result result;
  Get(&request, &result);
  WaitDone(&result);
  ASSERT_TRUE(result.got_response);
  EXPECT_EQ(200, result.status);
  EXPECT_EQ("second", result.body);
  EXPECT_EQ("metadata", g_resolved_name);
  // The name has no port and the request no handshaker, so the default is "http". With a
  // handshaker the default comes from it, as the handshaker test shows.
  EXPECT_EQ("http", g_resolved_default_port);
  EXPECT_EQ(1u, server.requests().size());
  EXPECT_EQ(1, log.CountStartingWith("on_connect error: "));
}

// A peer that closes before any byte came moves the request on; the next connection gets
// the request once, not again after the bytes of the failed attempt.
TEST_F(HttpcliTest, ClosedBeforeAnyByteMovesOn) {
  TestServer closing(TestServer::kCloseAtOnce);
  TestServer server(TestServer::kRespond, "HTTP/1.0 200 OK\r\n\r\n");
  // The closing server is listed twice, so the client has to move on twice within one request
  // before it reaches the server that answers.
  g_ports = {closing.port(), closing.port(), server.port()};
  kest_httpcli_set_resolver_for_testing(TestResolver);
  kest_httpcli_request request = Request("metadata", "/x");
  Result result;
  Get(&request, &result);
  WaitDone(&result);
  ASSERT_TRUE(result.got_response);
  EXPECT_EQ(200, result.status);
  EXPECT_EQ("", result.body);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ(Text(kest_httpcli_format_get_request(&request)), server.requests()[0]);

  // With no address left the request fails.
  g_ports = {closing.port()};
  // Needs a fresh Result, because calls keeps counting and WaitDone expects exactly 1.
  Result failed;
  Get(&request, &failed);
  WaitDone(&failed);
  EXPECT_FALSE(failed.got_response);
}

TEST_F(HttpcliTest, ResponsesThatFail) {
  // The first row ends without a blank line and fails without an error line. The last body is one
  // byte over the limit, 4194305 against the 4194304 in the message, so it is the smallest that
  // has to fail.
  struct Case {
    const char *name;
    std::string response;
    const char *error_line;  // nullptr: none
  } cases[] = {
      // The first connection that delivered a byte decides: no other address is tried.
      {"closed before the blank line", "HTTP/1.0 200 OK\r\nA: b\r\n", nullptr},
      {"bad status line", "HTTP/1.0 200\r\n\r\n", "Failed parsing response line"},
      {"folded header", "HTTP/1.0 200 OK\r\nA: b\r\n c\r\n\r\n",
       "Continued header lines not supported yet"},
      {"body over the limit",
       "HTTP/1.0 200 OK\r\n\r\n" + std::string(KEST_HTTPCLI_MAX_BODY_LENGTH + 1, 'b'),
       "HTTP client max body length (4194304) exceeded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_test::LogCapture log;
    TestServer bad(TestServer::kRespond, c.response);
    TestServer good(TestServer::kRespond, "HTTP/1.0 200 OK\r\n\r\n");
    // The good server stands behind the bad one only to catch a retry: its list of requests must
    // stay empty.
    g_ports = {bad.port(), good.port()};
    kest_httpcli_set_resolver_for_testing(TestResolver);
    kest_httpcli_request request = Request("metadata", "/x");
    Result result;
    Get(&request, &result);
    WaitDone(&result);
    EXPECT_FALSE(result.got_response);
    EXPECT_TRUE(good.requests().empty());
    if (c.error_line != nullptr) {
      // The whole list is compared, so a second error line would fail the case as well.
      EXPECT_EQ(std::vector<std::string>{c.error_line}, log.ErrorLines());
    } else {
      EXPECT_TRUE(log.ErrorLines().empty());
    }
  }
}

// The deadline bounds the whole exchange, not only the connection.
TEST_F(HttpcliTest, DeadlineEndsSilentPeer) {
  TestServer server(TestServer::kSilent);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  kest_httpcli_request request = Request(host.c_str(), "/slow");
  Result result;
  // The elapsed time is taken from the monotonic clock, which a change of the wall clock does not
  // move.
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  // Long enough for the request to arrive on a loaded machine.
  Get(&request, &result, InMillis(1500));
  // The server records a request only once it has read all of it, so from here on the client is
  // waiting for an answer and not still connecting or sending.
  ASSERT_TRUE(PollUntil([&] { return server.requests().size() == 1; }));
  EXPECT_EQ(0, result.Calls()) << "the peer has not answered yet";
  WaitDone(&result);
  EXPECT_FALSE(result.got_response);
  // Shows that the failure did not come early. The 10 ms below 1500 leave room for rounding and
  // for the two clocks differing slightly.
  EXPECT_GE(zup_time_to_millis(zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start)), 1490);
}

TEST_F(HttpcliTest, DeadlineAlreadyPassed) {
  // The server would answer at once, so a failure here has to come from the deadline and not from
  // the peer.
  TestServer server(TestServer::kRespond, "HTTP/1.0 200 OK\r\n\r\n");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  kest_httpcli_request request = Request(host.c_str(), "/");
  Result result;
  Get(&request, &result, InMillis(-1000));
  WaitDone(&result);
  EXPECT_FALSE(result.got_response);
}

// Refused texts never reach a peer: the listening server sees no connection at all.
TEST_F(HttpcliTest, ControlBytesNeverReachThePeer) {
  TestServer server(TestServer::kRespond, "HTTP/1.0 200 OK\r\n\r\n");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  kest_httpcli_header del[] = {{const_cast<char *>("X-A"), const_cast<char *>("v\x7f")}};
  struct Case {
    const char *path;
    kest_httpcli_header *hdrs;
    const char *line;
  } cases[] = {
      {"/a\tb", nullptr, "HTTP client request has an invalid character in its path"},
      {"/a b", nullptr, "HTTP client request has an invalid character in its path"},
      {"/", del, "HTTP client request has an invalid character in its header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    kest_test::LogCapture log;
    kest_httpcli_request request = Request(host.c_str(), c.path);
    request.hdrs = c.hdrs;
    request.hdr_count = c.hdrs != nullptr ? 1 : 0;
    Result result;
    Get(&request, &result);
    WaitDone(&result);
    EXPECT_FALSE(result.got_response);
    EXPECT_EQ(std::vector<std::string>{c.line}, log.ErrorLines());
  }
  // The server thread records a connection a little after it arrives, so the test waits before it
  // concludes that none came.
  PollFor(100);
  EXPECT_TRUE(server.requests().empty());
}

// A body shorter than its Content-Length is a lost reply, not a short one.
TEST_F(HttpcliTest, TruncatedBodyFails) {
  kest_test::LogCapture log;
  // The body {"access_token" has 15 bytes: a brace, two quotes and 12 characters between them. The
  // server then closes, 5 bytes short of the 20 announced. Without the Content-Length the same
  // close would simply end the body.
  TestServer server(TestServer::kRespond,
                    "HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\n{\"access_token\"");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  kest_httpcli_request request = Request(host.c_str(), "/");
  Result result;
  Get(&request, &result);
  WaitDone(&result);
  EXPECT_FALSE(result.got_response);
  EXPECT_EQ(
      std::vector<std::string>{"HTTP client response body has 15 bytes, Content-Length says 20"},
      log.ErrorLines());
}

TEST_F(HttpcliTest, RequestsThatNeverConnect) {
  // The first host opens a bracket and never closes it, so it cannot be split into host and port.
  // The other hosts parse, and there the path is what stops the request.
  struct Case {
    const char *host;
    const char *path;
    const char *error_line;
  } cases[] = {
      {"[127.0.0.1", "/", "unparseable host:port: '[127.0.0.1'"},
      {"127.0.0.1:80", "/ HTTP/1.0\r\nX-Smuggled: 1\r\n\r\nGET /",
       "HTTP client request has an invalid character in its path"},
      {"127.0.0.1:80", "/a\tb", "HTTP client request has an invalid character in its path"},
      {"127.0.0.1:80", "/a b", "HTTP client request has an invalid character in its path"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    kest_test::LogCapture log;
    kest_httpcli_request request = Request(c.host, c.path);
    Result result;
    Get(&request, &result);
    WaitDone(&result);
    EXPECT_FALSE(result.got_response);
    EXPECT_EQ(std::vector<std::string>{c.error_line}, log.ErrorLines());
  }
}

// A handshaker that drops the first connection it is given and passes the next through.
struct HandshakeLog {
  // Guards hosts, whose size also tells TestHandshake whether a connection is the first one.
  std::mutex mu;
  std::vector<std::string> hosts;
};
HandshakeLog g_handshakes;

// Takes over the endpoint and calls done exactly once, either with the endpoint or with null after
// destroying it. The lock is released before done runs, so whatever done sets off does not happen
// under it.
void TestHandshake(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint, const char *host,
                   void (*done)(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint)) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(g_handshakes.mu);
    g_handshakes.hosts.push_back(host);
    first = g_handshakes.hosts.size() == 1;
  }
  if (first) {
    kest_endpoint_shutdown(exec_ctx, endpoint);
    kest_endpoint_destroy(exec_ctx, endpoint);
    endpoint = nullptr;
  }
  done(exec_ctx, arg, endpoint);
}

// The first field is what the resolver is given as default port when the host has none; the test
// checks it there. The ports really used come from g_ports.
const kest_httpcli_handshaker kTestHandshaker = {"4433", TestHandshake};

TEST_F(HttpcliTest, HandshakerGetsOverrideNameAndMayRefuse) {
  TestServer server(TestServer::kRespond, "HTTP/1.0 200 OK\r\n\r\nsecured");
  // The same server is listed twice: the handshaker drops the first connection, and the second
  // address leads back to this server, which so records both.
  g_ports = {server.port(), server.port()};
  kest_httpcli_set_resolver_for_testing(TestResolver);
  // Clears what earlier connections left, since TestHandshake drops a connection only when its
  // host is the first entry.
  g_handshakes.hosts.clear();
  kest_httpcli_request request = Request("tokens.example.com", "/t");
  request.ssl_host_override = const_cast<char *>("override.example.com");
  request.handshaker = &kTestHandshaker;
  Result result;
  Get(&request, &result);
  WaitDone(&result);
  ASSERT_TRUE(result.got_response);
  EXPECT_EQ("secured", result.body);
  EXPECT_EQ("4433", g_resolved_default_port);
  EXPECT_EQ((std::vector<std::string>{"override.example.com", "override.example.com"}),
            g_handshakes.hosts);
  // The dropped connection sent nothing; the Host line names the host, not the override.
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("", requests[0]);
  EXPECT_EQ(Text(kest_httpcli_format_get_request(&request)), requests[1]);
  EXPECT_NE(std::string::npos, requests[1].find("\r\nHost: tokens.example.com\r\n"));
}

// What the overrides were given, and whether they take the request.
struct OverrideLog {
  std::string kind;
  std::string host;
  std::string body;
  zup_timespec deadline;
  // 1 makes an override answer the request itself, 0 makes it decline. Assigning {} to the log
  // restores 1 along with clearing the rest.
  int take = 1;
  int calls = 0;
};
OverrideLog g_override;

// Answers before it returns. The response and its header live on this stack frame, so the callback
// has to copy what it wants to keep, as Result::Done does.
int GetOverride(kest_exec_ctx *exec_ctx, const kest_httpcli_request *request, zup_timespec deadline,
                kest_httpcli_response_cb on_response, void *user_data) {
  g_override.calls++;
  g_override.kind = "GET";
  g_override.host = request->host;
  g_override.deadline = deadline;
  // Declining must not call on_response, because the client then carries out the request and
  // answers it itself.
  if (!g_override.take) return 0;
  kest_httpcli_header hdr = {const_cast<char *>("K"), const_cast<char *>("v")};
  kest_httpcli_response response = {};
  response.status = 201;
  response.hdr_count = 1;
  response.hdrs = &hdr;
  response.body = const_cast<char *>("canned");
  response.body_length = 6;
  on_response(exec_ctx, user_data, &response);
  return 1;
}

int PostOverride(kest_exec_ctx *exec_ctx, const kest_httpcli_request *request, const char *body,
                 size_t body_size, zup_timespec deadline, kest_httpcli_response_cb on_response,
                 void *user_data) {
  g_override.calls++;
  g_override.kind = "POST";
  g_override.host = request->host;
  g_override.body.assign(body, body_size);
  g_override.deadline = deadline;
  if (!g_override.take) return 0;
  // A null response is how a failed request looks to the callback, so this covers an override that
  // takes a request and fails it.
  on_response(exec_ctx, user_data, nullptr);
  return 1;
}

TEST_F(HttpcliTest, OverridesTakeOrPass) {
  kest_httpcli_set_override(GetOverride, PostOverride);
  kest_httpcli_request request = Request("unreachable.invalid", "/");
  const zup_timespec deadline = InMillis(5000);

  g_override = {};
  Result got;
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // Called directly and not through Get, because the override answers inside the call, which Get
  // would report as an error. For the same reason the result can be checked without WaitDone.
  kest_httpcli_get(&exec_ctx, &context_, &pollset_, &request, deadline, Result::Done, &got);
  kest_exec_ctx_finish(&exec_ctx);
  EXPECT_EQ(1, got.Calls());
  EXPECT_EQ(201, got.status);
  EXPECT_EQ("canned", got.body);
  EXPECT_EQ("GET", g_override.kind);
  EXPECT_EQ("unreachable.invalid", g_override.host);
  // The deadline must reach the override unchanged, as the same absolute time.
  EXPECT_EQ(0, zup_time_cmp(deadline, g_override.deadline));

  Result posted;
  kest_httpcli_post(&exec_ctx, &context_, &pollset_, &request, "abc", 3, deadline, Result::Done,
                    &posted);
  kest_exec_ctx_finish(&exec_ctx);
  EXPECT_EQ(1, posted.Calls());
  EXPECT_FALSE(posted.got_response);
  EXPECT_EQ("POST", g_override.kind);
  EXPECT_EQ("abc", g_override.body);

  // An override that declines leaves the request to the client.
  TestServer server(TestServer::kRespond, "HTTP/1.0 200 OK\r\n\r\nreal");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  kest_httpcli_request real = Request(host.c_str(), "/");
  // The reset comes first because it would set take back to 1. It also clears calls, so the 1
  // expected below counts this request alone.
  g_override = {};
  g_override.take = 0;
  Result passed;
  Post(&real, "xyz", &passed);
  WaitDone(&passed);
  EXPECT_EQ(1, g_override.calls);
  ASSERT_TRUE(passed.got_response);
  EXPECT_EQ("real", passed.body);
  EXPECT_EQ(1u, server.requests().size());
}

}  // namespace
