// test-labels: threaded
#include "src/core/support/stack_lockfree.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/regex_quote.h"

namespace {

uint64_t Head(zup_stack_lockfree *stack) { return std::atomic_ref<uint64_t>(stack->head).load(); }
uint16_t HeadIndex(zup_stack_lockfree *stack) { return Head(stack) & 0xffff; }
uint32_t HeadCounter(zup_stack_lockfree *stack) { return static_cast<uint32_t>(Head(stack) >> 32); }

TEST(StackLockfreeTest, EveryWordIsEightByteAligned) {
  // The head follows a pointer of 8 bytes on x86-64 and 4 on 32-bit x86; the 64-bit
  // compare-and-swap needs it at offset 8 on both.
  EXPECT_EQ(offsetof(zup_stack_lockfree, head), 8u);
  EXPECT_EQ(alignof(zup_stack_lockfree), 8u);
  std::vector<zup_stack_lockfree *> stacks;
  for (size_t entries : {1, 2, 3, 7, 100}) {
    zup_stack_lockfree *stack = zup_stack_lockfree_create(entries);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&stack->head) % 8, 0u) << entries;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stack->entries) % 8, 0u) << entries;
    stacks.push_back(stack);
  }
  for (zup_stack_lockfree *stack : stacks) zup_stack_lockfree_destroy(stack);
}

TEST(StackLockfreeTest, SequentialTable) {
  kest_test::ScopedAllocCounter counter;
  zup_stack_lockfree *stack = zup_stack_lockfree_create(10);
  struct Op {
    bool push;
    int entry;  // pushed index
    int want;   // push: 1 when the stack was empty; pop: the index or -1
  };
  const Op ops[] = {
      {false, 0, -1}, {true, 3, 1},   {true, 5, 0},  {false, 0, 5}, {false, 0, 3},
      {false, 0, -1}, {true, 0, 1},   {true, 9, 0},  {true, 3, 0},  {false, 0, 3},
      {true, 3, 0},   {false, 0, 3},  {false, 0, 9}, {true, 9, 0},  {false, 0, 9},
      {false, 0, 0},  {false, 0, -1}, {true, 9, 1},  {false, 0, 9}, {false, 0, -1},
  };
  int step = 0;
  for (const Op &op : ops) {
    SCOPED_TRACE(step++);
    if (op.push) {
      EXPECT_EQ(zup_stack_lockfree_push(stack, op.entry), op.want);
    } else {
      EXPECT_EQ(zup_stack_lockfree_pop(stack), op.want);
    }
  }
  zup_stack_lockfree_destroy(stack);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(StackLockfreeTest, RepushedEntryGivesANewHead) {
  zup_stack_lockfree *stack = zup_stack_lockfree_create(8);
  EXPECT_EQ(HeadIndex(stack), INVALID_ENTRY_INDEX);
  zup_stack_lockfree_push(stack, 3);
  zup_stack_lockfree_push(stack, 5);
  const uint64_t before = Head(stack);
  EXPECT_EQ(HeadIndex(stack), 5);
  EXPECT_EQ(zup_stack_lockfree_pop(stack), 5);
  zup_stack_lockfree_push(stack, 5);
  EXPECT_EQ(HeadIndex(stack), 5);
  EXPECT_EQ(HeadCounter(stack), static_cast<uint32_t>(before >> 32) + 1);
  EXPECT_NE(Head(stack), before);
  zup_stack_lockfree_destroy(stack);
}

// A pop that stalls after reading the head must fail its swap after other threads
// pop what it saw and push its top again, whatever the entries' push counts are.
TEST(StackLockfreeTest, StalledPopCannotInstallAStaleLink) {
  zup_stack_lockfree *stack = zup_stack_lockfree_create(3);
  const int i = 0, j = 1, k = 2;
  zup_stack_lockfree_push(stack, k);
  zup_stack_lockfree_push(stack, j);
  zup_stack_lockfree_push(stack, i);
  // Push i once more, so that its count is one above j's.
  EXPECT_EQ(zup_stack_lockfree_pop(stack), i);
  zup_stack_lockfree_push(stack, i);
  EXPECT_EQ(zup_stack_lockfree_pop(stack), i);
  // The stalled pop reads this head: j on top, k below.
  const uint64_t seen = Head(stack);
  EXPECT_EQ(seen & 0xffff, static_cast<uint64_t>(j));
  // Meanwhile: pop j, pop k, push j. j is on top again, with k gone.
  EXPECT_EQ(zup_stack_lockfree_pop(stack), j);
  EXPECT_EQ(zup_stack_lockfree_pop(stack), k);
  zup_stack_lockfree_push(stack, j);
  // Equal words would let the stalled pop succeed and put k, owned elsewhere, on top.
  EXPECT_NE(Head(stack), seen);
  zup_stack_lockfree_destroy(stack);
}

TEST(StackLockfreeDeathTest, CreateLimit) {
  EXPECT_DEATH(zup_stack_lockfree_create(65535),
               kest_test::AssertionRegex("entries < INVALID_ENTRY_INDEX"));
  zup_stack_lockfree *stack = zup_stack_lockfree_create(65534);
  EXPECT_EQ(zup_stack_lockfree_push(stack, 65533), 1);
  EXPECT_EQ(zup_stack_lockfree_pop(stack), 65533);
  zup_stack_lockfree_destroy(stack);
}

// Every thread pops indices and pushes them back; each index is on the stack or held by
// exactly one thread at any time, and every one comes back exactly once at the end.
TEST(StackLockfreeTest, ConcurrentPushAndPopKeepEveryIndexOnce) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 64;
  constexpr int kRounds = 20000;
  zup_stack_lockfree *stack = zup_stack_lockfree_create(kEntries);
  for (int i = 0; i < kEntries; i++) zup_stack_lockfree_push(stack, i);
  std::vector<std::atomic<int>> holders(kEntries);
  std::atomic<bool> duplicate{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<int> held;
      for (int round = 0; round < kRounds; round++) {
        // Hold up to three indices at once, then give them back.
        int popped = zup_stack_lockfree_pop(stack);
        if (popped >= 0) {
          if (holders[popped].fetch_add(1) != 0) duplicate = true;
          held.push_back(popped);
        }
        if (held.size() == 3 || (popped < 0 && !held.empty()) || round % 7 == t) {
          while (!held.empty()) {
            int entry = held.back();
            held.pop_back();
            holders[entry].fetch_sub(1);
            zup_stack_lockfree_push(stack, entry);
          }
        }
      }
      for (int entry : held) {
        holders[entry].fetch_sub(1);
        zup_stack_lockfree_push(stack, entry);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_FALSE(duplicate.load());
  std::vector<int> seen(kEntries, 0);
  int popped;
  int total = 0;
  while ((popped = zup_stack_lockfree_pop(stack)) >= 0 && total <= kEntries) {
    ASSERT_LT(popped, kEntries);
    seen[popped]++;
    total++;
  }
  EXPECT_EQ(total, kEntries);
  for (int i = 0; i < kEntries; i++) EXPECT_EQ(seen[i], 1) << i;
  zup_stack_lockfree_destroy(stack);
}

}  // namespace
