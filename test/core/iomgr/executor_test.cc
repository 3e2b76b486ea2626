// test-labels: threaded
#include "src/core/iomgr/executor.h"

#include <pthread.h>
#include <atomic>

#include <gtest/gtest.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>
#include <kest/support/thd.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "test/core/util/log_capture.h"

namespace {

// Entry points start the clocks first; these tests call below them.
const bool g_clock_started = (zup_time_init(), true);

// Uses the monotonic clock, so a change of the wall clock cannot shorten or stretch a wait.
zup_timespec deadline_in_seconds(int s) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(s, ZUP_TIMESPAN));
}

// Counts thread starts and reports when each worker body has returned.
std::atomic<int> g_starts{0};
std::atomic<bool> g_fail_starts{false};
// Indexed by start number: slot 0 belongs to the first worker started in a test.
zup_event g_worker_exited[8];

// Carries the real thread body to the new thread. It lives on the heap because the starter returns
// before the thread may have read it.
struct Trampoline {
  void (*body)(void *);
  void *arg;
  int index;
};

// Owns its argument and frees it before running the body. The event is set after the body has
// returned, so a waiter knows the worker has left the executor's code, though the thread itself
// may still be ending.
void trampoline(void *arg) {
  Trampoline t = *static_cast<Trampoline *>(arg);
  delete static_cast<Trampoline *>(arg);
  t.body(t.arg);
  zup_event_set(&g_worker_exited[t.index], reinterpret_cast<void *>(1));
}

// Replaces the executor's thread starter and follows its contract: 1 when a thread was started, 0
// when not. A forced failure returns before the counter, so g_starts does not include it.
int counting_starter(zup_thd_id *t, void (*body)(void *), void *arg,
                     const zup_thd_options *options) {
  if (g_fail_starts.load()) {
    *t = 0;
    return 0;
  }
  int index = g_starts.fetch_add(1);
  ZUP_ASSERT(index < 8);
  Trampoline *tr = new Trampoline{body, arg, index};
  if (!zup_thd_new(t, trampoline, tr, options)) {
    // No thread took the trampoline over, so it is still owned here.
    delete tr;
    return 0;
  }
  return 1;
}

class ExecutorTest : public ::testing::Test {
 protected:
  // The events are initialised again for each test because a set event stays set. The starter is
  // installed before the executor is initialised, so that no worker can start without being
  // counted.
  void SetUp() override {
    g_starts = 0;
    g_fail_starts = false;
    for (auto &e : g_worker_exited) zup_event_init(&e);
    kest_executor_set_thread_starter_for_testing(counting_starter);
    kest_executor_init();
  }
  // Only restores the starter; each test shuts the executor down itself.
  void TearDown() override { kest_executor_set_thread_starter_for_testing(nullptr); }
};

// Records the thread it ran on and signals an event.
struct Probe {
  kest_closure closure;
  zup_event entered;
  zup_event done;
  std::atomic<pthread_t> thread{};
  std::atomic<int> runs{0};
  // Needs no atomic: tests read it after waiting for done, or after shutdown ran the callback on
  // their own thread.
  bool success = false;
  zup_event *wait_for = nullptr;  // blocks in the callback until set
  zup_event *release = nullptr;   // set from the callback
  Probe() {
    zup_event_init(&entered);
    zup_event_init(&done);
  }
};

// The order matters: entered comes before the wait, so a test can tell that the worker is busy,
// and done comes last, so whoever waits for it sees the recorded fields.
void probe_cb(kest_exec_ctx *, void *arg, bool success) {
  Probe *p = static_cast<Probe *>(arg);
  zup_event_set(&p->entered, reinterpret_cast<void *>(1));
  if (p->wait_for != nullptr) {
    // The time limit turns a deadlock into a test failure.
    EXPECT_NE(zup_event_wait(p->wait_for, deadline_in_seconds(10)), nullptr);
  }
  if (p->release != nullptr) zup_event_set(p->release, reinterpret_cast<void *>(1));
  p->thread = pthread_self();
  p->success = success;
  p->runs++;
  zup_event_set(&p->done, reinterpret_cast<void *>(1));
}

void init_probe(Probe *p) { kest_closure_init(&p->closure, probe_cb, p); }

bool wait_done(Probe *p) { return zup_event_wait(&p->done, deadline_in_seconds(10)) != nullptr; }

TEST_F(ExecutorTest, OneWorkerAtATimeAndAFreshOneAfterItWentIdle) {
  zup_event gate;
  zup_event_init(&gate);
  Probe a, b, c, d;
  for (Probe *p : {&a, &b, &c, &d}) init_probe(p);
  // Holds the worker inside a, so that b and c are queued while it is alive and must not start a
  // second thread.
  a.wait_for = &gate;

  kest_executor_enqueue(nullptr, true);
  EXPECT_EQ(g_starts.load(), 0) << "a NULL closure starts no thread";

  kest_executor_enqueue(&a.closure, true);
  kest_executor_enqueue(&b.closure, false);
  kest_executor_enqueue(&c.closure, true);
  zup_event_set(&gate, reinterpret_cast<void *>(1));
  ASSERT_TRUE(wait_done(&a) && wait_done(&b) && wait_done(&c));
  EXPECT_EQ(g_starts.load(), 1);
  EXPECT_FALSE(pthread_equal(a.thread.load(), pthread_self()));
  EXPECT_EQ(a.thread.load(), b.thread.load());
  EXPECT_EQ(b.thread.load(), c.thread.load());
  EXPECT_TRUE(a.success);
  EXPECT_FALSE(b.success);

  // Once the worker found its queue empty and returned, the next enqueue joins it and
  // starts a fresh one.
  ASSERT_NE(zup_event_wait(&g_worker_exited[0], deadline_in_seconds(10)), nullptr);
  kest_executor_enqueue(&d.closure, true);
  ASSERT_TRUE(wait_done(&d));
  EXPECT_EQ(g_starts.load(), 2);
  kest_executor_shutdown();
  for (Probe *p : {&a, &b, &c, &d}) EXPECT_EQ(p->runs.load(), 1);
}

TEST_F(ExecutorTest, ShutdownRunsParkedClosuresOnTheCallingThread) {
  zup_event gate;
  zup_event_init(&gate);
  Probe busy, parked, late;
  for (Probe *p : {&busy, &parked, &late}) init_probe(p);
  busy.wait_for = &gate;
  parked.release = &gate;  // only shutdown can run it, on this thread, and free the worker

  kest_executor_enqueue(&busy.closure, true);
  // Park the second closure only once the worker has taken the first.
  ASSERT_NE(zup_event_wait(&busy.entered, deadline_in_seconds(10)), nullptr);
  kest_executor_enqueue(&parked.closure, true);
  // The worker is blocked on the gate and only the parked closure opens it. Shutdown must
  // therefore run what is queued before it joins; the other way round, the join would wait until
  // the 10 second limit in the callback expired.
  kest_executor_shutdown();
  EXPECT_EQ(parked.runs.load(), 1);
  EXPECT_EQ(parked.thread.load(), pthread_self());
  EXPECT_EQ(busy.runs.load(), 1);
  EXPECT_NE(busy.thread.load(), pthread_self());
  EXPECT_EQ(g_starts.load(), 1);

  // After shutdown the executor drops closures silently. The mutex is gone, so
  // re-initialise first as the lifecycle does.
  kest_executor_init();
  kest_executor_shutdown();
}

TEST_F(ExecutorTest, FailedThreadStartIsLoggedAndRetriedOnTheNextEnqueue) {
  kest_test::ScopedLogCapture capture;
  g_fail_starts = true;
  Probe first, second;
  init_probe(&first);
  init_probe(&second);
  kest_executor_enqueue(&first.closure, true);
  // The failed start leaves the closure queued instead of running or dropping it. The next enqueue
  // starts one worker, which runs both.
  EXPECT_EQ(first.runs.load(), 0);
  ASSERT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, "Unable to start the executor thread"), 1u);
  g_fail_starts = false;
  kest_executor_enqueue(&second.closure, true);
  ASSERT_TRUE(wait_done(&first) && wait_done(&second));
  EXPECT_EQ(g_starts.load(), 1);
  EXPECT_EQ(first.thread.load(), second.thread.load());
  kest_executor_shutdown();
}

TEST_F(ExecutorTest, ShutdownAfterAFailedStartRunsTheClosureAndJoinsNothing) {
  kest_test::ScopedLogCapture capture;
  g_fail_starts = true;
  Probe p;
  init_probe(&p);
  kest_executor_enqueue(&p.closure, false);
  // With no worker to join, shutdown runs the closure itself and still passes the false it was
  // queued with.
  kest_executor_shutdown();
  EXPECT_EQ(p.runs.load(), 1);
  EXPECT_FALSE(p.success);
  EXPECT_EQ(p.thread.load(), pthread_self());
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, "Unable to start the executor thread"), 1u);
}

}  // namespace
