#include "src/core/iomgr/executor.h"

#include <string.h>

#include <kest/support/log.h>
#include <kest/support/sync.h>
#include <kest/support/thd.h>

#include "src/core/iomgr/exec_ctx.h"

namespace {

struct kest_executor {
  int busy;  // a worker thread is running
  int shutting_down;
  int needs_join;  // a started worker has not been joined
  kest_closure_list closures;
  zup_thd_id tid;
  zup_thd_options options;
  zup_mu mu;  // guards all of the above
};

kest_executor g_executor;
kest_executor_thread_starter g_thread_starter = zup_thd_new;

void closure_exec_thread_func(void *) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  for (;;) {
    zup_mu_lock(&g_executor.mu);
    if (g_executor.shutting_down) break;
    if (kest_closure_list_empty(g_executor.closures)) {
      ZUP_ASSERT(g_executor.busy == 1);
      g_executor.busy = 0;
      break;
    }
    kest_exec_ctx_enqueue_list(&exec_ctx, &g_executor.closures, NULL);
    zup_mu_unlock(&g_executor.mu);
    kest_exec_ctx_flush(&exec_ctx);
  }
  zup_mu_unlock(&g_executor.mu);
  kest_exec_ctx_finish(&exec_ctx);
}

}  // namespace

void kest_executor_set_thread_starter_for_testing(kest_executor_thread_starter starter) {
  g_thread_starter = starter != nullptr ? starter : zup_thd_new;
}

void kest_executor_init(void) {
  memset(&g_executor, 0, sizeof(g_executor));
  zup_mu_init(&g_executor.mu);
  g_executor.options = zup_thd_options_default();
  zup_thd_options_set_joinable(&g_executor.options);
}

void kest_executor_enqueue(kest_closure *c, bool success) {
  zup_mu_lock(&g_executor.mu);
  if (g_executor.shutting_down) {
    zup_mu_unlock(&g_executor.mu);
    return;
  }
  kest_closure_list_add(&g_executor.closures, c, success);
  if (kest_closure_list_empty(g_executor.closures) || g_executor.busy) {
    zup_mu_unlock(&g_executor.mu);
    return;
  }
  if (g_executor.needs_join) {
    // The old worker cleared busy and is returning; the join only waits for that.
    zup_thd_join(g_executor.tid);
    g_executor.needs_join = 0;
  }
  g_executor.busy = 1;
  if (g_thread_starter(&g_executor.tid, closure_exec_thread_func, NULL, &g_executor.options)) {
    g_executor.needs_join = 1;
  } else {
    // Leave the closures queued: the next enqueue tries again, shutdown runs them, and
    // there is no thread to join.
    zup_log(ZUP_ERROR, "Unable to start the executor thread; retrying on the next enqueue");
    g_executor.busy = 0;
    g_executor.tid = 0;
  }
  zup_mu_unlock(&g_executor.mu);
}

void kest_executor_shutdown(void) {
  zup_mu_lock(&g_executor.mu);
  const int needs_join = g_executor.needs_join;
  g_executor.shutting_down = 1;
  zup_mu_unlock(&g_executor.mu);

  // Nothing else touches the list once shutting_down is set.
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_exec_ctx_enqueue_list(&exec_ctx, &g_executor.closures, NULL);
  kest_exec_ctx_finish(&exec_ctx);
  ZUP_ASSERT(kest_closure_list_empty(g_executor.closures));
  if (needs_join) zup_thd_join(g_executor.tid);
  zup_mu_destroy(&g_executor.mu);
}
