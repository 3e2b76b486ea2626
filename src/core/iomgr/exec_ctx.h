#ifndef KEST_CORE_IOMGR_EXEC_CTX_H
#define KEST_CORE_IOMGR_EXEC_CTX_H

#include "src/core/iomgr/closure.h"

/* Closures made ready along one call chain. Every public entry point keeps one zeroed
   on its stack, passes it down, and finishes it before returning. Belongs to one
   thread and is never locked. */
typedef struct kest_exec_ctx {
  kest_closure_list queue;
} kest_exec_ctx;

#define KEST_EXEC_CTX_INIT \
  {                        \
    { nullptr, nullptr }   \
  }

/* offload_target_or_null must be NULL. */
void kest_exec_ctx_enqueue(kest_exec_ctx *exec_ctx, kest_closure *c, bool success,
                           void *offload_target_or_null);
void kest_exec_ctx_enqueue_list(kest_exec_ctx *exec_ctx, kest_closure_list *list,
                                void *offload_target_or_null);
/* Runs queued closures first in, first out, pass after pass, until none is left;
   true when at least one ran. */
bool kest_exec_ctx_flush(kest_exec_ctx *exec_ctx);
void kest_exec_ctx_finish(kest_exec_ctx *exec_ctx);

#endif
