#include <kest/kest.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/timer.h"
#include "src/core/surface/channel.h"
#include "src/core/surface/channel_connectivity_client.h"
#include "src/core/surface/completion_queue.h"
#include "src/core/surface/surface_texts.h"

namespace {

enum callback_phase {
  KEST_WATCH_WAITING = 0,
  KEST_WATCH_CALLING_BACK = 1,
  KEST_WATCH_CALLING_BACK_AND_FINISHED = 2,
  KEST_WATCH_CALLED_BACK = 3
};

// One watch. It lives until both triggers (the watch's completion and the alarm) have
// run and the application took the event. A channel with no client configuration
// starts no watch: its alarm then counts as both triggers.
struct state_watcher {
  zup_mu mu;
  callback_phase phase;
  int success;
  bool watching;   /* the client configuration runs on_complete later */
  bool watch_done; /* on_complete has run */
  kest_closure on_complete;
  kest_timer alarm;
  kest_connectivity_state state;
  kest_completion_queue *cq;
  kest_cq_completion completion;
  kest_channel *channel;
  void *tag;
};

void delete_state_watcher(kest_exec_ctx *exec_ctx, state_watcher *w) {
  kest_channel_internal_unref(exec_ctx, w->channel);
  zup_mu_destroy(&w->mu);
  zup_free(w);
}

void finished_completion(kest_exec_ctx *exec_ctx, void *arg, kest_cq_completion * /*ignored*/) {
  state_watcher *w = static_cast<state_watcher *>(arg);
  bool should_delete = false;
  zup_mu_lock(&w->mu);
  switch (w->phase) {
    case KEST_WATCH_WAITING:
    case KEST_WATCH_CALLED_BACK: ZUP_UNREACHABLE_CODE(return );
    case KEST_WATCH_CALLING_BACK: w->phase = KEST_WATCH_CALLED_BACK; break;
    case KEST_WATCH_CALLING_BACK_AND_FINISHED: should_delete = true; break;
  }
  zup_mu_unlock(&w->mu);
  if (should_delete) delete_state_watcher(exec_ctx, w);
}

// One trigger has run; w->mu is held. Returns true when the watcher is to be deleted.
bool partly_done_locked(kest_exec_ctx *exec_ctx, state_watcher *w) {
  switch (w->phase) {
    case KEST_WATCH_WAITING:
      w->phase = KEST_WATCH_CALLING_BACK;
      kest_cq_end_op(exec_ctx, w->cq, w->tag, w->success, finished_completion, w, &w->completion);
      return false;
    case KEST_WATCH_CALLING_BACK: w->phase = KEST_WATCH_CALLING_BACK_AND_FINISHED; return false;
    case KEST_WATCH_CALLING_BACK_AND_FINISHED: ZUP_UNREACHABLE_CODE(return false);
    case KEST_WATCH_CALLED_BACK: return true;
  }
  return false;
}

void watch_complete(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  state_watcher *w = static_cast<state_watcher *>(arg);
  kest_timer_cancel(exec_ctx, &w->alarm);
  zup_mu_lock(&w->mu);
  w->watch_done = true;
  w->success = 1;
  const bool should_delete = partly_done_locked(exec_ctx, w);
  zup_mu_unlock(&w->mu);
  if (should_delete) delete_state_watcher(exec_ctx, w);
}

void timeout_complete(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  state_watcher *w = static_cast<state_watcher *>(arg);
  zup_mu_lock(&w->mu);
  // A watch left registered would hold the channel (and its pollset) until the state
  // next changes, which may be never; it comes back through watch_complete, queued, so
  // w (kept by that pending trigger) stays valid.
  if (w->watching && !w->watch_done) {
    kest_channel_client_cancel_watch(
        exec_ctx, kest_channel_stack_last_element(kest_channel_get_channel_stack(w->channel)),
        &w->on_complete);
  }
  bool should_delete = partly_done_locked(exec_ctx, w);
  if (!w->watching) should_delete = partly_done_locked(exec_ctx, w);
  zup_mu_unlock(&w->mu);
  if (should_delete) delete_state_watcher(exec_ctx, w);
}

}  // namespace

extern "C" kest_connectivity_state kest_channel_check_connectivity_state(kest_channel *channel,
                                                                         int try_to_connect) {
  KEST_API_TRACE(KEST_TRACE_CHANNEL_CHECK_CONNECTIVITY, static_cast<void *>(channel),
                 try_to_connect);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_channel_element *elem =
      kest_channel_stack_last_element(kest_channel_get_channel_stack(channel));
  kest_connectivity_state state = KEST_CHANNEL_FATAL_FAILURE;
  if (!kest_channel_client_check_connectivity(&exec_ctx, elem, try_to_connect, &state)) {
    zup_log(ZUP_ERROR, KEST_LOG_CHECK_NOT_CLIENT_CHANNEL, elem->filter->name);
    state = KEST_CHANNEL_FATAL_FAILURE;
  }
  kest_exec_ctx_finish(&exec_ctx);
  return state;
}

extern "C" void kest_channel_watch_connectivity_state(kest_channel *channel,
                                                      kest_connectivity_state last_observed_state,
                                                      zup_timespec deadline,
                                                      kest_completion_queue *cq, void *tag) {
  KEST_API_TRACE(KEST_TRACE_CHANNEL_WATCH_CONNECTIVITY, static_cast<void *>(channel),
                 static_cast<int>(last_observed_state), static_cast<long long>(deadline.tv_sec),
                 static_cast<int>(deadline.tv_nsec), static_cast<int>(deadline.clock_type),
                 static_cast<void *>(cq), tag);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  state_watcher *w = static_cast<state_watcher *>(zup_malloc(sizeof(*w)));
  kest_cq_begin_op(cq, tag);
  zup_mu_init(&w->mu);
  kest_closure_init(&w->on_complete, watch_complete, w);
  w->phase = KEST_WATCH_WAITING;
  w->state = last_observed_state;
  w->success = 0;
  w->watch_done = false;
  w->cq = cq;
  w->tag = tag;
  w->channel = channel;
  // Held by every watcher, so that the channel outlives the event's done function.
  kest_channel_internal_ref(channel);
  kest_channel_element *elem =
      kest_channel_stack_last_element(kest_channel_get_channel_stack(channel));
  // Held while arming, so that the alarm's callback sees whether a watch started.
  zup_mu_lock(&w->mu);
  kest_timer_init(&exec_ctx, &w->alarm, zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC),
                  timeout_complete, w, zup_now(ZUP_CLOCK_MONOTONIC));
  w->watching = kest_channel_client_watch_connectivity(&exec_ctx, elem, kest_cq_pollset(cq),
                                                       &w->state, &w->on_complete);
  zup_mu_unlock(&w->mu);
  kest_exec_ctx_finish(&exec_ctx);
}
