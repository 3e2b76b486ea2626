#ifndef KEST_CORE_IOMGR_EXECUTOR_H
#define KEST_CORE_IOMGR_EXECUTOR_H

#include <kest/support/thd.h>

#include "src/core/iomgr/closure.h"

/* Runs closures of blocking work on one worker thread, started on demand; the worker
   exits when its queue is empty and the next enqueue joins it and starts a fresh one. */
void kest_executor_init(void);
/* Dropped silently after shutdown has begun. */
void kest_executor_enqueue(kest_closure *c, bool success);
/* Runs the closures still queued on the calling thread and joins the worker. */
void kest_executor_shutdown(void);

/* Test seam: replaces the thread start (zup_thd_new's signature); NULL restores it. */
typedef int (*kest_executor_thread_starter)(zup_thd_id *t, void (*body)(void *arg), void *arg,
                                            const zup_thd_options *options);
void kest_executor_set_thread_starter_for_testing(kest_executor_thread_starter starter);

#endif
