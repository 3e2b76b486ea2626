#ifndef KEST_CORE_SURFACE_COMPLETION_QUEUE_H
#define KEST_CORE_SURFACE_COMPLETION_QUEUE_H

#include <stdint.h>

#include <kest/kest.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"

/* One event on its way through a queue. The producer owns the record (usually embedded
   in itself) and lends it to the queue from kest_cq_end_op until done runs. */
typedef struct kest_cq_completion {
  void *tag;
  /* Called on the thread that took the event out, without kest_polling_mu; gives the
     record back to its owner. */
  void (*done)(kest_exec_ctx *exec_ctx, void *done_arg, struct kest_cq_completion *storage);
  void *done_arg;
  /* Address of the following record, with the event's success flag in bit 0. */
  uintptr_t next;
} kest_cq_completion;

typedef void (*kest_cq_done_cb)(kest_exec_ctx *exec_ctx, void *done_arg,
                                kest_cq_completion *storage);

/* Announces one future event; must precede its kest_cq_end_op and the application's
   kest_completion_queue_shutdown. */
void kest_cq_begin_op(kest_completion_queue *cc, void *tag);
/* Delivers one announced event and wakes the thread that should take it. Takes
   kest_polling_mu itself: callers must not hold it. */
void kest_cq_end_op(kest_exec_ctx *exec_ctx, kest_completion_queue *cc, void *tag, int success,
                    kest_cq_done_cb done, void *done_arg, kest_cq_completion *storage);

/* References to the queue record. The last one moves the queue to the free list; the
   queue must be drained by then. */
void kest_cq_internal_ref(kest_completion_queue *cc);
void kest_cq_internal_unref(kest_completion_queue *cc);

kest_pollset *kest_cq_pollset(kest_completion_queue *cc);

void kest_cq_mark_server_cq(kest_completion_queue *cc);
int kest_cq_is_server_cq(kest_completion_queue *cc);

/* From library start-up and shutdown. Shutdown frees every released queue. */
void kest_cq_global_init(void);
void kest_cq_global_shutdown(void);

/* A new text describing ev ("null" for NULL); the caller frees it with zup_free. */
char *kest_event_string(const kest_event *ev);

/* Threads now registered in kest_completion_queue_pluck; for tests. */
int kest_cq_num_pluckers_for_testing(kest_completion_queue *cc);

#endif
