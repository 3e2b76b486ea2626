#include "src/core/support/stack_lockfree.h"

#include <atomic>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

constexpr uint64_t kIndexMask = 0xffff;
constexpr uint64_t kCounterMask = 0xffffffff00000000ull;

constexpr uint16_t index_of(uint64_t word) { return static_cast<uint16_t>(word & kIndexMask); }
constexpr uint64_t with_index(uint64_t word, uint16_t index) {
  return (word & ~kIndexMask) | index;
}
constexpr uint64_t counter_bits(uint64_t word) { return word & kCounterMask; }

// Words that other threads may read while they change are only touched atomically;
// "plain" accesses are relaxed so that race checkers see every access.
uint64_t load(uint64_t *word) {
  return std::atomic_ref<uint64_t>(*word).load(std::memory_order_relaxed);
}
// A pop reads the link word of the index it found on top: it must see the link its pusher
// wrote before installing that head, which a relaxed read of the head does not promise on
// weakly ordered processors.
uint64_t load_head(zup_stack_lockfree *stack) {
  return std::atomic_ref<uint64_t>(stack->head).load(std::memory_order_acquire);
}
void store(uint64_t *word, uint64_t value) {
  std::atomic_ref<uint64_t>(*word).store(value, std::memory_order_relaxed);
}
bool cas_head(zup_stack_lockfree *stack, uint64_t expected, uint64_t desired) {
  return std::atomic_ref<uint64_t>(stack->head)
      .compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

}  // namespace

zup_stack_lockfree *zup_stack_lockfree_create(size_t entries) {
  ZUP_ASSERT(entries < INVALID_ENTRY_INDEX);
  auto *stack =
      static_cast<zup_stack_lockfree *>(zup_malloc_aligned(sizeof(zup_stack_lockfree), 3));
  const size_t bytes = entries * sizeof(uint64_t);
  stack->entries = static_cast<uint64_t *>(zup_malloc_aligned(bytes, 3));
  memset(stack->entries, 0, bytes);
  stack->head = INVALID_ENTRY_INDEX;
  return stack;
}

void zup_stack_lockfree_destroy(zup_stack_lockfree *stack) {
  zup_free_aligned(stack->entries);
  zup_free_aligned(stack);
}

int zup_stack_lockfree_push(zup_stack_lockfree *stack, int entry) {
  const uint16_t index = static_cast<uint16_t>(entry);
  uint64_t *link = &stack->entries[index];
  // The caller owns entry while it is off the stack: count this push.
  uint64_t counted = load(link) + (static_cast<uint64_t>(1) << 32);
  store(link, counted);
  const uint64_t new_head = counter_bits(counted) | index;

  uint64_t head;
  do {
    head = load(&stack->head);
    store(link, with_index(load(link), index_of(head)));
  } while (!cas_head(stack, head, new_head));
  return index_of(head) == INVALID_ENTRY_INDEX;
}

int zup_stack_lockfree_pop(zup_stack_lockfree *stack) {
  uint64_t head;
  uint64_t new_head;
  do {
    head = load_head(stack);
    const uint16_t top = index_of(head);
    if (top == INVALID_ENTRY_INDEX) return -1;
    const uint16_t next = index_of(load(&stack->entries[top]));
    // The new head carries the counter of its own top entry, not the popped one's:
    // otherwise a popped and re-pushed entry could make the head repeat a value that a
    // stalled pop read, and that pop would install a stale link.
    new_head = next == INVALID_ENTRY_INDEX ? static_cast<uint64_t>(INVALID_ENTRY_INDEX)
                                           : counter_bits(load(&stack->entries[next])) | next;
  } while (!cas_head(stack, head, new_head));
  return index_of(head);
}
