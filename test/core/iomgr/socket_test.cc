// test-labels: threaded
#include "src/core/iomgr/socket.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <kest/support/time.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/platform/sock_port.h"

namespace {

// Entry points start the clocks first; these tests call below them.
const bool g_clock_started = (zup_time_init(), true);

zup_timespec in_millis(long ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

// A connected loopback pair; the client side is wrapped in a winsocket.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_iomgr_init();
    int err = 0;
    listener_ = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
    ASSERT_NE(listener_, KEST_SOCK_INVALID) << err;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(kest_sock_bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(kest_sock_listen(listener_, SOMAXCONN), 0);
    size_t len = sizeof addr;
    ASSERT_EQ(kest_sock_local_address(listener_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    kest_sock client = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
    ASSERT_NE(client, KEST_SOCK_INVALID) << err;
    ASSERT_EQ(kest_sock_connect(client, reinterpret_cast<sockaddr *>(&addr), len), 0);
    server_ = kest_sock_accept(listener_, &err);
    ASSERT_NE(server_, KEST_SOCK_INVALID) << err;
    ws_ = kest_winsocket_create(client, "socket_test");
  }
  void TearDown() override {
    if (ws_ != nullptr) {
      kest_winsocket_shutdown(ws_);
      kest_iocp_flush();
      kest_winsocket_destroy(ws_);
    }
    kest_sock_close(server_);
    kest_sock_close(listener_);
    kest_iomgr_shutdown();
  }

  // Starts a one-byte send: it completes at once and its packet is in the port.
  void start_send() {
    kest_sock_op_reset(&ws_->write_info.op);
    kest_sock_buf buf{&byte_, 1};
    ASSERT_EQ(kest_sock_start_send(ws_->socket, &buf, 1, &ws_->write_info.op), 0);
  }

  kest_sock listener_ = KEST_SOCK_INVALID;
  kest_sock server_ = KEST_SOCK_INVALID;
  kest_winsocket *ws_ = nullptr;
  char byte_ = 'x';
};

struct Counter {
  kest_closure closure;
  std::atomic<int> runs{0};
};

void count(kest_exec_ctx *, void *arg, bool success) {
  EXPECT_TRUE(success);
  static_cast<Counter *>(arg)->runs++;
}

TEST_F(SocketTest, CompletionBeforeNotifyIsDeliveredByTheNotify) {
  Counter c;
  kest_closure_init(&c.closure, count, &c);
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  start_send();
  kest_iocp_work(&ctx, in_millis(5000));
  EXPECT_TRUE(kest_closure_list_empty(ctx.queue));
  EXPECT_EQ(ws_->write_info.has_pending_iocp, 1);
  EXPECT_EQ(ws_->write_info.bytes_transfered, 1u);
  EXPECT_EQ(ws_->write_info.wsa_error, 0);
  kest_socket_notify_on_write(&ctx, ws_, &c.closure);
  EXPECT_EQ(ws_->write_info.has_pending_iocp, 0);
  kest_exec_ctx_finish(&ctx);
  EXPECT_EQ(c.runs.load(), 1);
}

TEST_F(SocketTest, NotifyBeforeCompletionIsFiredByThePoller) {
  Counter c;
  kest_closure_init(&c.closure, count, &c);
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  kest_socket_notify_on_write(&ctx, ws_, &c.closure);
  EXPECT_TRUE(kest_closure_list_empty(ctx.queue));
  start_send();
  kest_iocp_work(&ctx, in_millis(5000));
  EXPECT_EQ(ws_->write_info.closure, nullptr);
  kest_exec_ctx_finish(&ctx);
  EXPECT_EQ(c.runs.load(), 1);
}

// The poller and the notifier race on every round; each completion runs its closure
// exactly once, whichever side comes first.
TEST_F(SocketTest, NotifyAndCompletionRaceRunTheClosureOncePerCompletion) {
  constexpr int kRounds = 2000;
  Counter c;
  kest_closure_init(&c.closure, count, &c);
  std::atomic<int> round{0};
  std::atomic<int> polled{0};
  std::thread poller([&] {
    kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
    for (int i = 0; i < kRounds; i++) {
      while (round.load() <= i) std::this_thread::yield();
      if (round.load() > kRounds) break;  // the main thread gave up
      kest_iocp_work(&ctx, in_millis(5000));
      kest_exec_ctx_flush(&ctx);
      polled = i + 1;
    }
  });
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  bool ok = true;
  size_t sent = 0;
  for (int i = 0; i < kRounds && ok; i++) {
    start_send();
    sent++;
    round = i + 1;  // the poller may take the packet before or after the notify
    kest_socket_notify_on_write(&ctx, ws_, &c.closure);
    kest_exec_ctx_flush(&ctx);
    const zup_timespec give_up = in_millis(5000);
    while ((polled.load() <= i || c.runs.load() <= i) &&
           zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), give_up) < 0) {
      std::this_thread::yield();
    }
    ok = c.runs.load() == i + 1;
  }
  if (!ok) round = kRounds + 1;
  poller.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(c.runs.load(), kRounds);
  // Drain what the peer received so that nothing is left behind; the peer blocks, so
  // read no more than was sent.
  char sink[kRounds];
  size_t got = 0, total = 0;
  while (total < sent) {
    kest_sock_buf buf{sink, sent - total};
    if (kest_sock_recv(server_, &buf, 1, &got) != 0 || got == 0) break;
    total += got;
  }
  EXPECT_EQ(total, sent);
}

// Kicks that no poller needed stay in the port; a flush must take them all and reach the
// socket completion queued behind them, or a closed connection is never released.
TEST_F(SocketTest, FlushReachesACompletionQueuedBehindStaleKicks) {
  Counter c;
  kest_closure_init(&c.closure, count, &c);
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  kest_socket_notify_on_write(&ctx, ws_, &c.closure);
  kest_exec_ctx_finish(&ctx);
  for (int i = 0; i < 50; i++) kest_iocp_kick();
  start_send();
  kest_iocp_flush();
  EXPECT_EQ(c.runs.load(), 1);
  EXPECT_EQ(kest_iocp_pending_kicks_for_testing(), 0);
}

TEST_F(SocketTest, SecondShutdownDoesNothing) {
  kest_winsocket_shutdown(ws_);
  // Stand in for a backend whose handle numbers are reused at once: the record now names
  // a live connection, which a second close must not touch.
  const kest_sock closed = ws_->socket;
  ws_->socket = server_;
  kest_winsocket_shutdown(ws_);
  char c = 'y';
  size_t sent = 0;
  kest_sock_buf buf{&c, 1};
  EXPECT_EQ(kest_sock_send(server_, &buf, 1, &sent), 0);
  EXPECT_EQ(sent, 1u);
  ws_->socket = closed;
}

TEST_F(SocketTest, RegistersUnderItsNameAndAddress) {
  char expected[96];
  snprintf(expected, sizeof expected, "socket_test:socket=0x%" PRIxPTR,
           reinterpret_cast<uintptr_t>(ws_));
  EXPECT_STREQ(ws_->iomgr_object.name, expected);
  EXPECT_EQ(ws_->port_registered, 1);
}

}  // namespace
