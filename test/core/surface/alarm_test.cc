// test-labels: threaded
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/surface/cq_test_fixture.h"

namespace {

using kest_test::AbsoluteDeadlineCases;
using kest_test::CqTest;
using kest_test::DeadlineCase;
using kest_test::ExpectEvent;
using kest_test::MillisFromNow;
using kest_test::MillisSince;
using kest_test::Next;
using kest_test::NextNow;
using kest_test::Tag;

TEST_F(CqTest, AlarmFiresAtItsDeadlineOnAnyClock) {
  const std::vector<DeadlineCase> cases = AbsoluteDeadlineCases();
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  for (const DeadlineCase &c : cases) {
    SCOPED_TRACE(c.name);
    const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    kest_alarm *alarm = kest_alarm_create(cc, c.deadline(), Tag(1));
    if (c.wait_ms == 0) {
      // Due already: the one poll of a wait whose own deadline has passed runs it.
      ExpectEvent(NextNow(cc), Tag(1), 1);
    } else {
      EXPECT_EQ(KEST_QUEUE_TIMEOUT, NextNow(cc).type);
      ExpectEvent(Next(cc, MillisFromNow(5000)), Tag(1), 1);
      // 1 ms for the conversion between clocks.
      EXPECT_GE(MillisSince(start), c.wait_ms - 1);
    }
    // Fired: cancelling or destroying it delivers nothing more.
    kest_alarm_cancel(alarm);
    kest_alarm_destroy(alarm);
    EXPECT_EQ(KEST_QUEUE_TIMEOUT, NextNow(cc).type);
  }
  ShutdownEmptyAndDestroy(cc);
}

TEST_F(CqTest, CancelledAlarmDeliversFailureOnce) {
  const zup_timespec deadlines[] = {MillisFromNow(60000), zup_inf_future(ZUP_CLOCK_REALTIME)};
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  for (const zup_timespec &deadline : deadlines) {
    kest_alarm *alarm = kest_alarm_create(cc, deadline, Tag(2));
    kest_alarm_cancel(alarm);
    // Queued before cancel returned.
    ExpectEvent(kest_completion_queue_pluck(cc, Tag(2), zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr),
                Tag(2), 0);
    kest_alarm_cancel(alarm);
    kest_alarm_destroy(alarm);
    EXPECT_EQ(KEST_QUEUE_TIMEOUT, NextNow(cc).type);
  }
  ShutdownEmptyAndDestroy(cc);
}

// The event's record lies in the alarm, so the alarm outlives its destroy until the
// event is taken out (a sanitizer run sees any use after release).
TEST_F(CqTest, AlarmDestroyedWithItsEventQueued) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  kest_alarm *pending = kest_alarm_create(cc, MillisFromNow(60000), Tag(1));
  kest_alarm *fired = kest_alarm_create(cc, zup_inf_past(ZUP_CLOCK_MONOTONIC), Tag(2));
  EXPECT_EQ(KEST_QUEUE_TIMEOUT,
            kest_completion_queue_pluck(cc, Tag(3), zup_inf_past(ZUP_CLOCK_MONOTONIC),
                                        nullptr)
                .type);  // runs the due timer
  kest_alarm_destroy(pending);
  kest_alarm_destroy(fired);
  ExpectEvent(NextNow(cc), Tag(2), 1);
  ExpectEvent(NextNow(cc), Tag(1), 0);
  ShutdownEmptyAndDestroy(cc);
}

TEST_F(CqTest, PendingAlarmKeepsTheQueueDraining) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  kest_alarm *alarm = kest_alarm_create(cc, MillisFromNow(50), Tag(1));
  kest_completion_queue_shutdown(cc);
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, NextNow(cc).type);
  ExpectEvent(Next(cc, MillisFromNow(5000)), Tag(1), 1);
  EXPECT_EQ(KEST_QUEUE_SHUTDOWN, NextNow(cc).type);
  kest_alarm_destroy(alarm);
  kest_completion_queue_destroy(cc);
}

TEST_F(CqTest, CancelFromAnotherThreadEndsAWaitWithoutDeadline) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  kest_alarm *alarm = kest_alarm_create(cc, zup_inf_future(ZUP_CLOCK_MONOTONIC), Tag(4));
  std::thread canceller([alarm] {
    zup_sleep_until(MillisFromNow(50));
    kest_alarm_cancel(alarm);
  });
  ExpectEvent(Next(cc, zup_inf_future(ZUP_CLOCK_MONOTONIC)), Tag(4), 0);
  canceller.join();
  kest_alarm_destroy(alarm);
  ShutdownEmptyAndDestroy(cc);
}

// Another thread may run the timer the moment it is armed, so the event must be
// announced before that: delivered first, it would find no announcement to match and
// count the open queue as drained.
TEST_F(CqTest, AlarmsDueAtOnceWhileAnotherThreadPolls) {
  constexpr int kAlarms = 20000;
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::thread poller([&] {
    while (!stop) {
      if (Next(cc, MillisFromNow(1)).type == KEST_OP_COMPLETE) taken++;
    }
  });
  for (int i = 0; i < kAlarms; i++) {
    kest_alarm_destroy(kest_alarm_create(cc, zup_inf_past(ZUP_CLOCK_MONOTONIC), Tag(i + 1)));
  }
  stop = true;
  poller.join();
  for (int i = 0; i < kAlarms && NextNow(cc).type == KEST_OP_COMPLETE; i++) taken++;
  EXPECT_EQ(kAlarms, taken.load());
  ShutdownEmptyAndDestroy(cc);
}

}  // namespace
