/*
 * Turns changes of one state into closures handed to the exec_ctx, using a singly linked list of
 * heap-allocated watchers. A registration whose believed state is already stale is answered at
 * once and allocates nothing; otherwise a node waits until a set, a cancellation or the destroy
 * unlinks it, queues its closure and frees it. Init must run before any other call on a tracker,
 * and destroy ends its use by releasing the name and the remaining nodes.
 */
#include "src/core/transport/connectivity_state.h"

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/trace.h"

int kest_connectivity_state_trace = 0;

const char *kest_connectivity_state_name(kest_connectivity_state state) {
  switch (state) {
    case KEST_CHANNEL_IDLE: return "IDLE";
    case KEST_CHANNEL_CONNECTING: return "CONNECTING";
    case KEST_CHANNEL_READY: return "READY";
    case KEST_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case KEST_CHANNEL_FATAL_FAILURE: return "FATAL_FAILURE";
  }
  ZUP_UNREACHABLE_CODE(return "UNKNOWN");
}

void kest_connectivity_state_init(kest_connectivity_state_tracker *tracker,
                                  kest_connectivity_state init_state, const char *name) {
  tracker->current_state = init_state;
  tracker->watchers = nullptr;
  // The tracker keeps its own copy, so the caller's buffer need not outlive this call.
  tracker->name = zup_strdup(name);
}

void kest_connectivity_state_destroy(kest_exec_ctx *exec_ctx,
                                     kest_connectivity_state_tracker *tracker) {
  while (kest_connectivity_state_watcher *w = tracker->watchers) {
    tracker->watchers = w->next;
    // Compared before the write below, which would make the two equal. A watcher holding READY
    // gets FATAL_FAILURE and success true; one already holding FATAL_FAILURE gets success false.
    bool success = *w->current != KEST_CHANNEL_FATAL_FAILURE;
    if (success) *w->current = KEST_CHANNEL_FATAL_FAILURE;
    kest_exec_ctx_enqueue(exec_ctx, w->notify, success, nullptr);
    zup_free(w);
  }
  zup_free(tracker->name);
  tracker->name = nullptr;
}

kest_connectivity_state kest_connectivity_state_check(kest_connectivity_state_tracker *tracker) {
  if (kest_tracer_flag_get(&kest_connectivity_state_trace)) {
    zup_log(ZUP_DEBUG, "CONWATCH: %p %s: get %s", static_cast<void *>(tracker), tracker->name,
            kest_connectivity_state_name(tracker->current_state));
  }
  return tracker->current_state;
}

int kest_connectivity_state_notify_on_state_change(kest_exec_ctx *exec_ctx,
                                                   kest_connectivity_state_tracker *tracker,
                                                   kest_connectivity_state *current,
                                                   kest_closure *notify) {
  if (kest_tracer_flag_get(&kest_connectivity_state_trace)) {
    if (current == nullptr) {
      zup_log(ZUP_DEBUG, "CONWATCH: %p %s: unsubscribe notify=%p", static_cast<void *>(tracker),
              tracker->name, static_cast<void *>(notify));
    } else {
      zup_log(ZUP_DEBUG, "CONWATCH: %p %s: from %s [cur=%s] notify=%p",
              static_cast<void *>(tracker), tracker->name, kest_connectivity_state_name(*current),
              kest_connectivity_state_name(tracker->current_state), static_cast<void *>(notify));
    }
  }
  if (current == nullptr) {
    // link addresses the pointer that leads to the node, so removing the head needs no special
    // case. With no match, nothing is queued; with one, the watcher's state variable is left as it
    // was.
    for (kest_connectivity_state_watcher **link = &tracker->watchers; *link != nullptr;
         link = &(*link)->next) {
      kest_connectivity_state_watcher *w = *link;
      if (w->notify != notify) continue;
      *link = w->next;
      kest_exec_ctx_enqueue(exec_ctx, notify, false, nullptr);
      zup_free(w);
      break;
    }
    return 0;
  }
  if (*current != tracker->current_state) {
    *current = tracker->current_state;
    kest_exec_ctx_enqueue(exec_ctx, notify, true, nullptr);
  } else {
    auto *w = static_cast<kest_connectivity_state_watcher *>(
        zup_malloc(sizeof(kest_connectivity_state_watcher)));
    // The address is kept, not the value: the variable must stay valid until notify is queued,
    // because a later set or destroy writes through it.
    w->current = current;
    w->notify = notify;
    w->next = tracker->watchers;
    tracker->watchers = w;
  }
  // Reports IDLE on both paths: a caller that believed READY while the tracker is IDLE has its
  // notify queued and still gets 1.
  return tracker->current_state == KEST_CHANNEL_IDLE;
}

void kest_connectivity_state_set(kest_exec_ctx *exec_ctx, kest_connectivity_state_tracker *tracker,
                                 kest_connectivity_state state, const char *reason) {
  if (kest_tracer_flag_get(&kest_connectivity_state_trace)) {
    zup_log(ZUP_DEBUG, "SET: %p %s: %s --> %s [%s]", static_cast<void *>(tracker), tracker->name,
            kest_connectivity_state_name(tracker->current_state),
            kest_connectivity_state_name(state), reason != nullptr ? reason : "(null)");
  }
  // Comes before the assertion, so setting FATAL_FAILURE a second time is harmless.
  if (tracker->current_state == state) return;
  ZUP_ASSERT(tracker->current_state != KEST_CHANNEL_FATAL_FAILURE);
  tracker->current_state = state;
  // Drains the list from the head, so the newest watcher is queued first and the list ends up
  // empty.
  while (kest_connectivity_state_watcher *w = tracker->watchers) {
    tracker->watchers = w->next;
    *w->current = state;
    kest_exec_ctx_enqueue(exec_ctx, w->notify, true, nullptr);
    zup_free(w);
  }
}
