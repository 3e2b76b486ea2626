#include "src/core/iomgr/exec_ctx.h"

#include <kest/support/log.h>

void kest_exec_ctx_enqueue(kest_exec_ctx *exec_ctx, kest_closure *c, bool success,
                           void *offload_target_or_null) {
  ZUP_ASSERT(offload_target_or_null == NULL);
  kest_closure_list_add(&exec_ctx->queue, c, success);
}

void kest_exec_ctx_enqueue_list(kest_exec_ctx *exec_ctx, kest_closure_list *list,
                                void *offload_target_or_null) {
  ZUP_ASSERT(offload_target_or_null == NULL);
  kest_closure_list_move(list, &exec_ctx->queue);
}

bool kest_exec_ctx_flush(kest_exec_ctx *exec_ctx) {
  bool did_something = false;
  while (!kest_closure_list_empty(exec_ctx->queue)) {
    // Take the whole pass out: closures queued by the callbacks land in a fresh queue.
    kest_closure *c = exec_ctx->queue.head;
    exec_ctx->queue.head = exec_ctx->queue.tail = nullptr;
    while (c != nullptr) {
      // Read the link before the callback: it may free or requeue its closure.
      const bool success = (c->next & 1) != 0;
      kest_closure *next = kest_closure_next(c);
      c->cb(exec_ctx, c->arg, success);
      did_something = true;
      c = next;
    }
  }
  return did_something;
}

void kest_exec_ctx_finish(kest_exec_ctx *exec_ctx) { kest_exec_ctx_flush(exec_ctx); }
