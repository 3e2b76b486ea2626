#ifndef KEST_CORE_IOMGR_TIMER_HEAP_H
#define KEST_CORE_IOMGR_TIMER_HEAP_H

#include <stdint.h>

struct kest_timer;

/* A binary min-heap of timers by deadline; every timer knows its index
   (heap_position). */
typedef struct kest_timer_heap {
  kest_timer **entries;
  uint32_t size;
  uint32_t capacity;
} kest_timer_heap;

void kest_timer_heap_init(kest_timer_heap *heap);
void kest_timer_heap_destroy(kest_timer_heap *heap);
/* 1 when the timer is now the top. */
int kest_timer_heap_add(kest_timer_heap *heap, kest_timer *timer);
void kest_timer_heap_remove(kest_timer_heap *heap, kest_timer *timer);
int kest_timer_heap_is_empty(kest_timer_heap *heap);
kest_timer *kest_timer_heap_top(kest_timer_heap *heap);
void kest_timer_heap_pop(kest_timer_heap *heap);

#endif
