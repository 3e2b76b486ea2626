// test-labels: threaded
// test-timeout: 120
//
// Conformance suite of the socket and completion-port layer: every backend must pass it.

#include "src/core/iomgr/platform/sock_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

#include "src/core/iomgr/platform/sock_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bound for anything that should happen "soon" on loopback, sanitizers included.
constexpr int kSoonMs = 5000;

// The cast truncates to whole milliseconds, so a result of 50 means that at least 50 ms have
// passed. WaitTimeouts relies on this for its lower bound.
int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Returns the process's open descriptors as listed by procfs. The directory stream opens a
// descriptor of its own, which appears in the listing. It is left out because it is closed before
// the return, and its number would otherwise disturb the comparison of two snapshots.
std::set<int> OpenFds() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  EXPECT_NE(d, nullptr);
  const int own = dirfd(d);
  while (dirent *ent = readdir(d)) {
    // Skips "." and "..", which atoi would turn into 0 and so report as descriptor 0.
    if (ent->d_name[0] == '.') continue;
    const int fd = atoi(ent->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

// The descriptor behind a live handle, or -1 (white-box).
int FdOf(kest_sock s) {
  // The lock object lives until the function returns, so whatever the lookup locks is still held
  // while e->fd is read. The returned number is only a snapshot: another thread may close the
  // handle right after.
  std::unique_lock<std::mutex> lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  return e == nullptr ? -1 : e->fd;
}

// Serves as both input and output of the address calls. len starts as the full capacity, which is
// what a call that fills in the address needs; the builders below shrink it to the exact size of
// their family, which is what bind and connect need.
struct Address {
  sockaddr_storage storage{};
  size_t len = sizeof(sockaddr_storage);
  sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
  int port() const {
    return ntohs(storage.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in *>(&storage)->sin_port
                     : reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
  }
};

// Port 0 asks the system to choose a free port at bind; the caller then has to read the address
// back to learn the number, as Listen does.
Address Loopback4(int port) {
  Address a;
  auto *in = reinterpret_cast<sockaddr_in *>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

Address Any6(int port) {
  Address a;
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  in6->sin6_addr = in6addr_any;
  a.len = sizeof(sockaddr_in6);
  return a;
}

Address Mapped6(const Address &v4) {
  Address a = Any6(v4.port());
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
  in6->sin6_addr.s6_addr[10] = 0xff;
  in6->sin6_addr.s6_addr[11] = 0xff;
  memcpy(&in6->sin6_addr.s6_addr[12], &reinterpret_cast<const sockaddr_in *>(&v4.storage)->sin_addr,
         4);
  return a;
}

// Gives each test a fresh completion port and closes every handle recorded in socks_ at the end.
// Tests identify packets by address: the key passed to Associated and the op passed to a start
// call must come back unchanged through Wait.
class SockPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kest_sock_platform_init(), 0);
    int err = -1;
    port_ = kest_port_create(&err);
    ASSERT_NE(port_, nullptr) << err;
    ASSERT_EQ(err, 0);
  }

  void TearDown() override {
    // Closing an already closed handle is harmless by design.
    for (kest_sock s : socks_) kest_sock_close(s);
    // Draining comes after the closes because closing a socket with a pending operation queues one
    // more packet. With a timeout of 0 the loop ends as soon as the queue is empty, and only then
    // is the port destroyed.
    kest_port_packet p;
    while (kest_port_wait(port_, 0, &p) == 1) {}
    EXPECT_EQ(kest_port_destroy(port_), 0);
    EXPECT_EQ(kest_sock_platform_shutdown(), 0);
  }

  // Records the handle for TearDown, so a test may drop it or return early without leaking the
  // socket. Handles that come from kest_sock_accept do not pass through here and must be added to
  // socks_ by hand or closed by the test.
  kest_sock Create(int family = AF_INET) {
    int err = -1;
    kest_sock s = kest_sock_create(family, SOCK_STREAM, 0, &err);
    EXPECT_NE(s, KEST_SOCK_INVALID) << err;
    socks_.push_back(s);
    return s;
  }

  // Returns its argument so that it can wrap the call that makes the socket. The key is used only
  // as an identity, which is why tests pass the address of a local variable that they never set.
  kest_sock Associated(kest_sock s, void *key) {
    EXPECT_EQ(kest_port_associate(port_, s, key), 0);
    return s;
  }

  // A listener on 127.0.0.1 with a system-chosen port, or on the dual-stack [::].
  kest_sock Listen(Address *addr, int backlog = SOMAXCONN, int family = AF_INET) {
    kest_sock l = Create(family);
    Address a = Loopback4(0);
    if (family == AF_INET6) {
      // The option has to be cleared before the bind, because Linux refuses to change it on a
      // bound socket. Without it an IPv4 client might not reach the [::] listener, depending on
      // the system default.
      const int zero = 0;
      EXPECT_EQ(kest_sock_setopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero), 0);
      a = Any6(0);
    }
    EXPECT_EQ(kest_sock_bind(l, a.get(), a.len), 0);
    EXPECT_EQ(kest_sock_listen(l, backlog), 0);
    // Restores the capacity first, since the caller's Address may already hold a shorter length
    // from earlier use.
    addr->len = sizeof addr->storage;
    EXPECT_EQ(kest_sock_local_address(l, addr->get(), &addr->len), 0);
    if (family == AF_INET6) *addr = Loopback4(addr->port());
    return l;
  }

  struct Pair {
    kest_sock client;
    kest_sock server;
  };

  // A connected pair, made as the endpoint pair does: blocking connect and accept, then both
  // switched to non-blocking.
  Pair MakePair() {
    Address addr;
    kest_sock l = Listen(&addr);
    Pair p{Create(), KEST_SOCK_INVALID};
    // One thread can do both halves: the kernel finishes the handshake into the listener's
    // backlog, so the blocking connect returns before accept is called.
    EXPECT_EQ(kest_sock_connect(p.client, addr.get(), addr.len), 0);
    int err = -1;
    p.server = kest_sock_accept(l, &err);
    EXPECT_NE(p.server, KEST_SOCK_INVALID) << err;
    socks_.push_back(p.server);
    // The listener is needed only to make the connection; the accepted socket lives on without it.
    EXPECT_EQ(kest_sock_close(l), 0);
    EXPECT_EQ(kest_sock_set_nonblocking(p.client, 1), 0);
    EXPECT_EQ(kest_sock_set_nonblocking(p.server, 1), 0);
    return p;
  }

  // An empty result normally means the timeout ran out. A negative return from the port also gives
  // an empty result, but records a test failure first, so it cannot pass for a quiet timeout.
  std::optional<kest_port_packet> Wait(int timeout_ms) {
    kest_port_packet p{};
    const int r = kest_port_wait(port_, timeout_ms, &p);
    EXPECT_GE(r, 0);
    if (r != 1) return std::nullopt;
    return p;
  }

  // Exactly one packet for op, with key, error and bytes as given; none follows it.
  void ExpectOnePacket(void *key, kest_sock_op *op, int error, size_t bytes) {
    // The ASSERT leaves only this helper, not the calling test, which goes on after a missing
    // packet.
    auto p = Wait(kSoonMs);
    ASSERT_TRUE(p.has_value()) << "no packet";
    EXPECT_EQ(p->key, key);
    EXPECT_EQ(p->op, op);
    EXPECT_EQ(p->bytes, bytes);
    // Starts from a value no caller expects, so the check on n also proves that
    // kest_sock_op_result wrote the count, even when the expected count is 0.
    size_t n = 12345;
    EXPECT_EQ(kest_sock_op_result(op, &n), error);
    EXPECT_EQ(n, bytes);
    EXPECT_FALSE(Wait(50).has_value()) << "a second packet";
  }

  // Expects one synchronous send to take everything, so it suits only short data: on a
  // non-blocking socket a long send may be partial. The const_cast is there because the buffer
  // type holds a mutable pointer, used for receiving as well.
  void SendAll(kest_sock s, const std::string &data) {
    kest_sock_buf b{const_cast<char *>(data.data()), data.size()};
    size_t sent = 0;
    ASSERT_EQ(kest_sock_send(s, &b, 1, &sent), 0);
    ASSERT_EQ(sent, data.size());
  }

  // Receives exactly n bytes, polling with a deadline.
  std::string RecvExactly(kest_sock s, size_t n) {
    // The result can be shorter than n, after the deadline, an error or the end of the stream (got
    // == 0), so callers must compare the size or the content. Each round asks only for the missing
    // n - have bytes and therefore cannot take data beyond n.
    std::string out(n, '\0');
    size_t have = 0;
    const auto start = Clock::now();
    while (have < n && ElapsedMs(start) < kSoonMs) {
      kest_sock_buf b{out.data() + have, n - have};
      size_t got = 0;
      const int r = kest_sock_recv(s, &b, 1, &got);
      if (r == KEST_SOCK_EWOULDBLOCK) {
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      EXPECT_EQ(r, 0);
      if (r != 0 || got == 0) break;
      have += got;
    }
    out.resize(have);
    return out;
  }

  // A connect that stays pending: the target's accept queue is full, so its SYNs are
  // dropped. Fillers are connected until one does not complete.
  kest_sock PendingConnect(kest_sock_op *op, void *key) {
    Address addr;
    Listen(&addr, 0);
    // Does not assume how many connections a backlog of 0 admits. All attempts share one op: when
    // an attempt completes, Wait takes its packet, and only then is op reset for the next. The
    // first attempt with no packet within 200 ms is returned, with op still in use by it.
    for (int i = 0; i < 16; i++) {
      kest_sock c = Associated(Create(), key);
      kest_sock_op_reset(op);
      EXPECT_EQ(kest_sock_start_connect(c, addr.get(), addr.len, op), 0);
      if (!Wait(200).has_value()) return c;
    }
    ADD_FAILURE() << "every connect completed";
    return KEST_SOCK_INVALID;
  }

  // The helpers read this member at each call, so a test can redirect them to another port by
  // swapping it, as the descriptor test does; it must then put the old one back for TearDown.
  kest_port *port_ = nullptr;
  std::vector<kest_sock> socks_;
};

// ---- one packet per started operation, none after a failed start ----

struct StartCase {
  const char *name;
  // Makes a socket on which the operation can finish inside the start call.
  std::function<kest_sock(SockPortTest *, void *key)> prepare;
  // Kept apart from prepare so that a test can act between the two, for example close the prepared
  // socket and then expect the start to fail.
  std::function<int(kest_sock, kest_sock_op *)> start;
  // The byte count expected in the packet: 5 for the "hello" transfers, 0 for accept and connect,
  // which move no data.
  size_t bytes;
};

// Runs the same checks over recv, send, accept and connect. The members hold what must outlive a
// single lambda call: the buffers of a started operation, and the target or premade socket that
// prepare hands to start. Each prepare must therefore run directly before its own start.
class StartTest : public SockPortTest {
 public:
  char recv_buf[64];
  std::string payload = "hello";
  Address target;
  kest_sock premade = KEST_SOCK_INVALID;

  std::vector<StartCase> Cases() {
    return {
        {"recv",
         [this](SockPortTest *, void *key) {
           Pair p = MakePair();
           SendAll(p.server, payload);
           // Let the bytes arrive so that the receive finishes inside the start.
           EXPECT_EQ(RecvReady(p.client), true);
           return Associated(p.client, key);
         },
         [this](kest_sock s, kest_sock_op *op) {
           kest_sock_buf b{recv_buf, sizeof recv_buf};
           return kest_sock_start_recv(s, &b, 1, op);
         },
         5},
        {"send", [this](SockPortTest *, void *key) { return Associated(MakePair().client, key); },
         [this](kest_sock s, kest_sock_op *op) {
           kest_sock_buf b{payload.data(), payload.size()};
           return kest_sock_start_send(s, &b, 1, op);
         },
         5},
        {"accept",
         [this](SockPortTest *, void *key) {
           Address addr;
           kest_sock l = Associated(Listen(&addr), key);
           // The blocking connect leaves a finished connection in the accept queue, so the accept
           // has something to take at once. The premade socket is the one that will receive that
           // connection.
           EXPECT_EQ(kest_sock_connect(Create(), addr.get(), addr.len), 0);
           premade = Create();
           return l;
         },
         [this](kest_sock s, kest_sock_op *op) { return kest_sock_start_accept(s, premade, op); },
         0},
        {"connect",
         [this](SockPortTest *, void *key) {
           Listen(&target);
           return Associated(Create(), key);
         },
         [this](kest_sock s, kest_sock_op *op) {
           return kest_sock_start_connect(s, target.get(), target.len, op);
         },
         0},
    };
  }

  // Polls the descriptor itself, without consuming data or touching the port. For a dead handle
  // FdOf gives -1, which poll ignores, so the call runs into its time limit and returns false.
  bool RecvReady(kest_sock s) {
    const int fd = FdOf(s);
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kSoonMs) == 1;
  }
};

TEST_F(StartTest, ExactlyOnePacketPerStartedOperation) {
  for (const StartCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    int key;
    kest_sock_op op;
    kest_sock_op_reset(&op);
    kest_sock s = c.prepare(this, &key);
    ASSERT_EQ(c.start(s, &op), 0);
    ExpectOnePacket(&key, &op, 0, c.bytes);
  }
  // Checked once after the loop: the recv case writes the buffer and the cases after it leave it
  // alone.
  EXPECT_EQ(std::string(recv_buf, 5), "hello");
}

TEST_F(StartTest, FailedStartOnClosedHandleGivesNoPacket) {
  for (const StartCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    int key;
    kest_sock_op op;
    kest_sock_op_reset(&op);
    kest_sock s = c.prepare(this, &key);
    // Closed after prepare made the operation ready to finish, so the start has every chance to
    // succeed if it looked at the connection rather than the handle. A failing start must report
    // through its return value alone, which the empty wait confirms.
    ASSERT_EQ(kest_sock_close(s), 0);
    EXPECT_EQ(c.start(s, &op), KEST_SOCK_ENOTSOCK);
    EXPECT_FALSE(Wait(0).has_value());
  }
}

// ---- close aborts pending operations ----

TEST_F(SockPortTest, CloseAbortsPendingOperations) {
  struct Case {
    const char *name;
    std::function<kest_sock(kest_sock_op *, void *key)> start_pending;
  };
  // Declared outside the lambdas because the receive is still pending after start_pending has
  // returned.
  char buf[16];
  const Case cases[] = {
      {"recv",
       [&](kest_sock_op *op, void *key) {
         kest_sock s = Associated(MakePair().client, key);
         kest_sock_buf b{buf, sizeof buf};
         EXPECT_EQ(kest_sock_start_recv(s, &b, 1, op), 0);
         return s;
       }},
      {"accept",
       [&](kest_sock_op *op, void *key) {
         Address addr;
         kest_sock l = Associated(Listen(&addr), key);
         EXPECT_EQ(kest_sock_start_accept(l, Create(), op), 0);
         return l;
       }},
      {"connect", [&](kest_sock_op *op, void *key) { return PendingConnect(op, key); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int key;
    kest_sock_op op;
    kest_sock_op_reset(&op);
    kest_sock s = c.start_pending(&op, &key);
    ASSERT_NE(s, KEST_SOCK_INVALID);
    // Proves that the close below really interrupts something. If the operation had already
    // finished, its packet would show up here and not as an abort.
    ASSERT_FALSE(Wait(50).has_value()) << "not pending";
    EXPECT_EQ(kest_sock_close(s), 0);
    ExpectOnePacket(&key, &op, KEST_SOCK_EABORTED, 0);
    // The result stays readable after the close, as often as asked.
    size_t n = 1;
    EXPECT_EQ(kest_sock_op_result(&op, &n), KEST_SOCK_EABORTED);
    EXPECT_EQ(n, 0u);
  }
}

// ---- end of stream, reset, SIGPIPE ----

TEST_F(SockPortTest, EndOfStreamGivesZeroBytesAndNoError) {
  Pair p = MakePair();
  int key;
  Associated(p.client, &key);
  char buf[16];
  kest_sock_buf b{buf, sizeof buf};
  // Preset to 1 so that a count of 0 after a call must have been written by that call; the same
  // trick is used for n, sent and again elsewhere in this suite.
  size_t got = 1;
  // Would-block here and zero bytes without error at the end are the two outcomes a caller must
  // tell apart: nothing yet, and nothing ever again. The receive started in between has to report
  // the second through its packet.
  EXPECT_EQ(kest_sock_recv(p.client, &b, 1, &got), KEST_SOCK_EWOULDBLOCK);
  kest_sock_op op;
  kest_sock_op_reset(&op);
  ASSERT_EQ(kest_sock_start_recv(p.client, &b, 1, &op), 0);
  ASSERT_FALSE(Wait(20).has_value());
  EXPECT_EQ(kest_sock_close(p.server), 0);
  ExpectOnePacket(&key, &op, 0, 0);
  got = 1;
  EXPECT_EQ(kest_sock_recv(p.client, &b, 1, &got), 0);
  EXPECT_EQ(got, 0u);
}

TEST_F(SockPortTest, PeerResetGivesConnectionResetOnReceiveAndSend) {
  // A send without MSG_NOSIGNAL would kill the process here.
  signal(SIGPIPE, SIG_DFL);
  Pair p = MakePair();
  int key;
  Associated(p.client, &key);
  // Small buffers, so that the send below stays pending.
  const int small = 64 * 1024;
  EXPECT_EQ(kest_sock_setopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  EXPECT_EQ(kest_sock_setopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  char buf[16];
  kest_sock_buf rb{buf, sizeof buf};
  kest_sock_op read_op, write_op;
  kest_sock_op_reset(&read_op);
  kest_sock_op_reset(&write_op);
  ASSERT_EQ(kest_sock_start_recv(p.client, &rb, 1, &read_op), 0);
  // 8 MiB against send and receive buffers requested at 64 KiB each: the kernel can take only a
  // small part while the server does not read, so the send cannot finish before the reset.
  std::vector<char> big(8 << 20, 'x');
  kest_sock_buf wb{big.data(), big.size()};
  ASSERT_EQ(kest_sock_start_send(p.client, &wb, 1, &write_op), 0);
  ASSERT_FALSE(Wait(50).has_value()) << "not pending";

  // Linger switched on with a time of 0 makes close drop the connection with a reset. A plain
  // close would send an ordinary end of stream, and the pending receive would then finish with 0
  // bytes and no error.
  const linger reset{1, 0};
  EXPECT_EQ(kest_sock_setopt(p.server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  EXPECT_EQ(kest_sock_close(p.server), 0);

  // The two aborted operations may be reported in either order, so the ops are collected in a set;
  // a failed insert means the same op arrived twice.
  std::set<kest_sock_op *> seen;
  for (int i = 0; i < 2; i++) {
    auto pk = Wait(kSoonMs);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(pk->key, &key);
    EXPECT_TRUE(seen.insert(pk->op).second) << "two packets for one op";
    size_t n;
    EXPECT_EQ(kest_sock_op_result(pk->op, &n), KEST_SOCK_ECONNRESET);
    // Only the receive has a known count. The send may have handed over part of its data before
    // the reset, so its count is left unchecked.
    if (pk->op == &read_op) {
      EXPECT_EQ(n, 0u);
    }
  }
  EXPECT_EQ(seen.count(&read_op) + seen.count(&write_op), 2u);
  EXPECT_FALSE(Wait(50).has_value());

  // Every later call reports the reset, and none raises SIGPIPE.
  for (int i = 0; i < 3; i++) {
    size_t sent = 1;
    EXPECT_EQ(kest_sock_send(p.client, &wb, 1, &sent), KEST_SOCK_ECONNRESET);
    EXPECT_EQ(sent, 0u);
  }
  size_t got = 1;
  EXPECT_EQ(kest_sock_recv(p.client, &rb, 1, &got), KEST_SOCK_ECONNRESET);
  kest_sock_op_reset(&write_op);
  // The reset is already known at this point, so the start itself must fail and, like any failed
  // start, must queue no packet; the empty wait below covers both starts.
  EXPECT_EQ(kest_sock_start_send(p.client, &wb, 1, &write_op), KEST_SOCK_ECONNRESET);
  kest_sock_op_reset(&read_op);
  EXPECT_EQ(kest_sock_start_recv(p.client, &rb, 1, &read_op), KEST_SOCK_ECONNRESET);
  EXPECT_FALSE(Wait(0).has_value());
}

// ---- send-all ----

constexpr size_t kBigTotal = 16 << 20;
// More than IOV_MAX, so the layer must send in chunks.
constexpr size_t kBigBuffers = 3000;

// Computes each byte from its offset alone, so a reader can check data without the source. The
// product repeats every 256 bytes; the shift adds one more for each 2048-byte block, which exposes
// blocks that were lost or swapped. Offsets 0 and 256 both give 0, while offset 2048 gives 0 + 1 =
// 1.
uint8_t PatternAt(size_t offset) {
  return static_cast<uint8_t>((offset * 131 + (offset >> 11)) & 0xff);
}

// The buffers point into *data, so the vector must stay alive and must not be resized while they
// are in use.
std::vector<kest_sock_buf> SplitIntoBuffers(std::vector<uint8_t> *data) {
  data->resize(kBigTotal);
  for (size_t i = 0; i < kBigTotal; i++) (*data)[i] = PatternAt(i);
  std::vector<kest_sock_buf> bufs;
  size_t off = 0;
  for (size_t i = 0; i < kBigBuffers; i++) {
    // Spreads the remainder over the first buffers. 16777216 / 3000 is 5592 with 1216 left over,
    // so 1216 buffers hold 5593 bytes and the other 1784 hold 5592, which adds up to the total.
    // The odd lengths keep buffer boundaries away from round offsets.
    const size_t len = kBigTotal / kBigBuffers + (i < kBigTotal % kBigBuffers ? 1 : 0);
    bufs.push_back(kest_sock_buf{data->data() + off, len});
    off += len;
  }
  EXPECT_EQ(off, kBigTotal);
  return bufs;
}

TEST_F(SockPortTest, SendAllToLateReaderCompletesOnceIntact) {
  Pair p = MakePair();
  int key;
  Associated(p.client, &key);
  EXPECT_EQ(kest_sock_set_nonblocking(p.server, 0), 0);
  std::vector<uint8_t> data;
  std::vector<kest_sock_buf> bufs = SplitIntoBuffers(&data);

  std::atomic<size_t> received{0};
  std::atomic<size_t> mismatches{0};
  std::thread reader([&] {
    // The delay lets the send fill the socket buffers and stall, so the rest has to be sent later,
    // as the reader makes room.
    std::this_thread::sleep_for(milliseconds(200));
    std::vector<uint8_t> chunk(1 << 16);
    size_t total = 0;
    while (total < kBigTotal) {
      kest_sock_buf b{chunk.data(), chunk.size()};
      size_t got = 0;
      // Blocking; the main thread closes the socket if the packet never comes.
      if (kest_sock_recv(p.server, &b, 1, &got) != 0 || got == 0) break;
      for (size_t i = 0; i < got; i++) {
        if (chunk[i] != PatternAt(total + i)) mismatches++;
      }
      total += got;
    }
    received = total;
  });

  kest_sock_op op;
  kest_sock_op_reset(&op);
  ASSERT_EQ(kest_sock_start_send(p.client, bufs.data(), bufs.size(), &op), 0);
  // The descriptor array is copied by the start: scribbling on it changes nothing.
  for (kest_sock_buf &b : bufs) b = kest_sock_buf{nullptr, 0};
  auto pk = Wait(30000);
  // Closing the server handle ends the reader's blocking receive. The join must come before the
  // ASSERT, which may return from the test: destroying a thread that is still joinable terminates
  // the process.
  if (!pk.has_value()) kest_sock_close(p.server);
  reader.join();
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(pk->key, &key);
  EXPECT_EQ(pk->op, &op);
  EXPECT_EQ(pk->bytes, kBigTotal);
  size_t n = 0;
  EXPECT_EQ(kest_sock_op_result(&op, &n), 0);
  EXPECT_EQ(n, kBigTotal);
  EXPECT_EQ(received.load(), kBigTotal);
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_FALSE(Wait(50).has_value());
}

TEST_F(SockPortTest, SynchronousSendToFullSocketIsPartialThenWouldBlock) {
  Pair p = MakePair();
  const int small = 64 * 1024;
  EXPECT_EQ(kest_sock_setopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  EXPECT_EQ(kest_sock_setopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::vector<uint8_t> data;
  std::vector<kest_sock_buf> bufs = SplitIntoBuffers(&data);
  size_t sent = 0;
  ASSERT_EQ(kest_sock_send(p.client, bufs.data(), bufs.size(), &sent), 0);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, kBigTotal);
  size_t again = 1;
  // Offers the data from the beginning again, because only the refusal matters: the socket is
  // full, so nothing may be accepted and the count must be 0.
  EXPECT_EQ(kest_sock_send(p.client, bufs.data(), bufs.size(), &again), KEST_SOCK_EWOULDBLOCK);
  EXPECT_EQ(again, 0u);
  // What was reported as sent arrives, in order, across the buffer boundaries.
  const std::string head = RecvExactly(p.server, sent);
  ASSERT_EQ(head.size(), sent);
  for (size_t i = 0; i < sent; i++) {
    ASSERT_EQ(static_cast<uint8_t>(head[i]), PatternAt(i)) << "at " << i;
  }
}

// ---- posts and waits ----

TEST_F(SockPortTest, PostedPacketsComeBackVerbatimInOrder) {
  int keys[10];
  kest_sock_op ops[2];
  for (int i = 0; i < 10; i++) {
    // The same op posted many times is still one packet per post.
    ASSERT_EQ(kest_port_post(port_, &keys[i], &ops[i % 2], static_cast<size_t>(i) * 1000 + 7), 0);
  }
  for (int i = 0; i < 10; i++) {
    auto pk = Wait(0);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(pk->key, &keys[i]);
    EXPECT_EQ(pk->op, &ops[i % 2]);
    EXPECT_EQ(pk->bytes, static_cast<size_t>(i) * 1000 + 7);
  }
  EXPECT_FALSE(Wait(0).has_value());
  // A post with a null op is delivered too: the layer never reads it.
  ASSERT_EQ(kest_port_post(port_, &keys[0], nullptr, 0), 0);
  auto pk = Wait(0);
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(pk->op, nullptr);
}

TEST_F(SockPortTest, ManyPostersAndWaitersEachPacketExactlyOnce) {
  constexpr int kPosters = 4;
  constexpr int kWaiters = 2;
  constexpr size_t kPerPoster = 25000;
  // Only the addresses matter. A waiter recovers the poster's number by subtracting the start of
  // the array from the key, and the byte count carries the sequence number, so each packet names
  // its origin without any shared record.
  int poster_keys[kPosters];
  int stop_key;
  // One list per waiter, so recording needs no lock; the lists are read only after the waiters
  // have been joined.
  std::vector<std::vector<std::pair<int, size_t>>> got(kWaiters);
  std::mutex mu;
  std::condition_variable cv;
  int waiters_done = 0;
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; w++) {
    waiters.emplace_back([&, w] {
      for (;;) {
        kest_port_packet pk;
        if (kest_port_wait(port_, -1, &pk) != 1) break;
        if (pk.key == &stop_key) break;
        got[w].emplace_back(static_cast<int>(static_cast<int *>(pk.key) - poster_keys), pk.bytes);
      }
      std::lock_guard<std::mutex> guard(mu);
      waiters_done++;
      cv.notify_all();
    });
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; t++) {
    posters.emplace_back([&, t] {
      for (size_t i = 0; i < kPerPoster; i++) kest_port_post(port_, &poster_keys[t], nullptr, i);
    });
  }
  for (auto &t : posters) t.join();
  // Posted after all posters have finished, so the stop packets queue behind every data packet. A
  // waiter leaves after taking one, so one is needed for each waiter; fewer would leave a thread
  // blocked without limit.
  for (int w = 0; w < kWaiters; w++) kest_port_post(port_, &stop_key, nullptr, 0);
  bool finished;
  {
    std::unique_lock<std::mutex> lock(mu);
    finished =
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiters_done == kWaiters; });
  }
  if (!finished) {
    // A lost wake-up: free the waiters so that the test can fail instead of hanging.
    for (int w = 0; w < kWaiters; w++) kest_port_post(port_, &stop_key, nullptr, 0);
  }
  for (auto &t : waiters) t.join();
  ASSERT_TRUE(finished) << "waiters stayed blocked";

  // One counter for each of the 4 × 25000 packets. Each must end at exactly 1, so a lost packet
  // and a duplicate cannot cancel each other out as they could in the total.
  std::vector<std::vector<int>> count(kPosters, std::vector<int>(kPerPoster, 0));
  size_t total = 0;
  for (int w = 0; w < kWaiters; w++) {
    std::vector<int64_t> last(kPosters, -1);
    for (auto [poster, seq] : got[w]) {
      ASSERT_LT(seq, kPerPoster);
      count[poster][seq]++;
      // Each waiter sees a part of one FIFO: a poster's packets stay in order.
      EXPECT_GT(static_cast<int64_t>(seq), last[poster]);
      last[poster] = static_cast<int64_t>(seq);
      total++;
    }
  }
  EXPECT_EQ(total, kPosters * kPerPoster);
  for (int t = 0; t < kPosters; t++) {
    for (size_t i = 0; i < kPerPoster; i++) ASSERT_EQ(count[t][i], 1) << t << "/" << i;
  }
  EXPECT_FALSE(Wait(0).has_value()) << "packets left over";
}

TEST_F(SockPortTest, BlockedWaiterWakesPromptly) {
  // A thread blocked without limit must wake for a post, for a completion made by another
  // thread, and for readiness of a pending operation.
  Pair p = MakePair();
  int key;
  Associated(p.client, &key);
  char buf[16];
  kest_sock_buf b{buf, sizeof buf};
  kest_sock_op op;
  const std::string one = "x";
  struct Case {
    const char *name;
    // Runs on the main thread before the waiter starts, and wake runs once the waiter is blocked.
    // The two readiness cases differ only in which side the receive is on: started after the data
    // arrived, or pending before it is sent.
    std::function<void()> before_block;
    std::function<void()> wake;
  };
  const Case cases[] = {
      {"post", [] {}, [&] { kest_port_post(port_, &key, &op, 0); }},
      {"completion in another thread",
       [&] {
         SendAll(p.server, one);
         // Waits until the byte has arrived, so that the receive started by wake finishes inside
         // the start call and its packet comes from the main thread.
         pollfd pf{FdOf(p.client), POLLIN, 0};
         EXPECT_EQ(poll(&pf, 1, kSoonMs), 1);
       },
       [&] {
         kest_sock_op_reset(&op);
         EXPECT_EQ(kest_sock_start_recv(p.client, &b, 1, &op), 0);
       }},
      {"readiness",
       [&] {
         kest_sock_op_reset(&op);
         EXPECT_EQ(kest_sock_start_recv(p.client, &b, 1, &op), 0);
       },
       [&] { SendAll(p.server, one); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.before_block();
    std::atomic<bool> woke{false};
    // Not atomic, but written before the waiter ends and read only after the join.
    Clock::time_point woke_at;
    std::thread waiter([&] {
      kest_port_packet pk;
      EXPECT_EQ(kest_port_wait(port_, -1, &pk), 1);
      EXPECT_EQ(pk.op, &op);
      woke_at = Clock::now();
      woke = true;
    });
    // Gives the waiter time to block inside the port; without the pause the packet could be queued
    // before it waits, and no wake-up would be tested.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(woke.load());
    const auto sent_at = Clock::now();
    c.wake();
    const auto deadline = Clock::now() + milliseconds(kSoonMs);
    while (!woke.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    // Rescues a stuck waiter so that the join returns. The waiter then sets woke as well, so the
    // latency check is what fails the test: at least 5000 ms against the limit of 300.
    if (!woke.load()) kest_port_post(port_, &key, &op, 0);
    waiter.join();
    ASSERT_TRUE(woke.load());
    // A lost wake-up shows as a second or more; loose enough for ThreadSanitizer under load.
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(woke_at - sent_at).count(), 300);
  }
}

TEST_F(SockPortTest, WaitTimeouts) {
  auto start = Clock::now();
  EXPECT_FALSE(Wait(0).has_value());
  EXPECT_LT(ElapsedMs(start), 1000);
  start = Clock::now();
  EXPECT_FALSE(Wait(50).has_value());
  const int64_t took = ElapsedMs(start);
  // The lower bound is strict, since a wait must not give up early; the upper bound only leaves
  // room for a loaded machine.
  EXPECT_GE(took, 50);
  EXPECT_LT(took, 1000);
}

// ---- stale handles ----

TEST_F(SockPortTest, StaleHandleWithReusedDescriptorFailsEverywhere) {
  Address addr, other;
  kest_sock l = Listen(&addr);
  int old_key, new_key;
  kest_sock old_sock = Associated(Create(), &old_key);
  const int old_fd = FdOf(old_sock);
  ASSERT_GE(old_fd, 0);
  ASSERT_EQ(kest_sock_close(old_sock), 0);

  // The new connection takes the descriptor number (and the table slot) the old handle had.
  kest_sock fresh = Create();
  // POSIX hands out the lowest free descriptor number, so the next socket gets the one just
  // released, provided nothing else opens a descriptor in between. If the numbers differed, the
  // calls below could fail merely because the descriptor was closed.
  ASSERT_EQ(FdOf(fresh), old_fd) << "descriptor not reused: the test proves nothing";
  ASSERT_EQ(kest_sock_connect(fresh, addr.get(), addr.len), 0);
  int err;
  kest_sock peer = kest_sock_accept(l, &err);
  socks_.push_back(peer);
  ASSERT_EQ(kest_sock_set_nonblocking(fresh, 1), 0);
  Associated(fresh, &new_key);

  char buf[8] = "stale";
  kest_sock_buf b{buf, sizeof buf};
  kest_sock_op op;
  size_t n;
  sockaddr_storage ss;
  size_t ss_len = sizeof ss;
  const int one = 1;
  struct Call {
    const char *name;
    std::function<int()> call;
  };
  const Call calls[] = {
      {"recv", [&] { return kest_sock_recv(old_sock, &b, 1, &n); }},
      {"send", [&] { return kest_sock_send(old_sock, &b, 1, &n); }},
      {"start_recv",
       [&] {
         kest_sock_op_reset(&op);
         return kest_sock_start_recv(old_sock, &b, 1, &op);
       }},
      {"start_send",
       [&] {
         kest_sock_op_reset(&op);
         return kest_sock_start_send(old_sock, &b, 1, &op);
       }},
      {"start_accept",
       [&] {
         kest_sock_op_reset(&op);
         // The premade socket is a good one, so the error can come only from the stale listener.
         // The next entry turns this round: a good listener and a stale socket to accept into.
         return kest_sock_start_accept(old_sock, Create(), &op);
       }},
      {"start_accept into",
       [&] {
         kest_sock_op_reset(&op);
         return kest_sock_start_accept(Associated(Listen(&other), &old_key), old_sock, &op);
       }},
      {"start_connect",
       [&] {
         kest_sock_op_reset(&op);
         return kest_sock_start_connect(old_sock, addr.get(), addr.len, &op);
       }},
      {"connect", [&] { return kest_sock_connect(old_sock, addr.get(), addr.len); }},
      {"associate", [&] { return kest_port_associate(port_, old_sock, &old_key); }},
      {"setopt",
       [&] { return kest_sock_setopt(old_sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one); }},
      {"set_nonblocking", [&] { return kest_sock_set_nonblocking(old_sock, 0); }},
      {"bind", [&] { return kest_sock_bind(old_sock, addr.get(), addr.len); }},
      {"listen", [&] { return kest_sock_listen(old_sock, 1); }},
      {"local_address",
       [&] {
         return kest_sock_local_address(old_sock, reinterpret_cast<sockaddr *>(&ss), &ss_len);
       }},
      {"peer_address",
       [&] {
         return kest_sock_peer_address(old_sock, reinterpret_cast<sockaddr *>(&ss), &ss_len);
       }},
      {"disconnect", [&] { return kest_sock_disconnect(old_sock); }},
      {"close", [&] { return kest_sock_close(old_sock); }},
      {"dup_fd", [&] { return kest_sock_dup_fd(old_sock) == -1 ? KEST_SOCK_ENOTSOCK : 0; }},
      {"accept",
       [&] {
         kest_sock_accept(old_sock, &err);
         return err;
       }},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), KEST_SOCK_ENOTSOCK);
  }
  EXPECT_FALSE(Wait(0).has_value());

  // The new socket is untouched: still open, still associated, and it carries data.
  ASSERT_EQ(FdOf(fresh), old_fd);
  // Several of the calls above would have closed, reconfigured or rebound this socket had they
  // acted on the descriptor number. The receive that follows then shows that its association with
  // new_key survived too.
  EXPECT_NE(fcntl(old_fd, F_GETFD), -1);
  SendAll(peer, "fresh");
  char in[8];
  kest_sock_buf ib{in, sizeof in};
  kest_sock_op_reset(&op);
  ASSERT_EQ(kest_sock_start_recv(fresh, &ib, 1, &op), 0);
  auto pk = Wait(kSoonMs);
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(pk->key, &new_key);
  EXPECT_EQ(pk->bytes, 5u);
  EXPECT_EQ(std::string(in, 5), "fresh");
}

// ---- connect outcomes ----

TEST_F(SockPortTest, RefusedConnectArrivesAsPacket) {
  // A bound port with no listener refuses; keeping it bound keeps anyone else off it.
  kest_sock holder = Create();
  Address bound = Loopback4(0);
  ASSERT_EQ(kest_sock_bind(holder, bound.get(), bound.len), 0);
  // Replaces port 0 by the number the system chose, which the mapped target below needs.
  ASSERT_EQ(kest_sock_local_address(holder, bound.get(), &bound.len), 0);
  // As the TCP client does it: a dual-stack socket bound to [::]:0, an IPv4-mapped target.
  int key;
  kest_sock c = Create(AF_INET6);
  const int zero = 0;
  ASSERT_EQ(kest_sock_set_nonblocking(c, 1), 0);
  ASSERT_EQ(kest_sock_setopt(c, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero), 0);
  Address any = Any6(0);
  ASSERT_EQ(kest_sock_bind(c, any.get(), any.len), 0);
  Associated(c, &key);
  Address target = Mapped6(bound);
  kest_sock_op op;
  kest_sock_op_reset(&op);
  // The start succeeds although the connection will be refused: the outcome belongs to the packet,
  // as ECONNREFUSED with 0 bytes.
  ASSERT_EQ(kest_sock_start_connect(c, target.get(), target.len, &op), 0);
  ExpectOnePacket(&key, &op, ECONNREFUSED, 0);
}

// ---- accept installs the connection ----

TEST_F(SockPortTest, AcceptInstallsConnectionInPremadeSocket) {
  Address addr;
  int key, conn_key;
  kest_sock l = Associated(Listen(&addr, SOMAXCONN, AF_INET6), &key);
  ASSERT_EQ(kest_sock_set_nonblocking(l, 1), 0);
  kest_sock premade = Create(AF_INET6);
  kest_sock_op op;
  kest_sock_op_reset(&op);
  ASSERT_EQ(kest_sock_start_accept(l, premade, &op), 0);
  ASSERT_FALSE(Wait(20).has_value()) << "not pending";

  // An IPv4 client reaches the dual-stack listener.
  kest_sock client = Create(AF_INET);
  ASSERT_EQ(kest_sock_connect(client, addr.get(), addr.len), 0);
  ExpectOnePacket(&key, &op, 0, 0);
  // Called only after the accept's packet has arrived, and before the addresses of the new
  // connection are read.
  EXPECT_EQ(kest_sock_accept_finish(l, premade), 0);

  Address peer, client_local;
  ASSERT_EQ(kest_sock_peer_address(premade, peer.get(), &peer.len), 0);
  ASSERT_EQ(kest_sock_local_address(client, client_local.get(), &client_local.len), 0);
  // The dual-stack side sees the IPv4 client in mapped form, so the client's own local address is
  // converted before the comparison. Mapped6 zeroes the remaining fields, which lets memcmp cover
  // the whole structure, family and port included.
  Address expected = Mapped6(client_local);
  ASSERT_EQ(peer.len, expected.len);
  EXPECT_EQ(memcmp(peer.get(), expected.get(), peer.len), 0);

  const int fd = FdOf(premade);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // The premade socket was not switched to non-blocking by the test, only the listener was, so the
  // flag must come from the accept.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  // It takes the listener's (non-blocking) mode.
  char in[8];
  kest_sock_buf ib{in, sizeof in};
  size_t got;
  EXPECT_EQ(kest_sock_recv(premade, &ib, 1, &got), KEST_SOCK_EWOULDBLOCK);

  // It carries data both ways once associated.
  Associated(premade, &conn_key);
  kest_sock_op_reset(&op);
  ASSERT_EQ(kest_sock_start_recv(premade, &ib, 1, &op), 0);
  SendAll(client, "ping");
  ExpectOnePacket(&conn_key, &op, 0, 4);
  EXPECT_EQ(std::string(in, 4), "ping");
  SendAll(premade, "pong");
  EXPECT_EQ(RecvExactly(client, 4), "pong");
}

// ---- blocking mode, ports, destroy ----

TEST_F(SockPortTest, BlockingModeAsTheEndpointPairUsesIt) {
  // MakePair connects and accepts in blocking mode.
  Pair p = MakePair();
  // The dual-stack option does not exist on an IPv4 socket: preparing one reports failure.
  const int zero = 0;
  EXPECT_NE(kest_sock_setopt(p.client, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero), 0);

  // A blocking receive waits for data sent later by another thread.
  ASSERT_EQ(kest_sock_set_nonblocking(p.server, 0), 0);
  std::thread sender([&] {
    // The delay makes it likely that the main thread is already blocked in its receive when the
    // data is sent.
    std::this_thread::sleep_for(milliseconds(50));
    SendAll(p.client, "late");
  });
  char in[8];
  kest_sock_buf ib{in, sizeof in};
  size_t got = 0;
  EXPECT_EQ(kest_sock_recv(p.server, &ib, 1, &got), 0);
  sender.join();
  // A stream receive may return fewer than the four bytes sent, so the text is compared with a
  // prefix of the same length.
  EXPECT_EQ(std::string(in, got), std::string("late").substr(0, got));

  // Closing a listener ends a blocking accept in another thread.
  Address addr;
  kest_sock l = Listen(&addr);
  std::atomic<int> accept_err{-1};
  std::thread acceptor([&] {
    int err = 0;
    EXPECT_EQ(kest_sock_accept(l, &err), KEST_SOCK_INVALID);
    accept_err = err;
  });
  // Lets the acceptor enter the blocking accept first, since the point is that the close wakes it.
  // The accept then reports the dead handle, just as a call made after the close would.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(kest_sock_close(l), 0);
  acceptor.join();
  EXPECT_EQ(accept_err.load(), KEST_SOCK_ENOTSOCK);
}

TEST_F(SockPortTest, ListenerRebindsItsPortWhileOldConnectionsSitInTimeWait) {
  Address addr;
  kest_sock l = Listen(&addr);
  kest_sock c = Create();
  ASSERT_EQ(kest_sock_connect(c, addr.get(), addr.len), 0);
  int err;
  kest_sock s = kest_sock_accept(l, &err);
  ASSERT_NE(s, KEST_SOCK_INVALID);
  // The server side closes first, so its end of the connection enters TIME_WAIT.
  ASSERT_EQ(kest_sock_close(s), 0);
  // Leaves time for the server's end-of-stream to reach the client before the client closes too;
  // otherwise both ends could close at once, and it would be less clear which of them keeps the
  // TIME_WAIT state.
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(kest_sock_close(c), 0);
  ASSERT_EQ(kest_sock_close(l), 0);

  kest_sock again = Create();
  // By default Linux refuses this bind while a connection on the port sits in TIME_WAIT, so
  // success depends on the layer enabling address reuse. The rival bind below shows that this does
  // not extend to a port with a live listener.
  EXPECT_EQ(kest_sock_bind(again, addr.get(), addr.len), 0);
  EXPECT_EQ(kest_sock_listen(again, SOMAXCONN), 0);
  // Two live listeners still cannot share the port.
  kest_sock rival = Create();
  EXPECT_EQ(kest_sock_bind(rival, addr.get(), addr.len), EADDRINUSE);
}

TEST_F(SockPortTest, DestroyedPortDetachesItsSockets) {
  int err;
  kest_port *other = kest_port_create(&err);
  ASSERT_NE(other, nullptr);
  Pair p = MakePair();
  int key;
  ASSERT_EQ(kest_port_associate(other, p.client, &key), 0);
  char in[8];
  kest_sock_buf ib{in, sizeof in};
  kest_sock_op op;
  kest_sock_op_reset(&op);
  // Leaves a receive pending on the port that is about to be destroyed, so the data sent
  // afterwards finds a socket whose port is gone.
  ASSERT_EQ(kest_sock_start_recv(p.client, &ib, 1, &op), 0);
  ASSERT_EQ(kest_port_destroy(other), 0);

  // Data arriving later reaches no freed port; operations without a port fail at the start.
  SendAll(p.server, "late");
  EXPECT_FALSE(Wait(50).has_value());
  kest_sock_op_reset(&op);
  // This start fails and must leave the data alone: the four bytes of "late" are still in the
  // socket and are delivered by the last receive, through the port joined below.
  EXPECT_NE(kest_sock_start_recv(p.client, &ib, 1, &op), 0);
  // The socket can join another port.
  ASSERT_EQ(kest_port_associate(port_, p.client, &key), 0);
  EXPECT_NE(kest_port_associate(port_, p.client, &key), 0) << "associated twice";
  kest_sock_op_reset(&op);
  ASSERT_EQ(kest_sock_start_recv(p.client, &ib, 1, &op), 0);
  ExpectOnePacket(&key, &op, 0, 4);
}

// ---- descriptor hygiene ----

TEST_F(SockPortTest, DescriptorsAreCloseOnExecAndReturnToBaseline) {
  // The fixture's port exists already; measure around a port of this test's own.
  kest_port *saved = port_;
  const std::set<int> baseline = OpenFds();
  int err;
  // Takes the place of the fixture's port so that Associated and Wait work on this one. The
  // baseline was taken just before, so it includes the fixture's descriptors but none made from
  // here on.
  port_ = kest_port_create(&err);
  ASSERT_NE(port_, nullptr);
  Address addr;
  int lkey, ckey, skey;
  kest_sock l = Associated(Listen(&addr), &lkey);
  char in[4];
  char out[1] = {'z'};
  for (int i = 0; i < 1000; i++) {
    kest_sock c = Create();
    kest_sock s = Create();
    Associated(c, &ckey);
    kest_sock_op accept_op, connect_op, read_op, write_op;
    kest_sock_op_reset(&accept_op);
    kest_sock_op_reset(&connect_op);
    ASSERT_EQ(kest_sock_start_accept(l, s, &accept_op), 0);
    ASSERT_EQ(kest_sock_start_connect(c, addr.get(), addr.len, &connect_op), 0);
    // The accept and the connect may complete in either order, so the loop checks only that both
    // succeed. The same holds for the read and the write further down, which each move exactly one
    // byte.
    for (int k = 0; k < 2; k++) {
      auto pk = Wait(kSoonMs);
      ASSERT_TRUE(pk.has_value());
      ASSERT_EQ(kest_sock_op_result(pk->op, nullptr), 0);
    }
    Associated(s, &skey);
    kest_sock_buf ib{in, sizeof in}, ob{out, sizeof out};
    kest_sock_op_reset(&read_op);
    kest_sock_op_reset(&write_op);
    ASSERT_EQ(kest_sock_start_recv(s, &ib, 1, &read_op), 0);
    ASSERT_EQ(kest_sock_start_send(c, &ob, 1, &write_op), 0);
    for (int k = 0; k < 2; k++) {
      auto pk = Wait(kSoonMs);
      ASSERT_TRUE(pk.has_value());
      size_t n;
      ASSERT_EQ(kest_sock_op_result(pk->op, &n), 0);
      ASSERT_EQ(n, 1u);
    }
    if (i == 0) {
      // Every descriptor the layer made, the port's included, is close-on-exec.
      const int dup = kest_sock_dup_fd(l);
      ASSERT_GE(dup, 0);
      for (int fd : OpenFds()) {
        if (baseline.count(fd) == 0) {
          EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        }
      }
      close(dup);
    }
    ASSERT_EQ(kest_sock_close(c), 0);
    ASSERT_EQ(kest_sock_close(s), 0);
    // Drops the two handles Create added in this round, both already closed. They are the last two
    // entries because nothing else is recorded inside the loop.
    socks_.resize(socks_.size() - 2);
  }
  ASSERT_EQ(kest_sock_close(l), 0);
  EXPECT_FALSE(Wait(0).has_value());
  ASSERT_EQ(kest_port_destroy(port_), 0);
  // Restored before the comparison and for TearDown, which drains and destroys whatever port_
  // points to.
  port_ = saved;
  EXPECT_EQ(OpenFds(), baseline);
}

// ---- error texts ----

std::string Owned(char *text) {
  // Takes ownership of text: the content is copied before the original is freed. A null pointer
  // becomes "(null)", so a missing text fails the comparison instead of reaching the string
  // constructor, where it is not allowed.
  std::string s = text == nullptr ? "(null)" : text;
  zup_free(text);
  return s;
}

// The texts the I/O manager puts into its log lines for socket and resolution errors.
TEST(SockPortTextTest, ErrorTextsOfSocketAndResolutionFailures) {
  struct Case {
    int code;
    const char *text;
  };
  const Case socket_errors[] = {
      {KEST_SOCK_EWOULDBLOCK, "Resource temporarily unavailable"},
      {KEST_SOCK_ECONNRESET, "Connection reset by peer"},
      {KEST_SOCK_EABORTED, "Operation canceled"},
      {KEST_SOCK_ENOTSOCK, "Socket operation on non-socket"},
      {ECONNREFUSED, "Connection refused"},
  };
  for (const Case &c : socket_errors) {
    EXPECT_EQ(Owned(zup_format_message(c.code)), c.text) << c.code;
  }
  // Resolution codes are not platform error codes; a system failure is told by errno.
  EXPECT_EQ(Owned(kest_sock_resolve_error_text(EAI_NONAME)), gai_strerror(EAI_NONAME));
  EXPECT_EQ(Owned(kest_sock_resolve_error_text(EAI_SERVICE)), gai_strerror(EAI_SERVICE));
  // For EAI_SYSTEM the resolver code says only that errno holds the cause. It is set directly
  // before the call, since anything in between could overwrite it; EMFILE must then read "Too many
  // open files".
  errno = EMFILE;
  EXPECT_EQ(Owned(kest_sock_resolve_error_text(EAI_SYSTEM)), "Too many open files");
}

}  // namespace
