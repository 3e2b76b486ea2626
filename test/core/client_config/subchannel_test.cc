// Subchannels over a fake connector, clock and retry timer: connecting on the first
// watch, the exact backoff sequence, and what a failed connection leaves behind.
#include "src/core/client_config/subchannel.h"

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/client_config/fake_connector.h"
#include "test/core/util/log_capture.h"

namespace kest_test {
namespace {

class SubchannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    FakeTime::Install();
    connector_ = FakeConnector::Create();
  }
  void TearDown() override {
    Flush();
    // Retry timers still armed hold weak references: release them as shutdown would.
    while (!FakeTime::Timers().empty()) {
      FakeTime::FireRetry(&exec_ctx_, false);
      Flush();
    }
    EXPECT_EQ(1, connector_->refs) << "connector references out of balance";
    delete connector_;
    FakeTime::Uninstall();
    kest_shutdown();
  }
  void Flush() { kest_exec_ctx_flush(&exec_ctx_); }
  // Starts a watch from state; returns the notified record (owned by the test).
  Notified *Watch(kest_subchannel *c, kest_connectivity_state *state) {
    notified_.push_back(std::make_unique<Notified>());
    kest_subchannel_notify_on_state_change(&exec_ctx_, c, nullptr, state,
                                           &notified_.back()->closure);
    return notified_.back().get();
  }

  kest_exec_ctx exec_ctx_ = KEST_EXEC_CTX_INIT;
  FakeConnector *connector_ = nullptr;
  std::vector<std::unique_ptr<Notified>> notified_;
};

TEST_F(SubchannelTest, OnlyTheFirstWatchConnects) {
  kest_subchannel *c = MakeSubchannel(connector_, 1);
  Flush();
  EXPECT_EQ(0u, connector_->attempts.size()) << "nobody watched, nothing connects";
  kest_connectivity_state s1 = KEST_CHANNEL_IDLE, s2 = KEST_CHANNEL_IDLE;
  Notified *n1 = Watch(c, &s1);
  Notified *n2 = Watch(c, &s2);
  Flush();
  EXPECT_EQ(1u, connector_->attempts.size());
  EXPECT_EQ(KEST_CHANNEL_CONNECTING, kest_subchannel_check_connectivity(c));
  EXPECT_EQ(1, n1->count);
  EXPECT_EQ(KEST_CHANNEL_CONNECTING, s1);
  EXPECT_EQ(1, n2->count);
  connector_->Fail(&exec_ctx_);
  kest_subchannel_unref(&exec_ctx_, c);
}

// The whole sequence from a known seed (the fake clock's milliseconds at creation):
// 1 s without jitter, then x1.6 truncated to whole ms, capped at 120 s, jitter from the
// record's generator; every connect deadline is at least 20 s away.
TEST_F(SubchannelTest, BackoffFollowsTheSequenceExactly) {
  FakeTime::Millis() = 1000000;  // the seed
  kest_subchannel *c = MakeSubchannel(connector_, 1);
  kest_connectivity_state state = KEST_CHANNEL_IDLE;
  Watch(c, &state);
  Flush();
  ASSERT_EQ(1u, connector_->attempts.size());
  int64_t started = FakeTime::Millis();
  EXPECT_EQ(started + 20000, FakeTime::ToMillis(connector_->Last().in.deadline));
  connector_->Fail(&exec_ctx_);
  Flush();
  EXPECT_EQ(KEST_CHANNEL_TRANSIENT_FAILURE, kest_subchannel_check_connectivity(c));
  ASSERT_EQ(1u, FakeTime::Timers().size());
  EXPECT_EQ(started + 1000, FakeTime::ToMillis(FakeTime::Timers()[0].deadline));

  struct Step {
    int64_t delta;
    int64_t jitter;
  };
  const Step steps[] = {
      {1600, -109},    {2560, 419},     {4096, -3},       {6553, 1121},     {10484, 202},
      {16774, -866},   {26838, -1953},  {42940, -7106},   {68704, -12128},  {109926, 805},
      {120000, 22666}, {120000, 22412}, {120000, -21456}, {120000, -16066},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.delta);
    FakeTime::FireRetry(&exec_ctx_);
    Flush();
    int64_t now = FakeTime::Millis();
    ASSERT_EQ(KEST_CHANNEL_CONNECTING, kest_subchannel_check_connectivity(c));
    int64_t next_attempt = now + step.delta + step.jitter;
    EXPECT_EQ(std::max(next_attempt + step.delta, now + 20000),
              FakeTime::ToMillis(connector_->Last().in.deadline));
    // An attempt that takes long is retried as soon as it fails.
    FakeTime::Millis() += 7;
    connector_->Fail(&exec_ctx_);
    Flush();
    ASSERT_EQ(1u, FakeTime::Timers().size());
    EXPECT_EQ(next_attempt, FakeTime::ToMillis(FakeTime::Timers()[0].deadline));
  }
  kest_subchannel_unref(&exec_ctx_, c);
}

TEST_F(SubchannelTest, FixedBackoffSetsTheLaterGaps) {
  kest_arg args[] = {
      {KEST_ARG_INTEGER, const_cast<char *>(KEST_ARG_FIXED_RECONNECT_BACKOFF), {}},
      {KEST_ARG_INTEGER, const_cast<char *>(KEST_ARG_FIXED_RECONNECT_BACKOFF), {}},
  };
  args[0].value.integer = 500;
  args[1].value.integer = 9999;  // only the first entry counts
  kest_channel_args list = {2, args};
  kest_subchannel *c = MakeSubchannel(connector_, 1, &list);
  kest_connectivity_state state = KEST_CHANNEL_IDLE;
  Watch(c, &state);
  Flush();
  int64_t started = FakeTime::Millis();
  connector_->Fail(&exec_ctx_);
  Flush();
  EXPECT_EQ(started + 1000, FakeTime::ToMillis(FakeTime::Timers()[0].deadline));
  for (int i = 0; i < 4; i++) {
    FakeTime::FireRetry(&exec_ctx_);
    Flush();
    int64_t now = FakeTime::Millis();
    connector_->Fail(&exec_ctx_);
    Flush();
    EXPECT_EQ(now + 500, FakeTime::ToMillis(FakeTime::Timers()[0].deadline));
  }
  kest_subchannel_unref(&exec_ctx_, c);
}

TEST_F(SubchannelTest, NonIntegerFixedBackoffIsLoggedOnceAndIgnored) {
  kest_arg arg = {KEST_ARG_STRING, const_cast<char *>(KEST_ARG_FIXED_RECONNECT_BACKOFF), {}};
  arg.value.string = const_cast<char *>("100");
  kest_channel_args list = {1, &arg};
  ScopedLogCapture log;
  kest_subchannel *c = MakeSubchannel(connector_, 1, &list);
  EXPECT_EQ(1u, log.count(ZUP_LOG_SEVERITY_ERROR, KEST_ARG_FIXED_RECONNECT_BACKOFF));
  kest_connectivity_state state = KEST_CHANNEL_IDLE;
  Watch(c, &state);
  Flush();
  connector_->Fail(&exec_ctx_);
  Flush();
  FakeTime::FireRetry(&exec_ctx_);
  Flush();
  int64_t now = FakeTime::Millis();
  connector_->Fail(&exec_ctx_);
  Flush();
  int64_t gap = FakeTime::ToMillis(FakeTime::Timers()[0].deadline) - now;
  EXPECT_GE(gap, 1600 - 320);  // exponential, with jitter
  EXPECT_LE(gap, 1600 + 320);
  EXPECT_EQ(1u, log.count(ZUP_LOG_SEVERITY_ERROR, KEST_ARG_FIXED_RECONNECT_BACKOFF));
  kest_subchannel_unref(&exec_ctx_, c);
}

TEST_F(SubchannelTest, NullStateCancelsOnlyThatClosuresWatches) {
  kest_subchannel *c = MakeSubchannel(connector_, 1);
  kest_connectivity_state start = KEST_CHANNEL_IDLE;
  Watch(c, &start);
  Flush();
  ASSERT_EQ(KEST_CHANNEL_CONNECTING, kest_subchannel_check_connectivity(c));
  kest_connectivity_state s1 = KEST_CHANNEL_CONNECTING, s2 = KEST_CHANNEL_CONNECTING;
  kest_connectivity_state s3 = KEST_CHANNEL_CONNECTING;
  Notified *kept = Watch(c, &s1);
  Notified *cancelled = Watch(c, &s2);
  kest_subchannel_notify_on_state_change(&exec_ctx_, c, nullptr, &s3, &cancelled->closure);
  kest_subchannel_notify_on_state_change(&exec_ctx_, c, nullptr, nullptr, &cancelled->closure);
  Flush();
  EXPECT_EQ(2, cancelled->count) << "both watches of that closure";
  EXPECT_FALSE(cancelled->success);
  EXPECT_EQ(0, kept->count);
  connector_->Fail(&exec_ctx_);
  Flush();
  EXPECT_EQ(1, kept->count);
  EXPECT_TRUE(kept->success);
  EXPECT_EQ(KEST_CHANNEL_TRANSIENT_FAILURE, s1);
  EXPECT_EQ(2, cancelled->count);
  kest_subchannel_unref(&exec_ctx_, c);
}

// A connection that fails makes the subchannel FATAL_FAILURE for good: it is never
// rebuilt, and the transport goes once the last holder lets go.
TEST_F(SubchannelTest, FailedConnectionIsFinal) {
  kest_subchannel *c = MakeSubchannel(connector_, 1);
  kest_connectivity_state state = KEST_CHANNEL_IDLE;
  Watch(c, &state);
  Flush();
  FakeTransport *t = connector_->Succeed(&exec_ctx_);
  Flush();
  ASSERT_EQ(KEST_CHANNEL_READY, kest_subchannel_check_connectivity(c));
  kest_connected_subchannel *con = kest_subchannel_get_connected_subchannel(c);
  ASSERT_NE(nullptr, con);
  t->SetState(&exec_ctx_, KEST_CHANNEL_TRANSIENT_FAILURE);
  Flush();
  EXPECT_EQ(KEST_CHANNEL_FATAL_FAILURE, kest_subchannel_check_connectivity(c));
  state = KEST_CHANNEL_FATAL_FAILURE;
  Notified *n = Watch(c, &state);
  Flush();
  EXPECT_EQ(0, n->count);
  EXPECT_EQ(1u, connector_->attempts.size()) << "no reconnect";
  EXPECT_EQ(0, connector_->transports_destroyed);
  kest_subchannel_unref(&exec_ctx_, c);
  Flush();
  EXPECT_EQ(1, connector_->transports_destroyed);
  // The last owner's release ends the watch that could never fire.
  EXPECT_EQ(1, n->count);
  EXPECT_FALSE(n->success);
}

// Dropping the last owner while an attempt runs shuts the connector down; a transport
// that still arrives is torn down at once and nothing is freed twice.
TEST_F(SubchannelTest, DisconnectDuringAttempt) {
  for (bool succeed : {false, true}) {
    SCOPED_TRACE(succeed);
    kest_subchannel *c = MakeSubchannel(connector_, 1);
    kest_connectivity_state state = KEST_CHANNEL_IDLE;
    Watch(c, &state);
    Flush();
    int shutdowns = connector_->shutdowns;
    kest_subchannel_unref(&exec_ctx_, c);
    Flush();
    EXPECT_EQ(shutdowns + 1, connector_->shutdowns);
    int destroyed = connector_->transports_destroyed;
    if (succeed) {
      connector_->Succeed(&exec_ctx_);
    } else {
      connector_->Fail(&exec_ctx_);
    }
    Flush();
    EXPECT_EQ(destroyed + (succeed ? 1 : 0), connector_->transports_destroyed);
    EXPECT_TRUE(FakeTime::Timers().empty()) << "no retry after disconnection";
  }
}

void StrongRefAfterLastStrong() {
  kest_init();
  FakeConnector *connector = FakeConnector::Create();
  kest_subchannel *c = MakeSubchannel(connector, 1);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_subchannel_weak_ref(c);
  kest_subchannel_unref(&exec_ctx, c);
  kest_subchannel_ref(c);
}

TEST(SubchannelRefsDeathTest, StrongRefWithoutStrongIsRefused) {
  EXPECT_DEATH(StrongRefAfterLastStrong(), "STRONG_REF_MASK");
}

}  // namespace
}  // namespace kest_test
