// test-labels: threaded
// test-timeout: 120
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/time.h>

#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/timer.h"

namespace {

// Entry points start the clocks first; these tests call below them.
const bool g_clock_started = (zup_time_init(), true);

zup_timespec now_mono() { return zup_now(ZUP_CLOCK_MONOTONIC); }

double millis_between(zup_timespec a, zup_timespec b) {
  zup_timespec d = zup_time_sub(b, a);
  return static_cast<double>(d.tv_sec) * 1e3 + d.tv_nsec * 1e-6;
}

// Items are produced under kest_polling_mu with a kick, as completion queues do; each
// consumer sleeps in pollset work until its pollset has an item. A lost wake-up shows as
// an item that waits until some unrelated wake-up, the next timer horizon at the latest
// (up to a second).
struct Queue {
  kest_pollset pollset;
  std::deque<zup_timespec> items;  // when each was made ready; under kest_polling_mu
};

constexpr int kPollsets = 2;
constexpr int kConsumersPerPollset = 2;
constexpr int kProducers = 2;
constexpr int kItemsPerProducer = 2000;
constexpr int kTimersPerProducer = 100;
constexpr int kTotal = kProducers * (kItemsPerProducer + kTimersPerProducer);
// Far above scheduling noise, well below the one-second horizon that hides a lost wake-up.
constexpr double kMaxLatencyMs = 500;

Queue g_queues[kPollsets];

void push_locked(Queue *q) {
  q->items.push_back(now_mono());
  kest_pollset_kick(&q->pollset, nullptr);
}

struct TimerItem {
  kest_timer timer;
  Queue *queue;
};

void on_timer(kest_exec_ctx *, void *arg, bool success) {
  EXPECT_TRUE(success);
  zup_mu_lock(&kest_polling_mu);
  push_locked(static_cast<TimerItem *>(arg)->queue);
  zup_mu_unlock(&kest_polling_mu);
}

TEST(PollsetStressTest, NoWakeUpIsLost) {
  kest_iomgr_init();
  for (Queue &q : g_queues) kest_pollset_init(&q.pollset);
  std::vector<TimerItem> timers(kProducers * kTimersPerProducer);
  std::atomic<int> consumed{0};
  std::atomic<bool> done{false};
  std::atomic<double> max_latency{0};

  std::vector<std::thread> threads;
  for (int c = 0; c < kPollsets * kConsumersPerPollset; c++) {
    threads.emplace_back([&, c] {
      Queue *q = &g_queues[c % kPollsets];
      kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
      kest_pollset_worker worker;
      zup_mu_lock(&kest_polling_mu);
      while (!done) {
        if (q->items.empty()) {
          kest_pollset_work(&ctx, &q->pollset, &worker, now_mono(),
                            zup_inf_future(ZUP_CLOCK_MONOTONIC));
          continue;
        }
        const double latency = millis_between(q->items.front(), now_mono());
        q->items.pop_front();
        if (latency > max_latency) max_latency = latency;
        if (++consumed == kTotal) {
          done = true;
          for (Queue &other : g_queues) kest_pollset_kick(&other.pollset, KEST_POLLSET_KICK_ALL);
        }
      }
      zup_mu_unlock(&kest_polling_mu);
      kest_exec_ctx_finish(&ctx);
    });
  }
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
      for (int i = 0; i < kItemsPerProducer; i++) {
        Queue *q = &g_queues[(i + p) % kPollsets];
        if (i % (kItemsPerProducer / kTimersPerProducer) == 0) {
          TimerItem *t =
              &timers[p * kTimersPerProducer + i / (kItemsPerProducer / kTimersPerProducer)];
          t->queue = q;
          const zup_timespec now = now_mono();
          kest_timer_init(&ctx, &t->timer,
                          zup_time_add(now, zup_time_from_millis(i % 7, ZUP_TIMESPAN)), on_timer, t,
                          now);
        }
        zup_mu_lock(&kest_polling_mu);
        push_locked(q);
        zup_mu_unlock(&kest_polling_mu);
        if (i % 16 == 0) std::this_thread::yield();
      }
      kest_exec_ctx_finish(&ctx);
    });
  }

  // Bounded: a consumer that never wakes fails the test instead of hanging it.
  const zup_timespec give_up = zup_time_add(now_mono(), zup_time_from_seconds(60, ZUP_TIMESPAN));
  while (!done && zup_time_cmp(now_mono(), give_up) < 0) {
    zup_sleep_until(zup_time_add(now_mono(), zup_time_from_millis(10, ZUP_TIMESPAN)));
  }
  if (!done) {
    zup_mu_lock(&kest_polling_mu);
    done = true;
    for (Queue &q : g_queues) kest_pollset_kick(&q.pollset, KEST_POLLSET_KICK_ALL);
    zup_mu_unlock(&kest_polling_mu);
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(consumed.load(), kTotal);
  EXPECT_LT(max_latency.load(), kMaxLatencyMs);
  for (Queue &q : g_queues) kest_pollset_destroy(&q.pollset);
  kest_iomgr_shutdown();
}

}  // namespace
