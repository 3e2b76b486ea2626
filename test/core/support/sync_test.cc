// test-labels: threaded
#include <kest/support/cpu.h>
#include <kest/support/sync.h>
#include <kest/support/thd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kThreads = 8;

// Waits take an absolute point, so the span is added to the current time once; a loop that wakes
// early then keeps its original deadline.
zup_timespec in_millis(long ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

class SyncTest : public ::testing::Test {
 protected:
  // The monotonic clock reads zero until it is initialised, and in_millis builds its deadlines on
  // that clock.
  void SetUp() override { zup_time_init(); }
};

TEST_F(SyncTest, RelockByOwnerAbortsInsteadOfHanging) {
  // The statement runs in a child process, so the mutex left locked there never reaches this one.
  EXPECT_DEATH(
      {
        zup_mu mu;
        zup_mu_init(&mu);
        zup_mu_lock(&mu);
        zup_mu_lock(&mu);
      },
      "assertion failed: !mu->locked");
}

TEST_F(SyncTest, Trylock) {
  zup_mu mu;
  zup_mu_init(&mu);
  ASSERT_TRUE(zup_mu_trylock(&mu));
  // Held by the caller: refused, and still held exactly once.
  EXPECT_FALSE(zup_mu_trylock(&mu));
  int other = -1;
  // Joined at once, so the local can be shared by reference without a lock.
  std::thread([&] { other = zup_mu_trylock(&mu); }).join();
  EXPECT_EQ(0, other);
  zup_mu_unlock(&mu);
  std::thread([&] {
    other = zup_mu_trylock(&mu);
    if (other) zup_mu_unlock(&mu);
  }).join();
  EXPECT_NE(0, other);
  zup_mu_destroy(&mu);
}

TEST_F(SyncTest, ConditionVariableDeadlines) {
  zup_mu mu;
  zup_cv cv;
  zup_mu_init(&mu);
  zup_cv_init(&cv);
  // zup_cv_wait needs the mutex held, releases it while it sleeps and returns with it held again,
  // so it stays locked between the waits below.
  zup_mu_lock(&mu);

  // Already passed, and the infinite past (whose milliseconds would overflow).
  EXPECT_EQ(1, zup_cv_wait(&cv, &mu, zup_time_0(ZUP_CLOCK_MONOTONIC)));
  EXPECT_EQ(1, zup_cv_wait(&cv, &mu, zup_inf_past(ZUP_CLOCK_MONOTONIC)));
  EXPECT_EQ(1, zup_cv_wait(&cv, &mu, zup_inf_past(ZUP_CLOCK_REALTIME)));

  // 50 ms with nobody signalling (spurious wake-ups aside, it times out).
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  zup_timespec deadline = in_millis(50);
  while (!zup_cv_wait(&cv, &mu, deadline)) {}
  EXPECT_GE(zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC),
                         zup_time_add(start, zup_time_from_millis(49, ZUP_TIMESPAN))),
            0);

  // Infinite, and a far deadline whose milliseconds overflow: both wait for the signal.
  zup_timespec far = {INT64_MAX / 1000 + 5, 0, ZUP_CLOCK_MONOTONIC};
  // far is 9223372036854780 s; times 1000 that is 9223372036854780000, just above INT64_MAX
  // (9223372036854775807). A wrapped product would look long past and end the wait with 1.
  for (zup_timespec until : {zup_inf_future(ZUP_CLOCK_MONOTONIC), far}) {
    bool flag = false;
    // The mutex is held here, so the thread cannot set flag or signal until the wait below has
    // released it; no signal is lost.
    std::thread signaller([&] {
      zup_mu_lock(&mu);
      flag = true;
      zup_cv_signal(&cv);
      zup_mu_unlock(&mu);
    });
    int timed_out = 0;
    while (!flag && !timed_out) timed_out = zup_cv_wait(&cv, &mu, until);
    EXPECT_EQ(0, timed_out);
    EXPECT_TRUE(flag);
    // After a timeout the thread may still need the mutex, and joining it with the mutex held
    // would hang.
    zup_mu_unlock(&mu);
    signaller.join();
    zup_mu_lock(&mu);
  }
  zup_mu_unlock(&mu);
  zup_cv_destroy(&cv);
  zup_mu_destroy(&mu);
}

TEST_F(SyncTest, BroadcastWakesEveryWaiter) {
  zup_mu mu;
  zup_cv cv;
  zup_mu_init(&mu);
  zup_cv_init(&cv);
  int waiting = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      zup_mu_lock(&mu);
      waiting++;
      // Main and workers wait on the same variable. A single signal could wake another worker
      // instead of main, which would then sleep on to its deadline.
      zup_cv_broadcast(&cv);
      zup_timespec deadline = in_millis(10000);
      while (!go && !zup_cv_wait(&cv, &mu, deadline)) {}
      EXPECT_TRUE(go);
      zup_mu_unlock(&mu);
    });
  }
  zup_mu_lock(&mu);
  zup_timespec deadline = in_millis(10000);
  // A worker counts itself under the mutex and gives it up only inside zup_cv_wait, so when main
  // reads 8 with the mutex held, the workers have all begun to wait.
  while (waiting < kThreads && !zup_cv_wait(&cv, &mu, deadline)) {}
  go = true;
  zup_cv_broadcast(&cv);
  zup_mu_unlock(&mu);
  for (auto &t : threads) t.join();
  zup_cv_destroy(&cv);
  zup_mu_destroy(&mu);
}

std::atomic<int> g_once_runs{0};
// The sleep keeps the first call busy for 10 ms, which gives the other threads time to reach
// zup_once_init while the body is still running.
void once_body() {
  g_once_runs++;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(SyncTest, OnceRunsExactlyOnce) {
  // Static like g_once_runs: in a repeated run within one process the body stays done and the
  // count stays 1.
  static zup_once once = ZUP_ONCE_INIT;
  std::atomic<int> after{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      zup_once_init(&once, once_body);
      // Every caller returns only after the body has run.
      if (g_once_runs.load() == 1) after++;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(1, g_once_runs.load());
  EXPECT_EQ(kThreads, after.load());
}

TEST_F(SyncTest, Events) {
  // Two events 31 words apart share one mutex and condition variable.
  static zup_event events[32];
  zup_event *a = &events[0];
  zup_event *b = &events[31];
  // The events lie 31 * sizeof(zup_event) bytes apart, 248 for 8-byte events, so both addresses
  // leave the same remainder modulo 31.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(a) % 31, reinterpret_cast<uintptr_t>(b) % 31);
  zup_event_init(a);
  zup_event_init(b);
  EXPECT_EQ(nullptr, zup_event_get(a));

  int value = 7;
  // Starts non-null, so the null expected after the join must come from the wait.
  void *b_result = &value;
  std::thread b_waiter([&] { b_result = zup_event_wait(b, in_millis(200)); });
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zup_event_set(a, &value);
  });
  EXPECT_EQ(&value, zup_event_wait(a, in_millis(10000)));
  setter.join();
  b_waiter.join();
  // Woken by a's broadcast, b's waiter saw its own event still unset and timed out.
  EXPECT_EQ(nullptr, b_result);
  // Already set: returned at once, without a deadline to wait for.
  EXPECT_EQ(&value, zup_event_wait(a, zup_inf_past(ZUP_CLOCK_MONOTONIC)));
  EXPECT_EQ(&value, zup_event_get(a));

  EXPECT_DEATH(zup_event_set(a, &value), "assertion failed: zup_atm_acq_load\\(&ev->state\\) == 0");
  // Null is what get and wait return for an unset event, so it cannot be a value. b is still
  // unset, which leaves the null check as the one that fails.
  EXPECT_DEATH(zup_event_set(b, nullptr), "assertion failed: value != NULL");
}

TEST_F(SyncTest, AtmIsASignedPointerWideInteger) {
  // 8 bytes on x86-64, 4 on 32-bit x86; the records built on it are one word.
  const size_t want = sizeof(void *) == 8 ? 8 : 4;
  EXPECT_EQ(sizeof(zup_atm), want);
  EXPECT_EQ(alignof(zup_atm), want);
  EXPECT_EQ(sizeof(zup_refcount), want);
  EXPECT_EQ(sizeof(zup_stats_counter), want);
  EXPECT_EQ(sizeof(zup_event), want);
  EXPECT_LT(static_cast<zup_atm>(-1), 0);
  // The top bit of a pointer survives, and a count crosses zero downwards.
  zup_atm a = 0;
  zup_atm_no_barrier_store(&a, static_cast<zup_atm>(UINTPTR_MAX));
  EXPECT_EQ(static_cast<uintptr_t>(zup_atm_acq_load(&a)), UINTPTR_MAX);
  zup_atm_no_barrier_store(&a, 1);
  // The prior value is returned: 1 comes back and 1 - 2 = -1 is stored.
  EXPECT_EQ(zup_atm_full_fetch_add(&a, -2), 1);
  EXPECT_EQ(zup_atm_no_barrier_load(&a), -1);
}

TEST_F(SyncTest, RefcountsAndCounters) {
  zup_refcount r;
  zup_ref_init(&r, 1);
  zup_stats_counter c;
  zup_stats_init(&c, 5);
  constexpr int kIterations = 10000;
  std::atomic<int> last{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < kIterations; j++) {
        zup_ref(&r);
        zup_stats_inc(&c, 2);
        // The reference from zup_ref_init is held throughout, so no unref in a thread may report
        // the last one.
        if (zup_unref(&r)) last++;
      }
      zup_refn(&r, 2);
      EXPECT_EQ(0, zup_unref(&r));
      if (zup_unref(&r)) last++;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, last.load());
  EXPECT_EQ(1, zup_unref(&r));
  // Each of the 8 threads adds 2 in 10000 rounds: 5 + 160000 = 160005.
  EXPECT_EQ(5 + 2 * kThreads * kIterations, zup_stats_read(&c));
  // The count is already 0, so one more unref finds a prior value of 0 and aborts.
  EXPECT_DEATH(zup_unref(&r), "assertion failed: prior > 0");
}

struct ThreadArg {
  zup_thd_id seen_id;
  zup_event done;
};

void thread_body(void *arg) {
  auto *t = static_cast<ThreadArg *>(arg);
  t->seen_id = zup_thd_currentid();
  // Set last, so whoever the event wakes finds seen_id written. The value is t because it must not
  // be null.
  zup_event_set(&t->done, t);
}

TEST_F(SyncTest, Threads) {
  EXPECT_EQ(0u, zup_thd_currentid());

  zup_thd_options options = zup_thd_options_default();
  EXPECT_TRUE(zup_thd_options_is_detached(&options));
  EXPECT_TRUE(zup_thd_options_is_detached(nullptr));
  EXPECT_FALSE(zup_thd_options_is_joinable(nullptr));
  zup_thd_options_set_joinable(&options);
  EXPECT_TRUE(zup_thd_options_is_joinable(&options));

  // Sized up front: the threads keep pointers to the elements, which must not move.
  std::vector<ThreadArg> args(kThreads);
  std::vector<zup_thd_id> ids(kThreads);
  for (int i = 0; i < kThreads; i++) {
    zup_event_init(&args[i].done);
    ASSERT_EQ(1, zup_thd_new(&ids[i], thread_body, &args[i], &options));
    EXPECT_NE(0u, ids[i]);
  }
  for (int i = 0; i < kThreads; i++) {
    zup_thd_join(ids[i]);
    EXPECT_EQ(ids[i], args[i].seen_id);
  }

  // A detached thread frees its own record.
  ThreadArg detached;
  zup_event_init(&detached.done);
  zup_thd_id id;
  ASSERT_EQ(1, zup_thd_new(&id, thread_body, &detached, nullptr));
  // A detached thread cannot be joined, so this wait keeps the stack record alive until the body
  // has filled it.
  EXPECT_EQ(&detached, zup_event_wait(&detached.done, in_millis(10000)));
  // Let the detached thread finish freeing before the test ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(SyncTest, Processors) {
  EXPECT_GE(zup_cpu_num_cores(), 1u);
  // The thread may move to another processor at any time, so only a bound can be checked.
  EXPECT_LT(zup_cpu_current_cpu(), 4096u);
}

}  // namespace
