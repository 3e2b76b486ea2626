// test-labels: threaded
#include "src/core/iomgr/tcp_server.h"

#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/time.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/iomgr_internal.h"
#include "src/core/iomgr/platform/sock_port.h"
#include "src/core/iomgr/resolve_address.h"
#include "src/core/iomgr/sockaddr_utils.h"
#include "src/core/iomgr/tcp_client.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/iomgr_test_fixture.h"

namespace {

struct Counter {
  Counter() { kest_closure_init(&closure, Done, this); }
  static void Done(kest_exec_ctx *, void *arg, bool ok) {
    Counter *c = static_cast<Counter *>(arg);
    c->calls++;
    c->success = ok;
  }
  kest_closure closure;
  int calls = 0;
  bool success = false;
};

struct Accepted {
  kest_endpoint *ep;
  kest_tcp_accept_origin origin;
};

using kest_test::CloseEndpoint;
using Op = kest_test::EndpointOp;

class TcpServerTest : public kest_test::IomgrTest {
 protected:
  static void OnAccept(kest_exec_ctx *, void *arg, kest_endpoint *ep,
                       kest_tcp_accept_origin *origin) {
    static_cast<TcpServerTest *>(arg)->accepted_.push_back({ep, *origin});
  }

  void TearDown() override {
    for (Accepted &a : accepted_) CloseEndpoint(a.ep);
    IomgrTest::TearDown();
  }

  void Start(kest_tcp_server *s) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_tcp_server_start(&exec_ctx, s, nullptr, 0, OnAccept, this);
    kest_exec_ctx_finish(&exec_ctx);
  }

  void Release(kest_tcp_server *s) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_tcp_server_unref(&exec_ctx, s);
    kest_exec_ctx_finish(&exec_ctx);
  }

  int AddPort(kest_tcp_server *s, const char *name) {
    kest_resolved_addresses *addrs = kest_blocking_resolve_address(name, nullptr);
    EXPECT_NE(nullptr, addrs);
    if (addrs == nullptr) return -1;
    int port = kest_tcp_server_add_port(
        s, reinterpret_cast<struct sockaddr *>(addrs->addresses[0].addr), addrs->addresses[0].len);
    kest_resolved_addresses_destroy(addrs);
    return port;
  }

  // Connects through the TCP client; NULL on failure.
  kest_endpoint *ConnectTo(const char *name) {
    kest_resolved_addresses *addrs = kest_blocking_resolve_address(name, nullptr);
    EXPECT_NE(nullptr, addrs);
    if (addrs == nullptr) return nullptr;
    Counter done;
    kest_endpoint *ep = nullptr;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_tcp_client_connect(
        &exec_ctx, &done.closure, &ep, nullptr,
        reinterpret_cast<struct sockaddr *>(addrs->addresses[0].addr), addrs->addresses[0].len,
        zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(5, ZUP_TIMESPAN)));
    kest_exec_ctx_finish(&exec_ctx);
    kest_resolved_addresses_destroy(addrs);
    EXPECT_TRUE(PollUntil([&] { return done.calls == 1; }));
    return ep;
  }

  // Sends text from one endpoint and reads it on the other.
  void Transfer(kest_endpoint *from, kest_endpoint *to, const std::string &text) {
    Op write;
    zup_slice_buffer_add(&write.slices, zup_slice_from_copied_string(text.c_str()));
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_endpoint_write(&exec_ctx, from, &write.slices, &write.closure);
    kest_exec_ctx_finish(&exec_ctx);
    std::string got;
    while (got.size() < text.size()) {
      Op read;
      kest_endpoint_read(&exec_ctx, to, &read.slices, &read.closure);
      kest_exec_ctx_finish(&exec_ctx);
      ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
      ASSERT_TRUE(read.success);
      got += read.Bytes();
    }
    EXPECT_EQ(text, got);
    ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
    EXPECT_TRUE(write.success);
  }

  // Connects a plain socket to the loopback port, past the TCP client; false when the
  // connect fails.
  static bool ConnectRaw(int port, kest_sock *raw) {
    int err = 0;
    *raw = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
    struct sockaddr_in addr = kest_test::Ipv4Loopback(static_cast<uint16_t>(port));
    int status = kest_sock_connect(*raw, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    EXPECT_EQ(0, status);
    return status == 0;
  }

  static std::string PeerOf(kest_endpoint *ep) {
    char *peer = kest_endpoint_get_peer(ep);
    std::string s = peer != nullptr ? peer : "(null)";
    zup_free(peer);
    return s;
  }

  // The body of AcceptResumesWhenDescriptorsReturn, in the child: 0 when the client that
  // connected while no descriptor was left gets served, else the step that failed.
  int ServeAfterDescriptorsReturn() {
    kest_test::LogCapture log;
    kest_tcp_server *s = kest_tcp_server_create(nullptr);
    int port = AddPort(s, "127.0.0.1:0");
    if (port <= 0) return 2;
    struct rlimit low;
    if (getrlimit(RLIMIT_NOFILE, &low) != 0) return 3;
    low.rlim_cur = static_cast<rlim_t>(kest_test::CountOpenFds() + 32);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 4;
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    Start(s);
    // One descriptor back for the client, which lands in the listener's backlog.
    close(filler.back());
    filler.pop_back();
    kest_sock raw;
    if (!ConnectRaw(port, &raw)) return 5;
    // It tries again, and fails again while the descriptors are taken.
    if (!PollUntil([&] { return log.CountStartingWith("Unable to create socket: ") >= 2; })) {
      return 6;
    }
    if (!accepted_.empty()) return 7;
    for (int fd : filler) close(fd);
    if (!PollUntil([&] { return accepted_.size() == 1; })) return 8;
    char byte = 'x';
    kest_sock_buf buf = {&byte, 1};
    size_t moved = 0;
    if (kest_sock_send(raw, &buf, 1, &moved) != 0 || moved != 1) return 9;
    Op read;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_endpoint_read(&exec_ctx, accepted_[0].ep, &read.slices, &read.closure);
    kest_exec_ctx_finish(&exec_ctx);
    if (!PollUntil([&] { return read.calls == 1; }) || read.Bytes() != "x") return 10;
    kest_sock_close(raw);
    for (Accepted &a : accepted_) CloseEndpoint(a.ep);
    accepted_.clear();
    Release(s);
    return 0;
  }

  // The names of every object in the I/O manager's registry, read by walking the ring from
  // a probe entry of our own.
  static std::vector<std::string> RegisteredNames() {
    kest_iomgr_object probe;
    kest_iomgr_register_object(&probe, "probe");
    std::vector<std::string> names;
    for (kest_iomgr_object *o = probe.next; o != &probe; o = o->next) names.push_back(o->name);
    kest_iomgr_unregister_object(&probe);
    return names;
  }

  // "ipv4:127.0.0.1:<port>" for the local end of a raw loopback client.
  static std::string LocalUri(kest_sock raw) {
    struct sockaddr_storage addr;
    size_t len = sizeof(addr);
    if (kest_sock_local_address(raw, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return "";
    char *uri = kest_sockaddr_to_uri(reinterpret_cast<sockaddr *>(&addr));
    std::string s = uri != nullptr ? uri : "";
    zup_free(uri);
    return s;
  }

  std::vector<Accepted> accepted_;
};

class DualStackTest : public TcpServerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(DualStackTest, AcceptsIpv4AndIpv6) {
  kest_test::LogCapture log;
  kest_tcp_server *s = kest_tcp_server_create(nullptr);
  int port = AddPort(s, GetParam());
  ASSERT_GT(port, 0);
  Start(s);
  const std::string p = std::to_string(port);

  struct Client {
    std::string target;
    std::string peer;
    std::string server_side_prefix;
  } clients[] = {
      {"127.0.0.1:" + p, "ipv4:127.0.0.1:" + p, "ipv4:127.0.0.1:"},
      {"[::1]:" + p, "ipv6:[::1]:" + p, "ipv6:[::1]:"},
  };
  for (const Client &c : clients) {
    SCOPED_TRACE(c.target);
    size_t before = accepted_.size();
    kest_endpoint *client = ConnectTo(c.target.c_str());
    ASSERT_NE(nullptr, client);
    ASSERT_TRUE(PollUntil([&] { return accepted_.size() == before + 1; }));
    kest_endpoint *server_side = accepted_.back().ep;
    EXPECT_EQ(c.peer, PeerOf(client));
    EXPECT_EQ(0u, PeerOf(server_side).rfind(c.server_side_prefix, 0)) << PeerOf(server_side);
    EXPECT_EQ(s, accepted_.back().origin.server);
    EXPECT_EQ(0u, accepted_.back().origin.port_index);
    EXPECT_EQ(0u, accepted_.back().origin.fd_index);
    Transfer(client, server_side, "ping");
    Transfer(server_side, client, "pong");
    CloseEndpoint(client);
  }

  Release(s);
  PollFor(20);
  EXPECT_TRUE(log.ErrorLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Wildcards, DualStackTest, ::testing::Values("0.0.0.0:0", "[::]:0"));

TEST_F(TcpServerTest, PortZeroIsSharedAndListenersAreIndexed) {
  kest_tcp_server *s = nullptr;
  int port = -1;
  // The port chosen for [::1] may be taken on the IPv4 loopback by another process's
  // socket; then try again with another, a bounded number of times.
  for (int attempt = 0; attempt < 20 && s == nullptr; attempt++) {
    s = kest_tcp_server_create(nullptr);
    port = AddPort(s, "[::1]:0");
    ASSERT_GT(port, 0);
    if (AddPort(s, "127.0.0.1:0") != port) {
      Release(s);
      s = nullptr;
    }
  }
  ASSERT_NE(nullptr, s) << "no port was free on both loopbacks";
  EXPECT_EQ(1, kest_tcp_server_port_fd_count(s, 0));
  EXPECT_EQ(1, kest_tcp_server_port_fd_count(s, 1));
  EXPECT_EQ(0, kest_tcp_server_port_fd_count(s, 2));
  EXPECT_EQ(-1, kest_tcp_server_port_fd(s, 1, 1));
  EXPECT_EQ(-1, kest_tcp_server_port_fd(s, 2, 0));
  int fd = kest_tcp_server_port_fd(s, 1, 0);
  ASSERT_GE(fd, 0);
  close(fd);  // an independent descriptor: the listener stays open

  Start(s);
  kest_endpoint *client = ConnectTo(("127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(PollUntil([&] { return accepted_.size() == 1; }));
  EXPECT_EQ(1u, accepted_[0].origin.port_index);
  CloseEndpoint(client);
  Release(s);
}

TEST_F(TcpServerTest, ReleaseWaitsForAbortedAccepts) {
  Counter starting;
  Counter complete;
  kest_tcp_server *s = kest_tcp_server_create(&complete.closure);
  kest_tcp_server_shutdown_starting_add(s, &starting.closure);
  // Two listeners sharing one port. The port the system picks for 127.0.0.1 is free there
  // and on the wildcard; another process on the IPv6 loopback could hold it, but hardly
  // one on 127.0.0.2.
  ASSERT_GT(AddPort(s, "127.0.0.1:0"), 0);
  ASSERT_GT(AddPort(s, "127.0.0.2:0"), 0);
  Start(s);
  kest_tcp_server_ref(s);
  Release(s);
  EXPECT_EQ(0, starting.calls) << "a reference is still held";
  Release(s);
  EXPECT_EQ(1, starting.calls);
  EXPECT_EQ(0, complete.calls) << "both accepts are still pending";
  ASSERT_TRUE(PollUntil([&] { return complete.calls == 1; }));
  EXPECT_TRUE(complete.success);
  PollFor(20);
  EXPECT_EQ(1, complete.calls);
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(TcpServerTest, ReleaseOfUnstartedServerIsImmediate) {
  Counter complete;
  kest_tcp_server *s = kest_tcp_server_create(&complete.closure);
  ASSERT_GT(AddPort(s, "127.0.0.1:0"), 0);
  kest_tcp_server_unref(nullptr, s);  // no caller context: its own is finished inside
  EXPECT_EQ(1, complete.calls);
}

// The accept has completed on the port but its closure has not run when the release
// starts: the connection is closed and the server freed once.
TEST_F(TcpServerTest, ConnectionAcceptedDuringReleaseIsClosed) {
  kest_test::LogCapture log;
  Counter complete;
  kest_tcp_server *s = kest_tcp_server_create(&complete.closure);
  int port = AddPort(s, "127.0.0.1:0");
  ASSERT_GT(port, 0);
  Start(s);

  kest_sock raw;
  ASSERT_TRUE(ConnectRaw(port, &raw));

  // Take the accept's completion off the port without running its closure.
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_iocp_work(&exec_ctx, zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                                         zup_time_from_seconds(5, ZUP_TIMESPAN)));
  ASSERT_FALSE(kest_closure_list_empty(exec_ctx.queue));
  kest_tcp_server_unref(&exec_ctx, s);
  EXPECT_EQ(0, complete.calls);
  kest_exec_ctx_finish(&exec_ctx);
  PollUntil([&] { return complete.calls == 1; });
  EXPECT_EQ(1, complete.calls);
  EXPECT_TRUE(accepted_.empty()) << "no connection is handed out during the release";

  // The raw client sees the connection closed.
  kest_sock_set_nonblocking(raw, 1);
  char byte;
  kest_sock_buf buf = {&byte, 1};
  size_t got = 1;
  int status = KEST_SOCK_EWOULDBLOCK;
  for (int i = 0; i < 500 && status == KEST_SOCK_EWOULDBLOCK; i++) {
    status = kest_sock_recv(raw, &buf, 1, &got);
    if (status == KEST_SOCK_EWOULDBLOCK) usleep(10000);
  }
  EXPECT_TRUE(status == KEST_SOCK_ECONNRESET || (status == 0 && got == 0)) << status;
  kest_sock_close(raw);
  EXPECT_TRUE(log.ErrorLines().empty());
}

// With no descriptor left, the first accept cannot be posted: the listener waits to try
// again, and a release during the wait cancels it and completes at once.
TEST_F(TcpServerTest, ListenerThatCannotAcceptDoesNotBlockRelease) {
  kest_test::LogCapture log;
  Counter complete;
  kest_tcp_server *s = kest_tcp_server_create(&complete.closure);
  ASSERT_GT(AddPort(s, "127.0.0.1:0"), 0);

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(kest_test::CountOpenFds() + 64);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  Start(s);
  for (int fd : filler) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

  EXPECT_EQ(1, log.CountStartingWith("Unable to create socket: "));
  Release(s);
  EXPECT_EQ(1, complete.calls) << "the release must not wait for the retry";
  PollFor(50);
  EXPECT_EQ(1, complete.calls);
  EXPECT_EQ(1, log.CountStartingWith("Unable to create socket: ")) << "a retry ran after release";
}

// A client that resets before its connection is accepted can no longer be asked for its
// address: the one the accept gave names the endpoint and its socket, and the reset is
// nobody's error.
TEST_F(TcpServerTest, AcceptWithoutPeerAddress) {
  kest_test::LogCapture log;
  kest_tcp_server *s = kest_tcp_server_create(nullptr);
  int port = AddPort(s, "127.0.0.1:0");
  ASSERT_GT(port, 0);
  Start(s);

  kest_sock raw;
  ASSERT_TRUE(ConnectRaw(port, &raw));
  const std::string client = LocalUri(raw);
  ASSERT_EQ(0u, client.rfind("ipv4:127.0.0.1:", 0)) << client;
  struct linger lin = {1, 0};
  ASSERT_EQ(0, kest_sock_setopt(raw, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin)));
  kest_sock_close(raw);

  ASSERT_TRUE(PollUntil([&] { return accepted_.size() == 1; }));
  EXPECT_EQ(client, PeerOf(accepted_[0].ep));
  const std::vector<std::string> names = RegisteredNames();
  const std::string socket_name = "tcp_server:" + client + ":socket=0x";
  int named = 0;
  for (const std::string &n : names) {
    named += n.rfind(socket_name, 0) == 0;
    EXPECT_EQ(std::string::npos, n.find("tcp_server:unknown")) << n;
  }
  EXPECT_EQ(1, named) << "no registry entry starts with " << socket_name;
  EXPECT_TRUE(log.ErrorLines().empty()) << log.ErrorLines()[0];
  Release(s);
}

// Out of descriptors, the listener keeps its backlog and posts the accept again with
// back-off; once descriptors are free the waiting client is served. Runs in a child
// process, whose descriptor limit the test may lower without touching anyone else's.
TEST_F(TcpServerTest, AcceptResumesWhenDescriptorsReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(ServeAfterDescriptorsReturn()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
