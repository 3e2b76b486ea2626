/*
 * Checks the timer heap's array layout and resizing, and the weighted average kept beside it,
 * without a poller. The heap stores pointers to timers held in a test's vector and writes each
 * one's index into heap_position, so that vector must not move while the heap is in use.
 * check_valid compares both the order and those indices. The random generators have fixed seeds,
 * so a failure repeats.
 */
#include "src/core/iomgr/timer_heap.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>

#include "src/core/iomgr/time_averaged_stats.h"
#include "src/core/iomgr/timer.h"

namespace {

std::vector<kest_timer> make_timers(size_t n, std::mt19937 *rng) {
  std::vector<kest_timer> timers(n);
  std::uniform_int_distribution<int> ms(0, 50);  // many equal deadlines
  for (auto &t : timers) t.deadline = zup_time_from_millis(ms(*rng), ZUP_CLOCK_MONOTONIC);
  return timers;
}

// The children of entry i sit at 2i+1 and 2i+2, so entry 3 has 7 and 8. Equal deadlines count as
// ordered. A failed ASSERT returns from this helper only, not from the test that called it.
void check_valid(kest_timer_heap *heap) {
  for (uint32_t i = 0; i < heap->size; i++) {
    ASSERT_EQ(heap->entries[i]->heap_position, i);
    for (uint32_t child : {2 * i + 1, 2 * i + 2}) {
      if (child < heap->size) {
        ASSERT_LE(zup_time_cmp(heap->entries[i]->deadline, heap->entries[child]->deadline), 0);
      }
    }
  }
}

TEST(TimerHeapTest, CapacityGrowsByHalves) {
  std::mt19937 rng(1);
  auto timers = make_timers(13, &rng);
  kest_timer_heap heap;
  kest_timer_heap_init(&heap);
  EXPECT_TRUE(kest_timer_heap_is_empty(&heap));
  std::vector<uint32_t> capacities;
  for (auto &t : timers) {
    kest_timer_heap_add(&heap, &t);
    if (capacities.empty() || capacities.back() != heap.capacity) {
      capacities.push_back(heap.capacity);
    }
  }
  // Each step adds half, rounded down, but at least one: 1 to 2, 3 to 4, 4 to 6, 9 to 13.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 3, 4, 6, 9, 13}));
  kest_timer_heap_destroy(&heap);
}

TEST(TimerHeapTest, ShrinksOnlyWhenAQuarterFull) {
  struct Case {
    uint32_t left;
    uint32_t capacity_after;
  } cases[] = {{10, 20}, {11, 40}};
  for (const Case &c : cases) {
    std::mt19937 rng(2);
    auto timers = make_timers(c.left + 1, &rng);
    kest_timer_heap heap;
    kest_timer_heap_init(&heap);
    for (auto &t : timers) kest_timer_heap_add(&heap, &t);
    // Eleven or twelve adds give a capacity of 13, so 40 is set by hand. The field and the real
    // array size must change together.
    heap.capacity = 40;
    heap.entries = static_cast<kest_timer **>(zup_realloc(heap.entries, 40 * sizeof(kest_timer *)));
    kest_timer_heap_pop(&heap);
    EXPECT_EQ(heap.size, c.left);
    EXPECT_EQ(heap.capacity, c.capacity_after) << "left " << c.left;
    check_valid(&heap);
    kest_timer_heap_destroy(&heap);
  }
}

TEST(TimerHeapTest, RandomAddsAndRemovesKeepOrderAndPositions) {
  std::mt19937 rng(3);
  auto timers = make_timers(400, &rng);
  std::vector<kest_timer *> in_heap;
  kest_timer_heap heap;
  kest_timer_heap_init(&heap);
  size_t next = 0;
  for (int step = 0; step < 2000; step++) {
    // A timer is added at most once, with about two adds to one removal until all 400 are used.
    const bool add = next < timers.size() && (in_heap.empty() || rng() % 3 != 0);
    if (add) {
      kest_timer *t = &timers[next++];
      const int top = kest_timer_heap_add(&heap, t);
      // With equal deadlines either timer may be on top, as long as the return value agrees.
      EXPECT_EQ(top != 0, kest_timer_heap_top(&heap) == t);
      in_heap.push_back(t);
    } else if (!in_heap.empty()) {
      size_t i = rng() % in_heap.size();
      kest_timer_heap_remove(&heap, in_heap[i]);
      in_heap.erase(in_heap.begin() + static_cast<long>(i));
    }
    ASSERT_EQ(heap.size, in_heap.size());
    ASSERT_NO_FATAL_FAILURE(check_valid(&heap));
  }
  zup_timespec last = zup_inf_past(ZUP_CLOCK_MONOTONIC);
  while (!kest_timer_heap_is_empty(&heap)) {
    kest_timer *top = kest_timer_heap_top(&heap);
    EXPECT_GE(zup_time_cmp(top->deadline, last), 0);
    last = top->deadline;
    kest_timer_heap_pop(&heap);
  }
  kest_timer_heap_destroy(&heap);
}

TEST(TimeAveragedStatsTest, RegressesTowardsTheInitialAverageAndPersists) {
  kest_time_averaged_stats stats;
  kest_time_averaged_stats_init(&stats, 1000, 0, 0);
  EXPECT_DOUBLE_EQ(kest_time_averaged_stats_update_average(&stats), 1000);  // no weight at all
  kest_time_averaged_stats_add_sample(&stats, 2);
  kest_time_averaged_stats_add_sample(&stats, 4);
  EXPECT_DOUBLE_EQ(kest_time_averaged_stats_update_average(&stats), 3);
  EXPECT_EQ(stats.batch_samples, 0);

  // The timer shards' constants: with no samples the average stays 3.03 s.
  kest_time_averaged_stats_init(&stats, 1.0 / 0.33, 0.1, 0.5);
  // This update leaves a total weight of 0.1, and the persistence of 0.5 carries 0.05 of it into
  // the next one.
  EXPECT_DOUBLE_EQ(kest_time_averaged_stats_update_average(&stats), 1.0 / 0.33);
  kest_time_averaged_stats_add_sample(&stats, 0.01);
  // sum = 0.01 + 0.1 * 3.0303 + 0.05 * 3.0303, weight = 1 + 0.1 + 0.05
  EXPECT_NEAR(kest_time_averaged_stats_update_average(&stats), (0.01 + 0.15 / 0.33) / 1.15, 1e-12);
  EXPECT_DOUBLE_EQ(stats.total_weight, 1.15);
}

}  // namespace
