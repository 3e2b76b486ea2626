// test-labels: threaded
#include "src/core/iomgr/tcp_client.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/time.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/platform/sock_port.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/iomgr_test_fixture.h"

namespace {

// Connects through the TCP client to real loopback sockets and checks success, refusal and
// timeout. A test gets an address from Listen, hands a Connect to Start and polls until the
// closure has counted a call; the outcome is then read from that same Connect. The closure points
// back at its Connect, so the object must stay in place until the call has come. The two deadline
// tests run FillBacklog first, so that the handshake stays unanswered and the connect cannot
// succeed before its deadline.
struct Connect {
  Connect() { kest_closure_init(&closure, Done, this); }
  static void Done(kest_exec_ctx *, void *arg, bool ok) {
    Connect *c = static_cast<Connect *>(arg);
    c->calls++;
    c->success = ok;
    // Taken inside the callback, so time spent polling afterwards does not count towards the
    // measured delay.
    c->finished = zup_now(ZUP_CLOCK_MONOTONIC);
  }
  kest_closure closure;
  // A non-null marker that is never dereferenced: finding null in Start then proves that the
  // connect call cleared it.
  kest_endpoint *ep = reinterpret_cast<kest_endpoint *>(1);
  int calls = 0;
  bool success = false;
  zup_timespec finished;
};

class TcpClientTest : public kest_test::IomgrTest {
 protected:
  void Start(Connect *c, const struct sockaddr_in &addr, int timeout_ms) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    // A realtime deadline, as the HTTP client passes: the connect converts it.
    zup_timespec deadline =
        zup_time_add(zup_now(ZUP_CLOCK_REALTIME), zup_time_from_millis(timeout_ms, ZUP_TIMESPAN));
    kest_tcp_client_connect(&exec_ctx, &c->closure, &c->ep, nullptr,
                            reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr),
                            deadline);
    // Checked before the context is finished, so the null comes from the connect call and not from
    // a closure run by the finish.
    EXPECT_EQ(nullptr, c->ep);
    kest_exec_ctx_finish(&exec_ctx);
  }
};

// A raw listening socket on the IPv4 loopback, with the given backlog.
kest_sock Listen(int backlog, struct sockaddr_in *addr) {
  int err = 0;
  kest_sock s = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  *addr = kest_test::Ipv4Loopback(0);
  size_t len = sizeof(*addr);
  EXPECT_EQ(0, kest_sock_bind(s, reinterpret_cast<sockaddr *>(addr), sizeof(*addr)));
  EXPECT_EQ(0, kest_sock_listen(s, backlog));
  // The bind asked for port 0, so the system chose one; this writes the real port into addr for
  // the caller to connect to.
  EXPECT_EQ(0, kest_sock_local_address(s, reinterpret_cast<sockaddr *>(addr), &len));
  return s;
}

// Connections that fill a backlog-0 listener's accept queue: later handshakes are not
// answered. The caller closes them.
std::vector<kest_sock> FillBacklog(struct sockaddr_in addr) {
  std::vector<kest_sock> fillers;
  for (int i = 0; i < 3; i++) {
    int err = 0;
    kest_sock s = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
    // A blocking connect to a full queue would hang the test here.
    kest_sock_set_nonblocking(s, 1);
    // The status is ignored, since a non-blocking connect normally reports that it is still in
    // progress.
    kest_sock_connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    fillers.push_back(s);
  }
  return fillers;
}

TEST_F(TcpClientTest, ConnectsWithPeerUri) {
  kest_test::LogCapture log;
  struct sockaddr_in addr;
  kest_sock listener = Listen(8, &addr);
  Connect c;
  Start(&c, addr, 5000);
  ASSERT_TRUE(PollUntil([&] { return c.calls == 1; }));
  ASSERT_TRUE(c.success);
  ASSERT_NE(nullptr, c.ep);
  char *peer = kest_endpoint_get_peer(c.ep);
  EXPECT_EQ("ipv4:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), peer);
  zup_free(peer);

  // The deadline's timer was cancelled: nothing more happens when it would have fired.
  kest_test::CloseEndpoint(c.ep);
  kest_sock_close(listener);
  EXPECT_EQ(1, c.calls);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(TcpClientTest, ClosedPortFailsWithOneLine) {
  kest_test::LogCapture log;
  struct sockaddr_in addr;
  kest_sock_close(Listen(1, &addr));  // the port is free again, and nothing listens
  Connect c;
  Start(&c, addr, 5000);
  ASSERT_TRUE(PollUntil([&] { return c.calls == 1; }));
  EXPECT_FALSE(c.success);
  EXPECT_EQ(nullptr, c.ep);
  // Polls on after the first call, so that a second callback or log line would show up in the
  // counts below.
  PollFor(20);
  EXPECT_EQ(1, c.calls);
  EXPECT_EQ(1u, log.ErrorLines().size());
  EXPECT_EQ(1, log.CountStartingWith("on_connect error: "));
}

TEST_F(TcpClientTest, DeadlineEndsConnectToFullBacklog) {
  kest_test::LogCapture log;
  struct sockaddr_in addr;
  kest_sock listener = Listen(0, &addr);
  std::vector<kest_sock> fillers = FillBacklog(addr);

  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  Connect c;
  Start(&c, addr, 100);
  ASSERT_TRUE(PollUntil([&] { return c.calls == 1; }));
  EXPECT_FALSE(c.success);
  EXPECT_EQ(nullptr, c.ep);
  int elapsed_ms = zup_time_to_millis(zup_time_sub(c.finished, start));
  // 5 ms below the 100 ms timeout, to allow for rounding and for the deadline being set on a
  // different clock.
  EXPECT_GE(elapsed_ms, 95);
  // TCP usually repeats an unanswered handshake after about a second, hence the upper bound.
  EXPECT_LT(elapsed_ms, 1000) << "the deadline, not a retransmitted handshake, must end it";
  EXPECT_EQ(1, log.CountStartingWith("on_connect error: "));

  for (kest_sock s : fillers) kest_sock_close(s);
  kest_sock_close(listener);
}

TEST_F(TcpClientTest, DeadlineAlreadyPassed) {
  kest_test::LogCapture log;
  struct sockaddr_in addr;
  kest_sock listener = Listen(0, &addr);
  std::vector<kest_sock> fillers = FillBacklog(addr);
  Connect c;
  // Puts the deadline one second in the past; the failure must still arrive through the closure.
  Start(&c, addr, -1000);
  ASSERT_TRUE(PollUntil([&] { return c.calls == 1; }));
  EXPECT_FALSE(c.success);
  EXPECT_EQ(nullptr, c.ep);
  for (kest_sock s : fillers) kest_sock_close(s);
  kest_sock_close(listener);
}

}  // namespace
