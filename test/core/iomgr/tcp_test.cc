// test-labels: threaded
// test-timeout: 120
#include "src/core/iomgr/tcp.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/endpoint_pair.h"
#include "src/core/iomgr/platform/sock_port.h"
#include "src/core/iomgr/socket.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/iomgr_test_fixture.h"

namespace {

using Op = kest_test::EndpointOp;
using kest_test::Read;
using kest_test::Shutdown;
using kest_test::Write;

// Runs endpoint reads, writes, shutdowns and closes over connected sockets, with most tests taking
// both ends from the endpoint pair factory. An operation is started with an Op, which holds its
// slices and closure and must outlive it; the test then polls until the Op has counted one call
// and looks at its success flag and bytes. Tests end by closing or destroying their endpoints, and
// many also check that an ordinary disconnect logged no error.
class TcpTest : public kest_test::IomgrTest {
 protected:
  // Destroys without a shutdown first, which some tests need on its own. Finishing the context
  // runs whatever the destroy queued before this returns.
  void Destroy(kest_endpoint *ep) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_endpoint_destroy(&exec_ctx, ep);
    kest_exec_ctx_finish(&exec_ctx);
  }
  void Close(kest_endpoint *ep) {
    Shutdown(ep);
    Destroy(ep);
  }
  // Reads until `want` bytes arrived or a read fails.
  std::string ReadAll(kest_endpoint *ep, size_t want) {
    std::string got;
    while (got.size() < want) {
      Op op;
      Read(ep, &op);
      if (!PollUntil([&] { return op.calls == 1; })) break;
      // A failure ends the loop with a short string, so the caller's comparison reports it.
      if (!op.success) break;
      got += op.Bytes();
    }
    // Can also be longer than want, because the last read is appended whole; bytes sent twice are
    // therefore not hidden.
    return got;
  }
  static std::string PeerOf(kest_endpoint *ep) {
    char *peer = kest_endpoint_get_peer(ep);
    std::string s = peer != nullptr ? peer : "(null)";
    zup_free(peer);
    return s;
  }
};

TEST_F(TcpTest, PairEchoesHelloAsOneSlice) {
  kest_test::LogCapture log;
  kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
  // Each end reports the name of the other one, so the client's peer is the server.
  EXPECT_EQ("endpoint:server", PeerOf(p.client));
  EXPECT_EQ("endpoint:client", PeerOf(p.server));

  Op write;
  zup_slice_buffer_add(&write.slices, zup_slice_from_copied_string("hello"));
  Write(p.client, &write);
  ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
  EXPECT_TRUE(write.success);

  Op read;
  // A read first empties the caller's buffer.
  zup_slice_buffer_add(&read.slices, zup_slice_from_copied_string("stale bytes, dropped"));
  Read(p.server, &read);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_TRUE(read.success);
  // One slice of exactly 5 bytes: the stale slice is gone and the received block is cut to what
  // arrived.
  ASSERT_EQ(1u, read.slices.count);
  EXPECT_EQ(5u, ZUP_SLICE_LENGTH(read.slices.slices[0]));
  EXPECT_NE(nullptr, read.slices.slices[0].refcount) << "shares the receive block, no copy";
  EXPECT_EQ("hello", read.Bytes());

  // And back.
  Op echo;
  // Hands the received slice itself to the write, so the echo sends the same memory without
  // copying it.
  zup_slice_buffer_swap(&echo.slices, &read.slices);
  Write(p.server, &echo);
  EXPECT_EQ("hello", ReadAll(p.client, 5));
  ASSERT_TRUE(PollUntil([&] { return echo.calls == 1; }));
  EXPECT_TRUE(echo.success);

  Close(p.client);
  Close(p.server);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(TcpTest, PeerCloseEndsPendingReadQuietly) {
  kest_test::LogCapture log;
  kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
  Op read;
  Read(p.server, &read);
  // Shows that the read stays pending while the peer is silent, so its later end must come from
  // the close.
  PollFor(20);
  EXPECT_EQ(0, read.calls);
  Close(p.client);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success);
  // End of stream is reported as a failed read with an empty buffer, not as a success with no
  // bytes.
  EXPECT_EQ(0u, read.slices.count);
  Close(p.server);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(TcpTest, ShutdownFailsPendingAndLaterOperations) {
  kest_test::LogCapture log;
  kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
  Op read;
  Read(p.server, &read);

  // One context stays open across the calls below, so closures they queue wait until it is
  // finished.
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_endpoint_shutdown(&exec_ctx, p.server);
  kest_endpoint_shutdown(&exec_ctx, p.server);  // a second shutdown does nothing
  Op late_read;
  Op late_write;
  zup_slice_buffer_add(&late_write.slices, zup_slice_from_copied_string("x"));
  kest_endpoint_read(&exec_ctx, p.server, &late_read.slices, &late_read.closure);
  kest_endpoint_write(&exec_ctx, p.server, &late_write.slices, &late_write.closure);
  // Operations on a shut down endpoint must queue their callbacks, not run them inside the call.
  EXPECT_EQ(0, read.calls + late_read.calls + late_write.calls);
  // Runs the two late callbacks. The first read is not checked yet, as its completion has to come
  // through the port.
  kest_exec_ctx_finish(&exec_ctx);
  EXPECT_EQ(1, late_read.calls);
  EXPECT_FALSE(late_read.success);
  EXPECT_EQ(1, late_write.calls);
  EXPECT_FALSE(late_write.success);

  // The pending read ends through the port, with nothing appended; destroying right
  // after the shutdown keeps the endpoint until that callback has run.
  Destroy(p.server);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success);
  EXPECT_EQ(0u, read.slices.count);

  // The peer sees the connection closed.
  Op peer_read;
  Read(p.client, &peer_read);
  ASSERT_TRUE(PollUntil([&] { return peer_read.calls == 1; }));
  EXPECT_FALSE(peer_read.success);
  Close(p.client);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(TcpTest, DestroyWithoutShutdownClosesTheConnection) {
  kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
  // The destroy alone has to close the socket; otherwise the peer's read would stay pending and
  // the poll below would time out.
  Destroy(p.server);
  Op read;
  Read(p.client, &read);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success) << "the peer must see end of stream";
  Close(p.client);
}

// 16 MiB in 2048 slices, more than one send call takes, to a reader that starts 200 ms
// late: the synchronous send goes out partly and the rest through the port.
TEST_F(TcpTest, LargeWriteArrivesOnceInOrder) {
  constexpr size_t kSlices = 2048;
  constexpr size_t kSliceSize = 8192;
  kest_test::LogCapture log;
  kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();

  Op write;
  std::string expected;
  expected.reserve(kSlices * kSliceSize);
  for (size_t i = 0; i < kSlices; i++) {
    zup_slice s = zup_slice_malloc(kSliceSize);
    for (size_t j = 0; j < kSliceSize; j++) {
      // The value depends on slice and offset, so misplaced bytes show. Offset 0 gives 0 in slice
      // 0 and 131 in slice 1. The shift stops the pattern repeating every 256 bytes: in slice 0,
      // offset 256 gives 1 instead of 0.
      ZUP_SLICE_START_PTR(s)[j] = static_cast<uint8_t>((i * 131 + j * 7) ^ (j >> 8));
    }
    // Copied before the slice is handed to the buffer, while this loop still holds it.
    expected.append(reinterpret_cast<char *>(ZUP_SLICE_START_PTR(s)), kSliceSize);
    zup_slice_buffer_add(&write.slices, s);
  }
  // The slices must not have been merged, or the write would not cover the many-slice case.
  ASSERT_EQ(kSlices, write.slices.count);
  Write(p.client, &write);
  PollFor(200);
  EXPECT_EQ(0, write.calls) << "16 MiB cannot all fit in the socket buffers";

  std::string got = ReadAll(p.server, expected.size());
  // Waits for at least one call, so that a duplicate callback fails the exact count below instead
  // of making this wait time out.
  ASSERT_TRUE(PollUntil([&] { return write.calls >= 1; }));
  PollFor(20);
  EXPECT_EQ(1, write.calls);
  EXPECT_TRUE(write.success);
  ASSERT_EQ(expected.size(), got.size());
  // Compared as a bool so that a failure does not print both 16 MiB strings.
  EXPECT_TRUE(expected == got) << "bytes duplicated, lost or reordered";
  Close(p.client);
  Close(p.server);
  EXPECT_TRUE(log.ErrorLines().empty());
}

// A connected pair of raw sockets on the IPv4 loopback, the server side wrapped.
struct RawPair {
  kest_sock client = KEST_SOCK_INVALID;
  kest_sock server = KEST_SOCK_INVALID;
};

// Works on one thread because the system completes the handshake into the listener's backlog, so
// the blocking connect returns before the accept is called. Closing the listener leaves the
// accepted connection open. The caller owns both returned sockets.
RawPair MakeRawPair() {
  RawPair p;
  int err = 0;
  kest_sock listener = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t len = sizeof(addr);
  EXPECT_EQ(0, kest_sock_bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
  EXPECT_EQ(0, kest_sock_listen(listener, 1));
  EXPECT_EQ(0, kest_sock_local_address(listener, reinterpret_cast<sockaddr *>(&addr), &len));
  p.client = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  EXPECT_EQ(0, kest_sock_connect(p.client, reinterpret_cast<sockaddr *>(&addr), len));
  p.server = kest_sock_accept(listener, &err);
  EXPECT_NE(KEST_SOCK_INVALID, p.server);
  kest_sock_close(listener);
  return p;
}

TEST_F(TcpTest, SendAfterPeerResetFailsQuietly) {
  kest_test::LogCapture log;
  RawPair raw = MakeRawPair();
  kest_tcp_prepare_socket(raw.server);
  // From here the server socket is reached through the endpoint, and closing the endpoint is what
  // ends it.
  kest_endpoint *ep = kest_tcp_create(kest_winsocket_create(raw.server, "test"), "peer");

  // Linger 0 makes the close a reset.
  struct linger lin = {1, 0};
  ASSERT_EQ(0, kest_sock_setopt(raw.client, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin)));
  ASSERT_EQ(0, kest_sock_close(raw.client));

  Op read;
  // Waiting for this read to fail makes sure the reset has arrived, so the writes below meet a
  // dead connection and cannot succeed into the socket buffer.
  Read(ep, &read);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success);

  // Written twice to show that the failure lasts and is not reported just once.
  for (int i = 0; i < 2; i++) {
    Op write;
    zup_slice_buffer_add(&write.slices, zup_slice_malloc(64 * 1024));
    Write(ep, &write);
    ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
    EXPECT_FALSE(write.success);
  }
  Close(ep);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(TcpTest, PrepareSocketOnIpv4MakesItNonBlockingOnly) {
  int err = 0;
  kest_sock s = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, kest_sock_bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
  ASSERT_EQ(0, kest_sock_listen(s, 1));
  int error = 0;
  EXPECT_EQ(0, kest_tcp_prepare_socket(s, &error));
  // A result of 0 with an error set does not mean that nothing was done: the accept below shows
  // that the socket is already non-blocking.
  EXPECT_NE(0, error);
  // Non-blocking: an accept with nobody connecting returns at once.
  EXPECT_EQ(KEST_SOCK_INVALID, kest_sock_accept(s, &err));
  EXPECT_EQ(KEST_SOCK_EWOULDBLOCK, err);
  kest_sock_close(s);

  kest_sock s6 = kest_sock_create(AF_INET6, SOCK_STREAM, 0, &err);
  // The same call returns 1 for an IPv6 socket, and the error argument may be left out.
  EXPECT_EQ(1, kest_tcp_prepare_socket(s6));
  kest_sock_close(s6);
}

}  // namespace
