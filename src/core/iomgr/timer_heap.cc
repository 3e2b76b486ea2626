/*
 * Keeps timers in an array-backed binary heap with the earliest deadline at index 0. Every store
 * into the array goes through place(), which keeps heap_position equal to the timer's index, so
 * remove finds a timer without a search. Add and remove each leave one slot to fill, and sift_up
 * or sift_down moves that slot to where the timer belongs. The heap frees its array but never a
 * timer.
 */
#include "src/core/iomgr/timer_heap.h"

#include <algorithm>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/time.h>

#include "src/core/iomgr/timer.h"

namespace {

// Below this size the array is never shrunk: small heaps would just regrow.
constexpr uint32_t kMinShrinkSize = 8;

bool earlier(const kest_timer *a, const kest_timer *b) {
  return zup_time_cmp(a->deadline, b->deadline) < 0;
}

void place(kest_timer_heap *heap, uint32_t i, kest_timer *t) {
  heap->entries[i] = t;
  t->heap_position = i;
}

// Equal deadlines stop the climb.
void sift_up(kest_timer_heap *heap, uint32_t i, kest_timer *t) {
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (!earlier(t, heap->entries[parent])) break;
    place(heap, i, heap->entries[parent]);
    i = parent;
  }
  place(heap, i, t);
}

void sift_down(kest_timer_heap *heap, uint32_t i, kest_timer *t) {
  for (;;) {
    const uint32_t left = 2 * i + 1;
    if (left >= heap->size) break;
    uint32_t child = left;
    if (left + 1 < heap->size && earlier(heap->entries[left + 1], heap->entries[left])) {
      child = left + 1;
    }
    if (!earlier(heap->entries[child], t)) break;
    place(heap, i, heap->entries[child]);
    i = child;
  }
  place(heap, i, t);
}

void resize(kest_timer_heap *heap, uint32_t capacity) {
  heap->capacity = capacity;
  heap->entries =
      static_cast<kest_timer **>(zup_realloc(heap->entries, capacity * sizeof(kest_timer *)));
}

void maybe_shrink(kest_timer_heap *heap) {
  // Twice the size leaves room to grow again: at capacity 32, dropping to 8 timers gives 16.
  if (heap->size >= kMinShrinkSize && heap->size <= heap->capacity / 4) {
    resize(heap, heap->size * 2);
  }
}

}  // namespace

void kest_timer_heap_init(kest_timer_heap *heap) {
  heap->entries = nullptr;
  heap->size = 0;
  heap->capacity = 0;
}

void kest_timer_heap_destroy(kest_timer_heap *heap) {
  zup_free(heap->entries);
  kest_timer_heap_init(heap);
}

int kest_timer_heap_add(kest_timer_heap *heap, kest_timer *timer) {
  if (heap->size == heap->capacity) {
    // The size + 1 term gets small heaps moving: 1 * 3 / 2 is still 1, whereas 4 grows to 6.
    resize(heap, std::max(heap->size + 1, heap->size * 3 / 2));
  }
  const uint32_t i = heap->size++;
  sift_up(heap, i, timer);
  return timer->heap_position == 0;
}

void kest_timer_heap_remove(kest_timer_heap *heap, kest_timer *timer) {
  const uint32_t i = timer->heap_position;
  ZUP_ASSERT(i < heap->size && heap->entries[i] == timer);
  kest_timer *last = heap->entries[--heap->size];
  maybe_shrink(heap);
  if (i == heap->size) return;
  // The last timer may come from another subtree, so it can be earlier than the parent of the gap
  // and have to climb.
  if (i > 0 && earlier(last, heap->entries[(i - 1) / 2])) {
    sift_up(heap, i, last);
  } else {
    sift_down(heap, i, last);
  }
}

int kest_timer_heap_is_empty(kest_timer_heap *heap) { return heap->size == 0; }

kest_timer *kest_timer_heap_top(kest_timer_heap *heap) { return heap->entries[0]; }

// The heap must not be empty.
void kest_timer_heap_pop(kest_timer_heap *heap) { kest_timer_heap_remove(heap, heap->entries[0]); }
