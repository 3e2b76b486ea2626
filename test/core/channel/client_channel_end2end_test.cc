// test-labels: threaded
// test-timeout: 180
// Insecure channels end to end against nghttpd and kest_h2_echo serve.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/channel/client_channel_fixture.h"
#include "test/core/util/log_capture.h"

namespace kest_test {
namespace {

class End2endTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_init(); }
  void TearDown() override {
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    {
      kest_completion_queue *cq = kest_completion_queue_create(nullptr);
      kest_completion_queue_next(cq, InMillis(300), nullptr);
      kest_completion_queue_shutdown(cq);
      kest_completion_queue_next(cq, InMillis(300), nullptr);
      kest_completion_queue_destroy(cq);
    }
    kest_shutdown();
    EXPECT_LT(MillisSince(start), 2000) << "kest_shutdown took too long";
  }
};

std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

enum class PeerKind { kNghttpd, kEcho };

class PeerEnd2endTest : public End2endTest, public ::testing::WithParamInterface<PeerKind> {
 protected:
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
  for (size_t size : {size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string payload = Payload(size);
    CallResult r = UnaryCall(channel, payload);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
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
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  struct Call {
    kest_call *call;
    kest_byte_buffer *request;
    UnaryReceive recv;
    std::string payload;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; i++) {
    auto c = std::make_unique<Call>();
    c->payload = "call " + std::to_string(i) + Payload(100 + i);
    c->call = kest_channel_create_call(channel, nullptr, 0, cq,
                                       "/kest.test/Echo", nullptr, InMillis(20000), nullptr);
    c->request = BufferOf(c->payload);
    kest_op ops[6];
    memset(ops, 0, sizeof(ops));
    ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
    ops[1].op = KEST_OP_SEND_MESSAGE;
    ops[1].data.send_message = c->request;
    ops[2].op = KEST_OP_SEND_CLOSE_FROM_CLIENT;
    c->recv.FillOps(&ops[3]);
    ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(c->call, ops, 6, c.get(), nullptr));
    calls.push_back(std::move(c));
  }
  int done = 0;
  while (done < kCalls) {
    kest_event ev = kest_completion_queue_next(cq, InMillis(20000), nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
    Call *c = static_cast<Call *>(ev.tag);
    CallResult r;
    c->recv.Into(&r);
    EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
    EXPECT_TRUE(r.response == c->payload);
    done++;
  }
  for (auto &c : calls) {
    kest_call_destroy(c->call);
    kest_byte_buffer_destroy(c->request);
  }
  calls.clear();
  kest_channel_destroy(channel);
  kest_completion_queue_shutdown(cq);
  while (kest_completion_queue_next(cq, InMillis(5000), nullptr).type != KEST_QUEUE_SHUTDOWN) {
  }
  kest_completion_queue_destroy(cq);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerEnd2endTest,
                         ::testing::Values(PeerKind::kNghttpd, PeerKind::kEcho),
                         [](const ::testing::TestParamInfo<PeerKind> &info) {
                           return info.param == PeerKind::kNghttpd ? "nghttpd" : "echo";
                         });

}  // namespace
}  // namespace kest_test
