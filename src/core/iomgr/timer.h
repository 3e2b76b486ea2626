#ifndef KEST_CORE_IOMGR_TIMER_H
#define KEST_CORE_IOMGR_TIMER_H

#include <stdint.h>

#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"

/* Heap position of a timer waiting on its shard's overflow list. */
#define KEST_TIMER_NOT_IN_HEAP 0xFFFFFFFFu

/* A one-shot deadline with a closure; the owner keeps it alive until the closure ran. */
typedef struct kest_timer {
  zup_timespec deadline;
  uint32_t heap_position;
  int fired;
  struct kest_timer *next;
  struct kest_timer *prev;
  kest_closure closure;
} kest_timer;

/* All deadlines use now's clock (the I/O manager passes the monotonic clock). */
void kest_timer_list_init(zup_timespec now);
/* Fires every timer with a finite deadline with success 0, then frees the list. */
void kest_timer_list_shutdown(kest_exec_ctx *exec_ctx);

/* The closure runs exactly once: success 1 when the deadline passed, 0 when cancelled
   first or fired by shutdown. */
void kest_timer_init(kest_exec_ctx *exec_ctx, kest_timer *timer, zup_timespec deadline,
                     kest_closure_cb cb, void *cb_arg, zup_timespec now);
/* Queues the closure with success 0 unless the timer already fired. */
void kest_timer_cancel(kest_exec_ctx *exec_ctx, kest_timer *timer);

/* Queues the closures of due timers (success 0 when now is the infinite future) and
   returns how many. When next is not NULL it is lowered to the earliest remaining shard
   deadline. Only one check runs at a time: a concurrent call returns 0, next untouched. */
int kest_timer_check(kest_exec_ctx *exec_ctx, zup_timespec now, zup_timespec *next);

#endif
