// test-labels: threaded
// test-timeout: 240
// Insecure channels connecting, balancing, reconnecting and giving up, against nghttpd
// and raw loopback listeners.
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/client_config/initial_connect_string.h"
#include "test/core/channel/client_channel_fixture.h"

namespace kest_test {
namespace {

// Drives insecure client channels through first connection, balancing, loss of a server, backoff,
// cancellation and destruction. UnaryCall brings a queue of its own, so cq_ carries only the watch
// events and the batches of StartWaitingCall. On its normal path each test destroys its channel
// and its waiting call; TearDown then drains cq_ and shuts the library down. Tests that look at
// connections or raw bytes use a RawListener, those that need answers an nghttpd peer.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    cq_ = kest_completion_queue_create(nullptr);
  }
  void TearDown() override {
    // The queue goes before kest_shutdown, and draining it stays outside the two seconds measured
    // below.
    DrainAndDestroy(cq_);
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    kest_shutdown();
    EXPECT_LT(MillisSince(start), 2000) << "kest_shutdown took too long";
  }
  // A negative backoff, the default, passes no channel args at all; 0 and above go in as the
  // single testing arg.
  kest_channel *Channel(const std::string &target, int fixed_backoff_ms = -1) {
    kest_arg arg = IntArg("kest.testing.fixed_reconnect_backoff", fixed_backoff_ms);
    kest_channel_args args = {1, &arg};
    return kest_insecure_channel_create(target.c_str(), fixed_backoff_ms >= 0 ? &args : nullptr,
                                        nullptr);
  }
  // Waits (at most timeout_ms) until the channel's state satisfies pred.
  template <typename Pred>
  kest_connectivity_state WaitState(kest_channel *channel, Pred pred, int timeout_ms) {
    kest_connectivity_state state = kest_channel_check_connectivity_state(channel, 0);
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    // Each round arms one watch and takes exactly one event, which comes on a state change or
    // after 200 ms, so the loop overruns timeout_ms only slightly. The event's tag is not looked
    // at, so nothing else may be pending on cq_ here. On timeout the last state is returned
    // unsatisfied, and the caller has to check it.
    while (!pred(state) && MillisSince(start) < timeout_ms) {
      kest_channel_watch_connectivity_state(channel, state, InMillis(200), cq_, nullptr);
      EXPECT_EQ(KEST_OP_COMPLETE, kest_completion_queue_next(cq_, InMillis(5000), nullptr).type);
      state = kest_channel_check_connectivity_state(channel, 0);
    }
    return state;
  }
  // A call whose one batch sends its initial metadata and receives everything.
  kest_call *StartWaitingCall(kest_channel *channel, zup_timespec deadline, UnaryReceive *recv) {
    kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq_, "/kest.test/Echo", nullptr,
                                               deadline, nullptr);
    kest_op ops[4];
    memset(ops, 0, sizeof(ops));
    ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
    recv->FillOps(&ops[1]);
    // recv is both the tag and the storage that the batch writes to, so it must outlive the
    // completion event. The four ops are the send at index 0 and the three receives at 1 to 3. The
    // caller destroys the call.
    EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops, 4, recv, nullptr));
    return call;
  }
  kest_completion_queue *cq_ = nullptr;
};

TEST_F(ConnectTest, RoundRobinSplitsCallsEvenly) {
  auto a = Peer::Nghttpd("A");
  auto b = Peer::Nghttpd("B");
  ASSERT_TRUE(a && b);
  std::string target = "ipv4:127.0.0.1:" + std::to_string(a->port()) +
                       ",127.0.0.1:" + std::to_string(b->port()) + "?lb_policy=round_robin";
  kest_channel *channel = Channel(target);
  ASSERT_NE(nullptr, channel);
  // Until both backends are in the rotation.
  std::map<std::string, int> seen;
  // The channel may serve calls from one backend while the other still connects. Counting starts
  // only after each name was seen once, or the split below would be skewed.
  for (int i = 0; i < 50 && seen.size() < 2; i++) {
    CallResult r = UnaryCall(channel, "warm");
    ASSERT_EQ(KEST_STATUS_OK, r.status) << r.details;
    seen[r.Trailer("x-server")]++;
  }
  ASSERT_EQ(2u, seen.size());
  std::map<std::string, int> split;
  for (int i = 0; i < 10; i++) {
    CallResult r = UnaryCall(channel, "call " + std::to_string(i));
    ASSERT_EQ(KEST_STATUS_OK, r.status) << r.details;
    EXPECT_EQ("call " + std::to_string(i), r.response);
    split[r.Trailer("x-server")]++;
  }
  // The calls run one after another, so strict rotation over two backends gives exactly five each,
  // whichever one comes first.
  EXPECT_EQ(5, split["A"]);
  EXPECT_EQ(5, split["B"]);
  kest_channel_destroy(channel);
}

TEST_F(ConnectTest, PickFirstPassesAClosedFirstAddress) {
  auto b = Peer::Nghttpd("B");
  ASSERT_TRUE(b);
  // FreePort has closed its socket, so nothing listens on the first address and every answer must
  // carry B's trailer. The target names no lb_policy: the test depends on the default one.
  std::string target =
      "ipv4:127.0.0.1:" + std::to_string(FreePort()) + ",127.0.0.1:" + std::to_string(b->port());
  kest_channel *channel = Channel(target);
  for (int i = 0; i < 5; i++) {
    CallResult r = UnaryCall(channel, "x");
    EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
    EXPECT_EQ("B", r.Trailer("x-server"));
  }
  kest_channel_destroy(channel);
}

TEST_F(ConnectTest, ChannelRecoversWhenItsServerComesBack) {
  auto peer = Peer::Nghttpd();
  ASSERT_TRUE(peer);
  int port = peer->port();
  kest_channel *channel = Channel("127.0.0.1:" + std::to_string(port), 100);
  ASSERT_EQ(KEST_STATUS_OK, UnaryCall(channel, "before").status);
  ASSERT_EQ(KEST_CHANNEL_READY, kest_channel_check_connectivity_state(channel, 0));
  // The old server has to stop before the new one starts, since both use the same port. Assigning
  // to peer alone would not do: unique_ptr destroys the old Peer only after the new one was made.
  peer->Stop();
  // Without this wait the next call could start while the channel still reports READY for the dead
  // connection.
  kest_connectivity_state state = WaitState(
      channel, [](kest_connectivity_state s) { return s != KEST_CHANNEL_READY; }, 10000);
  EXPECT_NE(KEST_CHANNEL_READY, state);
  peer = Peer::Nghttpd("", port);
  ASSERT_TRUE(peer);
  CallResult r = UnaryCall(channel, "after");
  EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
  EXPECT_EQ("after", r.response);
  kest_channel_destroy(channel);
}

// Against a closed port with fixed backoff 100: the second attempt about 1 s after the
// first, then about every 100 ms. Loose bounds: the exact sequence is the subchannel
// test's.
TEST_F(ConnectTest, RetriesFollowTheBackoff) {
  kest_channel *channel = Channel("ipv4:127.0.0.1:" + std::to_string(FreePort()), 100);
  kest_connectivity_state state = kest_channel_check_connectivity_state(channel, 1);
  std::vector<double> connecting_at;
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  while (MillisSince(start) < 2500) {
    kest_channel_watch_connectivity_state(channel, state, InMillis(3000), cq_, nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, kest_completion_queue_next(cq_, InMillis(5000), nullptr).type);
    kest_connectivity_state now = kest_channel_check_connectivity_state(channel, 0);
    // Only the step into CONNECTING counts as an attempt; a watch that ends with the state
    // unchanged adds nothing.
    if (now == KEST_CHANNEL_CONNECTING && state != KEST_CHANNEL_CONNECTING) {
      connecting_at.push_back(MillisSince(start));
    }
    state = now;
  }
  // Four attempts give the first gap and at least two later ones. Attempts at 0, 1000, 1100 and
  // 1200 ms give first_gap 1000 and later {100, 100}, with a median of 100.
  ASSERT_GE(connecting_at.size(), 4u);
  double first_gap = connecting_at[1] - connecting_at[0];
  EXPECT_GT(first_gap, 700);
  EXPECT_LT(first_gap, 2000);
  std::vector<double> later;
  for (size_t i = 2; i < connecting_at.size(); i++) {
    later.push_back(connecting_at[i] - connecting_at[i - 1]);
  }
  std::sort(later.begin(), later.end());
  // The median lets a single slow retry on a busy machine pass, where a maximum or a mean could
  // fail.
  double median = later[later.size() / 2];
  EXPECT_GT(median, 50);
  EXPECT_LT(median, 500);
  kest_channel_destroy(channel);
}

TEST_F(ConnectTest, CallStartedBeforeTheServerListensSucceeds) {
  int port = FreePort();
  kest_channel *channel = Channel("127.0.0.1:" + std::to_string(port), 100);
  CallResult result;
  std::thread caller([&] { result = UnaryCall(channel, "early", 10000); });
  // Long enough for the first attempts to fail against the closed port, while most of the call's
  // 10 s deadline is still left.
  usleep(1500 * 1000);
  auto peer = Peer::Nghttpd("", port);
  // The join comes before the ASSERT: a failed ASSERT returns at once, and destroying a joinable
  // std::thread ends the process. It also makes result readable here without a race.
  caller.join();
  ASSERT_TRUE(peer);
  EXPECT_EQ(KEST_STATUS_OK, result.status) << result.details;
  EXPECT_EQ("early", result.response);
  kest_channel_destroy(channel);
}

TEST_F(ConnectTest, ConnectsOnlyWhenAsked) {
  RawListener listener;
  kest_channel *channel = Channel("127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(-1, listener.Accept(2000)) << "an unused channel opened a connection";
  // The call returns the state from before its own request to connect, hence IDLE.
  EXPECT_EQ(KEST_CHANNEL_IDLE, kest_channel_check_connectivity_state(channel, 1));
  kest_channel_check_connectivity_state(channel, 1);
  EXPECT_GE(listener.Accept(5000), 0);
  // The listener keeps the accepted socket open, so a second connection could not be a mere
  // reconnect after a close.
  EXPECT_EQ(-1, listener.Accept(1000)) << "a second connection";
  kest_channel_destroy(channel);
}

// Walks the HTTP/2 frames behind the 24-byte client preface. A frame header has 9 bytes: a 3-byte
// big-endian length, the type, flags and a stream id; type 0x1 is HEADERS. An empty SETTINGS frame
// at 24 moves pos to 33. Input that ends within a header ends the walk with false.
bool HasHeadersFrame(const std::string &bytes) {
  const size_t preface = 24;
  size_t pos = preface;
  while (pos + 9 <= bytes.size()) {
    size_t len = (static_cast<uint8_t>(bytes[pos]) << 16) |
                 (static_cast<uint8_t>(bytes[pos + 1]) << 8) | static_cast<uint8_t>(bytes[pos + 2]);
    if (bytes[pos + 3] == 0x1) return true;
    pos += 9 + len;
  }
  return false;
}

// A call cancelled while its pick waits ends CANCELLED, reports its target as peer, and
// never reaches a server that comes up later.
TEST_F(ConnectTest, CancelDuringPendingPick) {
  int port = FreePort();
  std::string target = "127.0.0.1:" + std::to_string(port);
  kest_channel *channel = Channel(target, 100);
  UnaryReceive recv;
  kest_call *call = StartWaitingCall(channel, InMillis(20000), &recv);
  // The timeout shows that the call is still waiting when it is cancelled.
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, kest_completion_queue_next(cq_, InMillis(300), nullptr).type);
  ASSERT_EQ(KEST_CALL_OK, kest_call_cancel(call, nullptr));
  kest_event ev = kest_completion_queue_next(cq_, InMillis(5000), nullptr);
  ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_EQ(KEST_STATUS_CANCELLED, recv.status);
  char *peer = kest_call_get_peer(call);
  EXPECT_STREQ(target.c_str(), peer);
  zup_free(peer);
  kest_call_destroy(call);

  // The subchannel still connects (its policy keeps watching), but no stream comes.
  RawListener listener(port);
  bool accepted = false;
  // cq_ holds no wanted event by now, which matters because AcceptAndRead throws away what it
  // takes from the queue.
  std::string bytes = AcceptAndRead(&listener, cq_, 4096, 1500, &accepted);
  EXPECT_TRUE(accepted);
  EXPECT_GE(bytes.size(), 24u) << "the preface at least";
  EXPECT_FALSE(HasHeadersFrame(bytes)) << "the cancelled call reached the server";
  kest_channel_destroy(channel);
}

// kest_channel_destroy fails a call that waits for the channel's first configuration,
// even one without a deadline.
TEST_F(ConnectTest, DestroyFailsCallsWaitingForAConfiguration) {
  kest_channel *channel = Channel("dns:///nonexistent.invalid:1");
  ASSERT_NE(nullptr, channel);
  UnaryReceive recv;
  kest_call *call = StartWaitingCall(channel, zup_inf_future(ZUP_CLOCK_MONOTONIC), &recv);
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, kest_completion_queue_next(cq_, InMillis(300), nullptr).type);
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_channel_destroy(channel);
  // The call has an infinite deadline, so only the destroy above can end it within these 5 s.
  kest_event ev = kest_completion_queue_next(cq_, InMillis(5000), nullptr);
  ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_LT(MillisSince(start), 2000);
  EXPECT_NE(KEST_STATUS_OK, recv.status);
  kest_call_destroy(call);
}

void ConnectStringXyz(struct sockaddr **, size_t *, zup_slice *initial_connect_string) {
  *initial_connect_string = zup_slice_from_copied_string("XYZ");
}

// The connect string goes out first and the transport's preface after it, intact.
TEST_F(ConnectTest, ConnectStringPrecedesThePreface) {
  RawListener listener;
  kest_test_set_initial_connect_string_function(ConnectStringXyz);
  kest_channel *channel = Channel("127.0.0.1:" + std::to_string(listener.port()));
  kest_channel_check_connectivity_state(channel, 1);
  // 3 bytes and the 24 of the preface make 27. Reading stops at exactly that size, so the frames
  // that follow the preface do not disturb the comparison.
  const std::string expected = std::string("XYZ") + "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string got = AcceptAndRead(&listener, cq_, expected.size(), 5000);
  // Subchannels are made at resolution: the hook stays until the connection came.
  kest_test_set_initial_connect_string_function(kest_set_default_initial_connect_string);
  EXPECT_EQ(expected, got);
  kest_channel_destroy(channel);
}

}  // namespace
}  // namespace kest_test
