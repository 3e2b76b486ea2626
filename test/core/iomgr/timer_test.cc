/*
 * Drives the timers by hand on the real monotonic clock: arm() starts one, kest_timer_check finds
 * those that are due, and on_timer writes each closure run into log_. Closures reach the log when
 * ctx_ is flushed, so a test that checks or cancels timers flushes before it reads log_. Shutdown
 * is the exception and runs them itself. The fixture starts and stops the iomgr around each test.
 */
#include "src/core/iomgr/timer.h"

#include <vector>

#include <gtest/gtest.h>
#include <kest/support/time.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/iomgr.h"

namespace {

// Entry points start the clocks first; these tests call below them.
const bool g_clock_started = (zup_time_init(), true);

zup_timespec now_mono() { return zup_now(ZUP_CLOCK_MONOTONIC); }

// The offset is a timespan, so the sum stays on the clock of from.
zup_timespec in_millis(zup_timespec from, long ms) {
  return zup_time_add(from, zup_time_from_millis(ms, ZUP_TIMESPAN));
}

// One run of a closure. The time is taken inside the closure, so comparing it with the deadline
// shows whether the timer came early.
struct Fired {
  int id;
  bool success;
  zup_timespec at;
};

// The timer together with what its closure needs. It is the closure's argument and lives on the
// test's stack, so its timer has to fire or be cancelled before the test returns.
struct Probe {
  kest_timer timer;
  int id = 0;
  std::vector<Fired> *log = nullptr;
};

void on_timer(kest_exec_ctx *, void *arg, bool success) {
  Probe *p = static_cast<Probe *>(arg);
  p->log->push_back(Fired{p->id, success, now_mono()});
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_iomgr_init(); }
  void TearDown() override { kest_iomgr_shutdown(); }

  // The id and log are set before the timer starts, because on_timer reads both. The caller passes
  // now, so several timers can be armed against one start time.
  void arm(Probe *p, int id, zup_timespec deadline, zup_timespec now) {
    p->id = id;
    p->log = &log_;
    kest_timer_init(&ctx_, &p->timer, deadline, on_timer, p, now);
  }

  // Checks the timers as a poller would until want closures ran or the time is up.
  void run_until(size_t want, long give_up_ms = 5000) {
    // The limit makes a lost timer fail the caller's size check instead of hanging the test.
    // Asking for more closures than can come, as in run_until(4, 100), waits the whole 100 ms and
    // so shows that nothing extra runs.
    const zup_timespec give_up = in_millis(now_mono(), give_up_ms);
    while (log_.size() < want && zup_time_cmp(now_mono(), give_up) < 0) {
      kest_timer_check(&ctx_, now_mono(), nullptr);
      kest_exec_ctx_flush(&ctx_);
      zup_sleep_until(in_millis(now_mono(), 1));
    }
  }

  kest_exec_ctx ctx_ = KEST_EXEC_CTX_INIT;
  std::vector<Fired> log_;
};

TEST_F(TimerTest, FireInDeadlineOrderEachOnceWithSuccess) {
  Probe p[3];
  const zup_timespec start = now_mono();
  zup_timespec deadlines[3] = {in_millis(start, 30), in_millis(start, 10), in_millis(start, 20)};
  for (int i = 0; i < 3; i++) arm(&p[i], i, deadlines[i], start);
  kest_exec_ctx_flush(&ctx_);
  EXPECT_TRUE(log_.empty()) << "arming runs nothing";
  run_until(3);
  ASSERT_EQ(log_.size(), 3u);
  // Deadlines of 30, 10 and 20 ms give the ids 1, 2, 0.
  const int order[3] = {1, 2, 0};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(log_[i].id, order[i]);
    EXPECT_TRUE(log_[i].success);
    EXPECT_GE(zup_time_cmp(log_[i].at, deadlines[log_[i].id]), 0) << "fired early";
  }
  run_until(4, 100);  // nothing more comes
  EXPECT_EQ(log_.size(), 3u);
}

TEST_F(TimerTest, CancelRunsTheClosureOnceWithFailure) {
  Probe pending, fired;
  const zup_timespec start = now_mono();
  arm(&pending, 1, in_millis(start, 60000), start);
  // The deadline equals now, so this timer is due at the first check, while the other has a minute
  // left.
  arm(&fired, 2, start, start);
  run_until(1);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].id, 2);

  kest_timer_cancel(&ctx_, &fired.timer);  // already fired: nothing
  kest_timer_cancel(&ctx_, &pending.timer);
  // Cancelling twice must not queue the closure again: the log grows to two entries, not three.
  kest_timer_cancel(&ctx_, &pending.timer);
  kest_exec_ctx_flush(&ctx_);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1].id, 1);
  EXPECT_FALSE(log_[1].success);
}

TEST_F(TimerTest, OverflowTimerStillFiresOnTime) {
  // Right after init every shard's horizon is the init time, so this timer waits on the
  // overflow list until a pass refills the heap.
  Probe p;
  const zup_timespec start = now_mono();
  const zup_timespec deadline = in_millis(start, 50);
  arm(&p, 1, deadline, start);
  EXPECT_EQ(p.timer.heap_position, KEST_TIMER_NOT_IN_HEAP);
  run_until(1);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].success);
  EXPECT_GE(zup_time_cmp(log_[0].at, deadline), 0);
  // The 500 ms leave room for a busy machine but still catch a timer left waiting on the overflow
  // list.
  EXPECT_LT(zup_time_cmp(log_[0].at, in_millis(deadline, 500)), 0) << "fired far too late";
}

TEST_F(TimerTest, CheckAtInfiniteFutureFiresFiniteTimersWithFailure) {
  Probe near_timer, far_timer, never;
  const zup_timespec start = now_mono();
  arm(&near_timer, 1, in_millis(start, 100), start);
  arm(&far_timer, 2, in_millis(start, 3600 * 1000), start);
  arm(&never, 3, zup_inf_future(ZUP_CLOCK_MONOTONIC), start);
  // The two finite timers count as fired, even the one an hour away. Their closures get false
  // because the check was made at the infinite future and not at a real time.
  EXPECT_EQ(kest_timer_check(&ctx_, zup_inf_future(ZUP_CLOCK_MONOTONIC), nullptr), 2);
  kest_exec_ctx_flush(&ctx_);
  ASSERT_EQ(log_.size(), 2u);
  for (const Fired &f : log_) EXPECT_FALSE(f.success);
  // A timer at the infinite future never becomes due; only cancelling runs it.
  kest_timer_cancel(&ctx_, &never.timer);
  kest_exec_ctx_flush(&ctx_);
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[2].id, 3);
}

TEST_F(TimerTest, CheckLowersNextToTheEarliestDeadline) {
  const zup_timespec start = now_mono();
  kest_timer_check(&ctx_, start, nullptr);  // refills every shard's horizon
  Probe p;
  const zup_timespec deadline = in_millis(start, 200);
  arm(&p, 1, deadline, start);
  // The check only ever lowers next: from the infinite future it comes down to the deadline at 200
  // ms, while the 100 ms passed in further down is already earlier and stays.
  zup_timespec next = zup_inf_future(ZUP_CLOCK_MONOTONIC);
  EXPECT_EQ(kest_timer_check(&ctx_, start, &next), 0);
  EXPECT_EQ(zup_time_cmp(next, deadline), 0);
  zup_timespec earlier = in_millis(start, 100);
  next = earlier;
  kest_timer_check(&ctx_, start, &next);
  EXPECT_EQ(zup_time_cmp(next, earlier), 0);
  kest_timer_cancel(&ctx_, &p.timer);
  kest_exec_ctx_flush(&ctx_);
}

TEST_F(TimerTest, ANewEarliestTimerKicksThePollerOnce) {
  const zup_timespec start = now_mono();
  kest_timer_check(&ctx_, start, nullptr);  // every shard's earliest is now its horizon
  // Kicks are compared with this base, as some may already be pending. The timer at 300 ms adds
  // one, 400 ms none, and 200 ms a second.
  const int64_t kicks = kest_iocp_pending_kicks_for_testing();
  Probe first, later, earliest;
  arm(&first, 1, in_millis(start, 300), start);
  EXPECT_EQ(kest_iocp_pending_kicks_for_testing(), kicks + 1);
  arm(&later, 2, in_millis(start, 400), start);
  EXPECT_EQ(kest_iocp_pending_kicks_for_testing(), kicks + 1) << "not earlier than the first";
  arm(&earliest, 3, in_millis(start, 200), start);
  EXPECT_EQ(kest_iocp_pending_kicks_for_testing(), kicks + 2);
  for (Probe *p : {&first, &later, &earliest}) kest_timer_cancel(&ctx_, &p->timer);
  kest_exec_ctx_flush(&ctx_);
  EXPECT_EQ(log_.size(), 3u);
}

TEST_F(TimerTest, ShutdownFiresPendingTimersWithFailure) {
  Probe p;
  const zup_timespec start = now_mono();
  arm(&p, 1, in_millis(start, 60000), start);
  // No flush of ctx_ follows: the closure must have run by the time shutdown returns.
  kest_iomgr_shutdown();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_FALSE(log_[0].success);
  kest_iomgr_init();  // for TearDown
}

TEST_F(TimerTest, DeathOnAForeignClock) {
  Probe p;
  p.log = &log_;
  const zup_timespec now = now_mono();
  // The statement runs in a child process, so no timer stays armed here and nothing needs
  // cancelling.
  EXPECT_DEATH(kest_timer_init(&ctx_, &p.timer, zup_now(ZUP_CLOCK_REALTIME), on_timer, &p, now),
               "deadline.clock_type == g_clock_type");
}

}  // namespace
