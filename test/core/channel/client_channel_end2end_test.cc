// test-labels: threaded
// test-timeout: 180
// Insecure channels end to end against nghttpd and kest_h2_echo serve.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/channel/client_channel_fixture.h"
#include "test/core/util/log_capture.h"

namespace kest_test {
namespace {

// Runs calls, pings and watches over insecure channels and checks what the application gets back:
// bytes, statuses and the number of events. Each test makes its own channel, and its own queue
// where UnaryCall does not supply one. All of them must be destroyed before TearDown, which gives
// kest_shutdown two seconds.
class End2endTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_init(); }
  void TearDown() override {
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    kest_shutdown();
    EXPECT_LT(MillisSince(start), 2000) << "kest_shutdown took too long";
  }
};

// The alphabet repeated to n bytes, so lost or shifted data shows in a comparison: index 25 is 'z'
// and index 26 is 'a' again.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

enum class PeerKind { kNghttpd, kEcho };

// Runs each TEST_P once per kind of server, so the same expectations hold against two separate
// HTTP/2 implementations.
class PeerEnd2endTest : public End2endTest, public ::testing::WithParamInterface<PeerKind> {
 protected:
  // Gives null when the server did not start, after Peer has already recorded a failure; the tests
  // stop on it.
  std::unique_ptr<Peer> StartPeer() {
    return GetParam() == PeerKind::kNghttpd ? Peer::Nghttpd() : Peer::EchoServe();
  }
};

TEST_P(PeerEnd2endTest, UnaryCallsEchoTheirBytes) {
  auto peer = StartPeer();
  ASSERT_NE(nullptr, peer);
  std::string target = "127.0.0.1:" + std::to_string(peer->port());
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
  ASSERT_NE(nullptr, channel);
  // 100 bytes fit in one small frame, while 1 << 20 is 1048576 bytes, far above HTTP/2's initial
  // flow-control window of 65535, so the larger call passes only if window updates work in both
  // directions.
  for (size_t size : {size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string payload = Payload(size);
    CallResult r = UnaryCall(channel, payload);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
    // Compares inside EXPECT_TRUE, so that a mismatch prints the size and not a megabyte of text.
    EXPECT_TRUE(r.response == payload) << "response of " << r.response.size() << " bytes";
  }
  kest_channel_destroy(channel);
}

TEST_P(PeerEnd2endTest, HundredConcurrentCallsOnOneChannel) {
  auto peer = StartPeer();
  ASSERT_NE(nullptr, peer);
  std::string target = "127.0.0.1:" + std::to_string(peer->port());
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
  ASSERT_NE(nullptr, channel);
  constexpr int kCalls = 100;
  std::vector<std::string> payloads;
  for (int i = 0; i < kCalls; i++) {
    // Both the number and the length differ from call to call, so an answer given to the wrong
    // call cannot pass: call 7 sends "call 7" and 107 letters.
    payloads.push_back("call " + std::to_string(i) + Payload(100 + i));
  }
  std::vector<CallResult> results = ConcurrentUnaryCalls(channel, payloads);
  for (int i = 0; i < kCalls; i++) {
    ASSERT_TRUE(results[i].completed) << i;
    EXPECT_EQ(KEST_STATUS_OK, results[i].status) << results[i].details;
    EXPECT_TRUE(results[i].response == payloads[i]) << i;
  }
  kest_channel_destroy(channel);
}

TEST_P(PeerEnd2endTest, StatusBatchBeforeSendBatch) {
  auto peer = StartPeer();
  ASSERT_NE(nullptr, peer);
  std::string target = "127.0.0.1:" + std::to_string(peer->port());
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq, "/kest.test/Echo", nullptr,
                                             InMillis(10000), nullptr);
  UnaryReceive recv;
  kest_op recv_ops[3];
  recv.FillOps(recv_ops);
  // Only the addresses serve, as two distinct tags; the values are never read.
  int recv_tag = 0, send_tag = 0;
  ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(call, recv_ops, 3, &recv_tag, nullptr));
  // The receive batch waits for the pick that the send batch makes.
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, kest_completion_queue_next(cq, InMillis(100), nullptr).type);
  kest_byte_buffer *request = BufferOf("late send");
  kest_op send_ops[3];
  memset(send_ops, 0, sizeof(send_ops));
  send_ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
  send_ops[1].op = KEST_OP_SEND_MESSAGE;
  send_ops[1].data.send_message = request;
  send_ops[2].op = KEST_OP_SEND_CLOSE_FROM_CLIENT;
  ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(call, send_ops, 3, &send_tag, nullptr));
  std::set<void *> seen;
  // The two batches may complete in either order. Collecting the tags in a set shows that each
  // came once, since the same tag twice would leave a size of 1.
  for (int i = 0; i < 2; i++) {
    kest_event ev = kest_completion_queue_next(cq, InMillis(10000), nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_TRUE(ev.success);
    seen.insert(ev.tag);
  }
  EXPECT_EQ(2u, seen.size());
  CallResult r;
  // The receive storage may be read only now, after the event of its batch.
  recv.Into(&r);
  EXPECT_EQ(KEST_STATUS_OK, r.status);
  EXPECT_EQ("late send", r.response);
  kest_call_destroy(call);
  // The request is held until its send batch has completed.
  kest_byte_buffer_destroy(request);
  kest_channel_destroy(channel);
  DrainAndDestroy(cq);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerEnd2endTest,
                         ::testing::Values(PeerKind::kNghttpd, PeerKind::kEcho),
                         [](const ::testing::TestParamInfo<PeerKind> &info) {
                           // The name becomes the last part of the test's full name, which can be
                           // used in a filter. GoogleTest wants it unique and made of letters,
                           // digits and underscores.
                           return info.param == PeerKind::kNghttpd ? "nghttpd" : "echo";
                         });

}  // namespace
}  // namespace kest_test

namespace kest_test {
namespace {

// Every accepted spelling of a target reaches the server.
TEST_F(End2endTest, TargetsOfEveryScheme) {
  auto peer = Peer::Nghttpd();
  ASSERT_NE(nullptr, peer);
  std::string port = std::to_string(peer->port());
  // A fresh channel per spelling makes each one go through parsing, resolution and connecting
  // again. SCOPED_TRACE names the target that failed.
  for (const std::string &target : {"127.0.0.1:" + port, "localhost:" + port,
                                    "dns:///localhost:" + port, "ipv4:127.0.0.1:" + port}) {
    SCOPED_TRACE(target);
    kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
    ASSERT_NE(nullptr, channel);
    CallResult r = UnaryCall(channel, "hello");
    EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
    EXPECT_EQ("hello", r.response);
    kest_channel_destroy(channel);
  }
}

TEST_F(End2endTest, Ipv6Target) {
  if (!HaveIpv6()) GTEST_SKIP() << "no IPv6 loopback";
  // Port 0 lets Peer choose a free one; the colon in the address makes it probe over IPv6.
  auto peer = Peer::Nghttpd("", 0, "::1");
  ASSERT_NE(nullptr, peer);
  std::string target = "ipv6:[::1]:" + std::to_string(peer->port());
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
  ASSERT_NE(nullptr, channel);
  CallResult r = UnaryCall(channel, "over six");
  EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
  EXPECT_EQ("over six", r.response);
  kest_channel_destroy(channel);
}

TEST_F(End2endTest, RefusedTargetsGiveNull) {
  struct Case {
    const char *target;
    const char *error;
  };
  const Case cases[] = {
      {"dns://server/name", "authority based dns uri's not supported"},
      {"ipv4:127.0.0.1:70000", "invalid ipv4 port: '70000'"},
      {"ipv4:127.0.0.1", "no port given for ipv4 scheme"},
      {"ipv6:[::1]:x", "invalid ipv6 port: 'x'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    // A new capture for each case, so that an earlier case's error does not add to this count.
    ScopedLogCapture log;
    EXPECT_EQ(nullptr, kest_insecure_channel_create(c.target, nullptr, nullptr));
    // Exactly one matching error: neither silence nor a message repeated at several layers passes.
    // The port 70000, for example, is above 65535 and has to be quoted back.
    EXPECT_EQ(1u, log.count(ZUP_LOG_SEVERITY_ERROR, c.error));
  }
}

// A name that does not resolve leaves the channel in TRANSIENT_FAILURE; a call on it
// ends by its deadline.
TEST_F(End2endTest, UnresolvableNameFailsCallsByTheirDeadline) {
  kest_channel *channel =
      kest_insecure_channel_create("dns:///nonexistent.invalid:1", nullptr, nullptr);
  ASSERT_NE(nullptr, channel);
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  // The 1 asks the channel to connect, which starts the resolution; the checks in the loop pass 0
  // and only read the state.
  kest_connectivity_state state = kest_channel_check_connectivity_state(channel, 1);
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  while (state != KEST_CHANNEL_TRANSIENT_FAILURE && MillisSince(start) < 30000) {
    // Each watch gives its event within about a second even without a change, so the loop gets to
    // check its 30 s limit.
    kest_channel_watch_connectivity_state(channel, state, InMillis(1000), cq, nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, kest_completion_queue_next(cq, InMillis(5000), nullptr).type);
    state = kest_channel_check_connectivity_state(channel, 0);
  }
  EXPECT_EQ(KEST_CHANNEL_TRANSIENT_FAILURE, state);
  start = zup_now(ZUP_CLOCK_MONOTONIC);
  CallResult r = UnaryCall(channel, "x", 500);
  ASSERT_TRUE(r.completed);
  // Either status is right, depending on whether the failure or the 500 ms deadline reaches the
  // call first.
  EXPECT_TRUE(r.status == KEST_STATUS_DEADLINE_EXCEEDED || r.status == KEST_STATUS_UNAVAILABLE)
      << r.status;
  EXPECT_LT(MillisSince(start), 5000);
  kest_channel_destroy(channel);
  DrainAndDestroy(cq);
}

// One event per ping and per watch: ping 1 when READY and 0 without a policy; watch 1
// on a change and 0 at its deadline.
TEST_F(End2endTest, PingAndWatchGiveOneEventEach) {
  auto peer = Peer::Nghttpd();
  ASSERT_NE(nullptr, peer);
  std::string target = "127.0.0.1:" + std::to_string(peer->port());
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  int tag = 0;
  auto next = [&]() { return kest_completion_queue_next(cq, InMillis(5000), nullptr); };
  // A second event for the same operation would turn up within these 200 ms and make this false.
  auto nothing_more = [&]() {
    return kest_completion_queue_next(cq, InMillis(200), nullptr).type == KEST_QUEUE_TIMEOUT;
  };

  kest_channel_ping(channel, cq, &tag, nullptr);  // no policy yet
  kest_event ev = next();
  EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_EQ(&tag, ev.tag);
  EXPECT_FALSE(ev.success);
  EXPECT_TRUE(nothing_more());

  // The watch is armed before the check that starts connecting. In the other order the channel
  // could have left IDLE already when the watch begins.
  kest_channel_watch_connectivity_state(channel, KEST_CHANNEL_IDLE, InMillis(5000), cq, &tag);
  // Returns the state found, still IDLE, and sets off the change that completes the watch.
  EXPECT_EQ(KEST_CHANNEL_IDLE, kest_channel_check_connectivity_state(channel, 1));
  ev = next();
  EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_TRUE(ev.success);
  EXPECT_TRUE(nothing_more());

  // A finished call proves that a connection exists, so the ping below has a transport to travel
  // on.
  ASSERT_EQ(KEST_STATUS_OK, UnaryCall(channel, "warm up").status);
  ASSERT_EQ(KEST_CHANNEL_READY, kest_channel_check_connectivity_state(channel, 0));
  kest_channel_ping(channel, cq, &tag, nullptr);
  ev = next();
  EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_TRUE(ev.success);
  EXPECT_TRUE(nothing_more());

  // Nothing disturbs the ready channel, so the watch runs into its 200 ms deadline and completes
  // with success false.
  kest_channel_watch_connectivity_state(channel, KEST_CHANNEL_READY, InMillis(200), cq, &tag);
  ev = next();
  EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_FALSE(ev.success);
  EXPECT_TRUE(nothing_more());
  kest_channel_destroy(channel);
  DrainAndDestroy(cq);
}

// A ":status" 404 response is not an RPC: the client cancels the call.
TEST_F(End2endTest, Status404CancelsTheCall) {
  auto peer = Peer::Script("h2_respond_404.py");
  ASSERT_NE(nullptr, peer);
  std::string target = "127.0.0.1:" + std::to_string(peer->port());
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq, "/kest.test/Echo", nullptr,
                                             InMillis(20000), nullptr);
  UnaryReceive recv;
  kest_op ops[3];
  // Fills all three receive ops, of which only 0 and 2 are started: this call sends no message and
  // waits for none.
  recv.FillOps(ops);
  kest_op send;
  memset(&send, 0, sizeof(send));
  send.op = KEST_OP_SEND_INITIAL_METADATA;
  int tags[3];
  // The response headers are looked at as soon as they arrive: in their own batch.
  ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(call, &send, 1, &tags[0], nullptr));
  ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(call, &ops[0], 1, &tags[1], nullptr));
  // The status goes in a batch of its own, so it can complete whatever becomes of the initial
  // metadata.
  ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(call, &ops[2], 1, &tags[2], nullptr));
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(KEST_OP_COMPLETE, kest_completion_queue_next(cq, InMillis(15000), nullptr).type);
  }
  // Well below the call's 20 s deadline, so the 404 must have ended the call and not the deadline.
  EXPECT_LT(MillisSince(start), 10000);
  EXPECT_EQ(KEST_STATUS_CANCELLED, recv.status);
  kest_call_destroy(call);
  DrainAndDestroy(cq);
  // Join waits until the script ends by itself, and its exit code carries the verdict. The channel
  // stays alive until then, so that destroying it cannot be what ended the connection.
  EXPECT_EQ(0, peer->Join()) << "the server saw no RST_STREAM";
  kest_channel_destroy(channel);
}

}  // namespace
}  // namespace kest_test
