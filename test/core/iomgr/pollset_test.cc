// test-labels: threaded
#include "src/core/iomgr/pollset.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/time.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/pollset_set.h"
#include "src/core/iomgr/timer.h"

namespace {

// Entry points start the clocks first; these tests call below them.
const bool g_clock_started = (zup_time_init(), true);

zup_timespec now_mono() { return zup_now(ZUP_CLOCK_MONOTONIC); }

zup_timespec in_millis(zup_timespec from, long ms) {
  return zup_time_add(from, zup_time_from_millis(ms, ZUP_TIMESPAN));
}

void sleep_ms(long ms) { zup_sleep_until(in_millis(now_mono(), ms)); }

// Polls cond under kest_polling_mu every millisecond for at most 5 s.
bool eventually(const std::function<bool()> &cond) {
  const zup_timespec give_up = in_millis(now_mono(), 5000);
  for (;;) {
    zup_mu_lock(&kest_polling_mu);
    const bool ok = cond();
    zup_mu_unlock(&kest_polling_mu);
    if (ok) return true;
    if (zup_time_cmp(now_mono(), give_up) > 0) return false;
    sleep_ms(1);
  }
}

bool has_waiters(kest_pollset *p) {
  return p->root_worker.links[KEST_POLLSET_WORKER_LINK_POLLSET].next != &p->root_worker;
}

// One thread making one pollset work call, as a completion-queue wait would; queued
// stands for a closure its caller had already made ready.
class Worker {
 public:
  Worker(kest_pollset *pollset, long deadline_ms, kest_closure *queued = nullptr) {
    thread_ = std::thread([this, pollset, deadline_ms, queued] {
      kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
      kest_exec_ctx_enqueue(&ctx, queued, true, nullptr);
      zup_mu_lock(&kest_polling_mu);
      const zup_timespec now = now_mono();
      kest_pollset_work(&ctx, pollset, &worker_, now, in_millis(now, deadline_ms));
      kicked_ = worker_.kicked;
      zup_mu_unlock(&kest_polling_mu);
      kest_exec_ctx_finish(&ctx);
      done_ = true;
    });
  }
  ~Worker() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  bool kicked() const { return kicked_; }

 private:
  kest_pollset_worker worker_;
  std::atomic<bool> done_{false};
  std::atomic<bool> kicked_{false};
  std::thread thread_;
};

bool wait_done(const Worker &w) {
  return eventually([&] { return w.done(); });
}

// A fresh I/O manager per test. For about a second after init no timer horizon cuts a
// wait short, so every early return below comes from a kick.
class PollsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_iomgr_init();
    kest_pollset_init(&p_);
    kest_pollset_init(&q_);
  }
  void TearDown() override {
    kest_pollset_destroy(&p_);
    kest_pollset_destroy(&q_);
    kest_iomgr_shutdown();
  }
  void kick(kest_pollset *p, kest_pollset_worker *w) {
    zup_mu_lock(&kest_polling_mu);
    kest_pollset_kick(p, w);
    zup_mu_unlock(&kest_polling_mu);
  }

  kest_pollset p_, q_;
};

TEST(IocpTest, WaitTimeTable) {
  const zup_timespec now = zup_time_from_seconds(100, ZUP_CLOCK_MONOTONIC);
  struct Case {
    zup_timespec deadline;
    int millis;
  } cases[] = {
      {zup_inf_future(ZUP_CLOCK_MONOTONIC), -1},
      {zup_inf_past(ZUP_CLOCK_MONOTONIC), 0},
      {now, 0},
      {zup_time_add(now, zup_time_from_micros(10, ZUP_TIMESPAN)), 0},
      {zup_time_add(now, zup_time_from_micros(11, ZUP_TIMESPAN)), 1},
      {zup_time_add(now, zup_time_from_micros(2500, ZUP_TIMESPAN)), 3},
      {zup_time_add(now, zup_time_from_millis(7, ZUP_TIMESPAN)), 7},
      {zup_timespec{now.tv_sec + (int64_t{1} << 40), 0, ZUP_CLOCK_MONOTONIC}, 2147483647},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kest_iocp_wait_millis(c.deadline, now), c.millis)
        << c.deadline.tv_sec << "s " << c.deadline.tv_nsec << "ns";
  }
}

TEST_F(PollsetTest, KickWakesTheConditionVariableWaiterThenThePort) {
  Worker poller(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));
  Worker waiter(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return has_waiters(&p_); }));

  kick(&p_, nullptr);
  ASSERT_TRUE(wait_done(waiter));
  EXPECT_TRUE(waiter.kicked());
  EXPECT_FALSE(poller.done());

  kick(&p_, nullptr);  // nobody on the condition variables: the port is kicked
  ASSERT_TRUE(wait_done(poller));
  EXPECT_EQ(kest_iocp_pending_kicks_for_testing(), 0);
}

TEST_F(PollsetTest, KickAllWakesWaitersAndThePortPoller) {
  Worker poller(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));
  Worker a(&p_, 10000), b(&p_, 10000);
  ASSERT_TRUE(eventually([&] {
    kest_pollset_worker *first = p_.root_worker.links[KEST_POLLSET_WORKER_LINK_POLLSET].next;
    return first != &p_.root_worker &&
           first->links[KEST_POLLSET_WORKER_LINK_POLLSET].next != &p_.root_worker;
  }));
  kick(&p_, KEST_POLLSET_KICK_ALL);
  ASSERT_TRUE(wait_done(a) && wait_done(b) && wait_done(poller));
  EXPECT_TRUE(a.kicked() && b.kicked());
}

TEST_F(PollsetTest, KickWithNobodyWaitingMakesOnlyTheNextWorkReturnAtOnce) {
  kick(&p_, nullptr);
  EXPECT_EQ(p_.pending_kick, 1);
  {
    Worker first(&p_, 10000);
    ASSERT_TRUE(wait_done(first));
  }
  EXPECT_EQ(p_.pending_kick, 0);
  // The next call polls again, until a kick ends it.
  Worker second(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));
  sleep_ms(50);
  EXPECT_FALSE(second.done());
  kick(&p_, nullptr);
  ASSERT_TRUE(wait_done(second));
}

TEST_F(PollsetTest, AfterAPortWaitOneWaiterIsHandedThePollingOwnPollsetFirst) {
  Worker poller(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));
  Worker other(&q_, 10000);
  ASSERT_TRUE(eventually([&] { return has_waiters(&q_); }));
  Worker own(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return has_waiters(&p_); }));

  kest_kick_poller();
  ASSERT_TRUE(wait_done(poller));
  ASSERT_TRUE(wait_done(own));
  EXPECT_TRUE(own.kicked());
  sleep_ms(50);
  EXPECT_FALSE(other.done()) << "exactly one waiter is handed the polling";

  // With no waiter of its own pollset left, the next poller hands on to the other one.
  Worker next_poller(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));
  kest_kick_poller();
  ASSERT_TRUE(wait_done(next_poller));
  ASSERT_TRUE(wait_done(other));
  EXPECT_TRUE(other.kicked());
}

// Blocks its thread inside the closure until released.
struct Blocker {
  Blocker() {
    zup_event_init(&entered);
    zup_event_init(&release);
    kest_closure_init(&closure, run, this);
  }
  static void run(kest_exec_ctx *, void *arg, bool) {
    Blocker *b = static_cast<Blocker *>(arg);
    zup_event_set(&b->entered, reinterpret_cast<void *>(1));
    zup_event_wait(&b->release, in_millis(now_mono(), 10000));
  }
  kest_closure closure;
  zup_event entered;
  zup_event release;
};

// A worker of the poller's own pollset that is no longer waiting returns without
// polling: the hand-off goes to one that still sleeps, or the port has no poller.
TEST_F(PollsetTest, HandOffSkipsWorkersThatNoLongerWait) {
  // The already kicked worker has left the pollset list but not the global one; the
  // busy one timed out and runs closures its caller queued.
  for (bool running_closures : {false, true}) {
    SCOPED_TRACE(running_closures ? "running closures" : "already kicked");
    Worker poller(&p_, 10000);
    ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));
    Worker sleeper(&q_, 10000);
    ASSERT_TRUE(eventually([&] { return has_waiters(&q_); }));
    Blocker blocker;
    if (running_closures) {
      Worker busy(&p_, 20, &blocker.closure);
      ASSERT_NE(zup_event_wait(&blocker.entered, in_millis(now_mono(), 5000)), nullptr);
      kest_kick_poller();
      ASSERT_TRUE(wait_done(poller));
      zup_event_set(&blocker.release, reinterpret_cast<void *>(1));
    } else {
      Worker kicked(&p_, 10000);
      ASSERT_TRUE(eventually([&] { return has_waiters(&p_); }));
      zup_mu_lock(&kest_polling_mu);
      kest_pollset_kick(&p_, nullptr);
      kest_kick_poller();
      zup_mu_unlock(&kest_polling_mu);
      ASSERT_TRUE(wait_done(kicked));
      ASSERT_TRUE(wait_done(poller));
    }
    ASSERT_TRUE(wait_done(sleeper));
    EXPECT_TRUE(sleeper.kicked());
  }
}

struct ShutdownProbe {
  kest_closure closure;
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> thread{};
};

void on_shutdown(kest_exec_ctx *, void *arg, bool success) {
  ShutdownProbe *p = static_cast<ShutdownProbe *>(arg);
  EXPECT_TRUE(success);
  p->thread = std::this_thread::get_id();
  p->runs++;
}

TEST_F(PollsetTest, ShutdownClosureIsQueuedWhenThePollerReturns) {
  ShutdownProbe probe;
  kest_closure_init(&probe.closure, on_shutdown, &probe);
  Worker poller(&p_, 10000);
  ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));

  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  zup_mu_lock(&kest_polling_mu);
  kest_pollset_shutdown(&ctx, &p_, &probe.closure);
  EXPECT_TRUE(kest_closure_list_empty(ctx.queue));
  EXPECT_EQ(p_.shutdown_closure, &probe.closure);
  zup_mu_unlock(&kest_polling_mu);
  kest_exec_ctx_finish(&ctx);

  ASSERT_TRUE(wait_done(poller));
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_NE(probe.thread.load(), std::this_thread::get_id());

  // A shut-down pollset returns from work at once; reset makes it usable again.
  {
    Worker after(&p_, 10000);
    ASSERT_TRUE(wait_done(after));
  }
  zup_mu_lock(&kest_polling_mu);
  kest_pollset_reset(&p_);
  EXPECT_EQ(p_.shutting_down, 0);
  EXPECT_EQ(p_.pending_kick, 0);
  // Without a poller the closure is queued at once.
  kest_pollset_shutdown(&ctx, &p_, &probe.closure);
  EXPECT_FALSE(kest_closure_list_empty(ctx.queue));
  zup_mu_unlock(&kest_polling_mu);
  kest_exec_ctx_finish(&ctx);
  EXPECT_EQ(probe.runs.load(), 2);
  EXPECT_EQ(probe.thread.load(), std::this_thread::get_id());
}

TEST_F(PollsetTest, DeathOnResetOfALivePollset) {
  EXPECT_DEATH(
      {
        zup_mu_lock(&kest_polling_mu);
        kest_pollset_reset(&p_);
      },
      "pollset->shutting_down");
}

TEST_F(PollsetTest, DueTimersMakeWorkReturnWithoutPolling) {
  struct Flag {
    kest_timer timer;
    bool fired = false;
  } flag;
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  const zup_timespec now = now_mono();
  kest_timer_init(
      &ctx, &flag.timer, now,
      [](kest_exec_ctx *, void *arg, bool success) {
        EXPECT_TRUE(success);
        static_cast<Flag *>(arg)->fired = true;
      },
      &flag, now);
  kest_pollset_worker worker;
  zup_mu_lock(&kest_polling_mu);
  kest_pollset_work(&ctx, &p_, &worker, now_mono(), zup_inf_future(ZUP_CLOCK_MONOTONIC));
  EXPECT_EQ(p_.has_port_poller, 0);
  EXPECT_FALSE(has_waiters(&p_));
  zup_mu_unlock(&kest_polling_mu);
  EXPECT_TRUE(flag.fired) << "closures made ready inside work have run";
}

TEST_F(PollsetTest, PortShutdownTakesEveryPendingKick) {
  for (int i = 0; i < 5; i++) kest_kick_poller();
  EXPECT_EQ(kest_iocp_pending_kicks_for_testing(), 5);
  kest_iomgr_shutdown();
  EXPECT_EQ(kest_iocp_pending_kicks_for_testing(), 0);
  kest_iomgr_init();
}

// A timer armed from another thread, earlier than every other, shortens the wait of a
// poller that waits without deadline.
TEST_F(PollsetTest, TimerArmedFromAnotherThreadWakesThePoller) {
  struct Fire {
    kest_timer timer;
    std::atomic<bool> fired{false};
    zup_timespec at;
  } fire;
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
    kest_pollset_worker worker;
    zup_mu_lock(&kest_polling_mu);
    while (!fire.fired && !stop) {
      kest_pollset_work(&ctx, &p_, &worker, now_mono(), zup_inf_future(ZUP_CLOCK_MONOTONIC));
    }
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_finish(&ctx);
  });
  ASSERT_TRUE(eventually([&] { return p_.has_port_poller != 0; }));

  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  const zup_timespec now = now_mono();
  const zup_timespec deadline = in_millis(now, 100);
  kest_timer_init(
      &ctx, &fire.timer, deadline,
      [](kest_exec_ctx *, void *arg, bool) {
        Fire *f = static_cast<Fire *>(arg);
        f->at = now_mono();
        f->fired = true;
      },
      &fire, now);
  kest_exec_ctx_finish(&ctx);
  const bool fired = eventually([&] { return fire.fired.load(); });
  stop = true;
  kest_kick_poller();
  poller.join();
  ASSERT_TRUE(fired);
  EXPECT_GE(zup_time_cmp(fire.at, deadline), 0);
  // Without the kick the poller would sleep until its shard horizon, about 1 s away; the
  // bound leaves room for ThreadSanitizer under load.
  EXPECT_LT(zup_time_cmp(fire.at, in_millis(deadline, 300)), 0)
      << "fired " << zup_time_to_millis(zup_time_sub(fire.at, deadline)) << " ms late";
}

TEST_F(PollsetTest, PollsetSetOperationsDoNothing) {
  kest_pollset_set a, b;
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  kest_pollset_set_init(&a);
  kest_pollset_set_init(&b);
  kest_pollset_set_add_pollset(&ctx, &a, &p_);
  kest_pollset_set_add_pollset_set(&ctx, &a, &b);
  kest_pollset_set_del_pollset_set(&ctx, &a, &b);
  kest_pollset_set_del_pollset(&ctx, &a, &p_);
  kest_pollset_set_destroy(&a);
  kest_pollset_set_destroy(&b);
  EXPECT_TRUE(kest_closure_list_empty(ctx.queue));
}

}  // namespace
