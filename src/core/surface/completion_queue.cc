/*
 * Implements completion queues: an operation is announced with begin_op, delivered by end_op into
 * a circular singly linked list, and taken out by next (oldest first) or pluck (by tag). The list,
 * the plucker table and the shutdown flags are guarded by kest_polling_mu, which waiters hold when
 * they enter the pollset. Two counters work side by side: pending_events decides when the queue
 * shuts down, owning_refs when it moves to the freelist for reuse. The freelist has its own mutex,
 * so kest_cq_global_init must run before the first queue is created.
 */
#include "src/core/surface/completion_queue.h"

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/iocp.h"

// The queue allocates no memory for events: it links records supplied by the callers of end_op,
// which must stay valid until their done callback runs.
struct kest_completion_queue {
  // One thread waiting in pluck. worker points into that thread's stack frame, so the entry must
  // be gone before pluck returns.
  struct plucker {
    kest_pollset_worker *worker;
    void *tag;
  };

  /* Sentinel of the circular list of delivered events not yet taken; only next used. */
  kest_cq_completion completed_head;
  // The newest record, or the sentinel itself when the list is empty, so appending needs no
  // special case.
  kest_cq_completion *completed_tail;
  /* 1 until the application asks for shutdown, plus one per announced event. */
  zup_refcount pending_events;
  // Held by the application, by the pending pollset shutdown and by each thread inside next or
  // pluck, besides holders that use kest_cq_internal_ref.
  zup_refcount owning_refs;
  kest_pollset pollset;
  // Set once pending_events has reached zero; no further event may be delivered after that.
  int shutdown;
  // Makes repeated shutdown calls harmless: only the first gives up the initial pending count.
  int shutdown_called;
  int is_server_cq;
  int num_pluckers;
  plucker pluckers[KEST_MAX_CQ_PLUCKERS];
  kest_closure pollset_shutdown_done;
  kest_completion_queue *next_free;
};

namespace {

// Released queues, kept with their pollsets for reuse until library shutdown.
kest_completion_queue *g_freelist;
zup_mu g_freelist_mu;

// The lowest bit of a record's next is that record's own success, and the rest is the address of
// its successor, so records must lie at even addresses. A successful record followed by one at
// 0x2000 holds 0x2001; a failed one holds 0x2000.
constexpr uintptr_t kSuccessBit = 1;

kest_cq_completion *link_target(uintptr_t link) {
  return reinterpret_cast<kest_cq_completion *>(link & ~kSuccessBit);
}

uintptr_t address_of(kest_cq_completion *c) { return reinterpret_cast<uintptr_t>(c); }

void on_pollset_shutdown_done(kest_exec_ctx *, void *arg, bool) {
  kest_cq_internal_unref(static_cast<kest_completion_queue *>(arg));
}

// The last pending event is gone; under kest_polling_mu.
void begin_queue_shutdown(kest_exec_ctx *exec_ctx, kest_completion_queue *cc) {
  cc->shutdown = 1;
  // The closure drops the second owning reference from create, so the queue cannot be reused
  // before its pollset has finished shutting down.
  kest_pollset_shutdown(exec_ctx, &cc->pollset, &cc->pollset_shutdown_done);
}

bool is_plucker(const kest_completion_queue *cc, const kest_pollset_worker *w) {
  for (int i = 0; i < cc->num_pluckers; i++) {
    if (cc->pluckers[i].worker == w) return true;
  }
  return false;
}

// Wakes the thread that should take an event with tag, under kest_polling_mu: its
// plucker, else a thread in next. Waking any one waiter is not enough once pluckers
// wait: a plucker of another tag would go back to sleep and leave a thread in next
// asleep beside the event until some later poll happens to hand it the port.
void kick_taker(kest_completion_queue *cc, void *tag) {
  for (int i = 0; i < cc->num_pluckers; i++) {
    if (cc->pluckers[i].tag == tag) {
      kest_pollset_kick(&cc->pollset, cc->pluckers[i].worker);
      return;
    }
  }
  // Without pluckers, any waiter is in next and can take any event, so the choice is left to the
  // pollset.
  if (cc->num_pluckers == 0) {
    kest_pollset_kick(&cc->pollset, nullptr);
    return;
  }
  kest_pollset_worker *root = &cc->pollset.root_worker;
  for (kest_pollset_worker *w = root->links[KEST_POLLSET_WORKER_LINK_POLLSET].next; w != root;
       w = w->links[KEST_POLLSET_WORKER_LINK_POLLSET].next) {
    // A worker already kicked has a wakeup to answer, so the search goes on and a second event can
    // wake a second thread.
    if (!w->kicked && !is_plucker(cc, w)) {
      kest_pollset_kick(&cc->pollset, w);
      return;
    }
  }
  // No thread in next sleeps: one may be the port poller. A thread between two polls
  // looks at the list before it polls again.
  if (cc->pollset.has_port_poller) kest_iocp_kick();
}

// Under kest_polling_mu.
void add_plucker(kest_completion_queue *cc, void *tag, kest_pollset_worker *worker) {
  // There is no bounds check here: pluck compares num_pluckers with the maximum under the same
  // lock first.
  cc->pluckers[cc->num_pluckers].tag = tag;
  cc->pluckers[cc->num_pluckers].worker = worker;
  cc->num_pluckers++;
}

// Under kest_polling_mu.
void del_plucker(kest_completion_queue *cc, void *tag, kest_pollset_worker *worker) {
  for (int i = 0; i < cc->num_pluckers; i++) {
    // The tag alone is not enough, as two threads may pluck the same tag.
    if (cc->pluckers[i].tag == tag && cc->pluckers[i].worker == worker) {
      cc->num_pluckers--;
      // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
      cc->pluckers[i] = cc->pluckers[cc->num_pluckers];
      return;
    }
  }
  ZUP_UNREACHABLE_CODE(return );
}

kest_event make_event(kest_completion_type type, int success = 0, void *tag = nullptr) {
  kest_event ev;
  ev.type = type;
  ev.success = success;
  ev.tag = tag;
  return ev;
}

// Unlinks c, whose predecessor is prev, under kest_polling_mu. The predecessor keeps its
// own success bit.
void unlink_after(kest_completion_queue *cc, kest_cq_completion *prev, kest_cq_completion *c) {
  // Only the address part is replaced. c->next is left alone because take_out still reads the
  // success bit of c from it.
  prev->next = (prev->next & kSuccessBit) | (c->next & ~kSuccessBit);
  // When the only record is taken, prev is the sentinel and the queue is back in its empty state.
  if (c == cc->completed_tail) cc->completed_tail = prev;
}

// Called with kest_polling_mu held for a record just unlinked; releases the mutex, hands
// the record back and describes the event.
kest_event take_out(kest_exec_ctx *exec_ctx, kest_cq_completion *c) {
  zup_mu_unlock(&kest_polling_mu);
  // The event is copied out before done runs, because done may free the record, as the one for
  // pings does.
  const kest_event ev =
      make_event(KEST_OP_COMPLETE, static_cast<int>(c->next & kSuccessBit), c->tag);
  c->done(exec_ctx, c->done_arg, c);
  return ev;
}

void trace_return(kest_completion_queue *cc, const kest_event &ev) {
  if (!kest_tracer_flag_get(&kest_api_trace)) return;
  char *text = kest_event_string(&ev);
  zup_log(ZUP_INFO, "RETURN_EVENT[%p]: %s", static_cast<void *>(cc), text);
  zup_free(text);
}

}  // namespace

extern "C" kest_completion_queue *kest_completion_queue_create(void *reserved) {
  KEST_API_TRACE("kest_completion_queue_create(reserved=%p)", reserved);
  ZUP_ASSERT(!reserved);
  kest_completion_queue *cc;
  zup_mu_lock(&g_freelist_mu);
  if (g_freelist != nullptr) {
    cc = g_freelist;
    g_freelist = cc->next_free;
  } else {
    // Only new memory needs its pollset initialised; a reused queue had its pollset reset on
    // release. The fields below are set in both cases.
    cc = static_cast<kest_completion_queue *>(zup_malloc(sizeof(kest_completion_queue)));
    kest_pollset_init(&cc->pollset);
  }
  zup_mu_unlock(&g_freelist_mu);
  // With two announced events the count goes from 1 to 3; shutdown lowers it to 2, and the second
  // end_op brings it to 0 and starts the pollset shutdown.
  zup_ref_init(&cc->pending_events, 1);
  // One for the application, one for the pollset shutdown.
  zup_ref_init(&cc->owning_refs, 2);
  cc->completed_head.next = address_of(&cc->completed_head);
  cc->completed_tail = &cc->completed_head;
  cc->shutdown = 0;
  cc->shutdown_called = 0;
  cc->is_server_cq = 0;
  cc->num_pluckers = 0;
  cc->next_free = nullptr;
  kest_closure_init(&cc->pollset_shutdown_done, on_pollset_shutdown_done, cc);
  return cc;
}

void kest_cq_internal_ref(kest_completion_queue *cc) { zup_ref(&cc->owning_refs); }

void kest_cq_internal_unref(kest_completion_queue *cc) {
  if (!zup_unref(&cc->owning_refs)) return;
  // The queue must be drained before its last reference goes, since a record left in the list
  // would never get its done callback.
  ZUP_ASSERT(cc->completed_head.next == (uintptr_t)&cc->completed_head);
  kest_pollset_reset(&cc->pollset);
  zup_mu_lock(&g_freelist_mu);
  cc->next_free = g_freelist;
  g_freelist = cc;
  zup_mu_unlock(&g_freelist_mu);
}

// Must precede the matching end_op and come while the count is above zero; at zero the pollset
// shutdown has already begun.
void kest_cq_begin_op(kest_completion_queue *cc, void *) { zup_ref(&cc->pending_events); }

void kest_cq_end_op(kest_exec_ctx *exec_ctx, kest_completion_queue *cc, void *tag, int success,
                    kest_cq_done_cb done, void *done_arg, kest_cq_completion *storage) {
  storage->tag = tag;
  storage->done = done;
  storage->done_arg = done_arg;
  // As the new tail, the record points back to the sentinel, and any nonzero success is folded
  // into the one bit.
  storage->next = address_of(&cc->completed_head) | (success != 0 ? kSuccessBit : 0);

  zup_mu_lock(&kest_polling_mu);
  // The count drops and the record is linked under one lock, so a waiter that sees the shutdown
  // flag also finds this last event in the list.
  const bool last = zup_unref(&cc->pending_events);
  cc->completed_tail->next = address_of(storage) | (cc->completed_tail->next & kSuccessBit);
  cc->completed_tail = storage;
  if (last) {
    ZUP_ASSERT(!cc->shutdown);
    ZUP_ASSERT(cc->shutdown_called);
    begin_queue_shutdown(exec_ctx, cc);
  } else {
    kick_taker(cc, tag);
  }
  zup_mu_unlock(&kest_polling_mu);
}

extern "C" kest_event kest_completion_queue_next(kest_completion_queue *cc, zup_timespec deadline,
                                                 void *reserved) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE(
      "kest_completion_queue_next(cc=%p, deadline=zup_timespec { tv_sec: %lld, tv_nsec: %d, "
      "clock_type: %d }, reserved=%p)",
      static_cast<void *>(cc), static_cast<long long>(deadline.tv_sec),
      static_cast<int>(deadline.tv_nsec), static_cast<int>(deadline.clock_type), reserved);
  ZUP_ASSERT(!reserved);
  deadline = zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC);

  kest_event ev;
  kest_pollset_worker worker;
  // Keeps the queue off the freelist while this thread uses it, even if another thread destroys it
  // meanwhile.
  kest_cq_internal_ref(cc);
  zup_mu_lock(&kest_polling_mu);
  for (bool first_pass = true;; first_pass = false) {
    kest_cq_completion *c = link_target(cc->completed_head.next);
    if (c != &cc->completed_head) {
      unlink_after(cc, &cc->completed_head, c);
      ev = take_out(&exec_ctx, c);
      break;
    }
    // Tested after the list, so remaining events are handed out before shutdown is reported.
    if (cc->shutdown) {
      zup_mu_unlock(&kest_polling_mu);
      ev = make_event(KEST_QUEUE_SHUTDOWN);
      break;
    }
    const zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
    // Skipped on the first pass, so a deadline already past still gets one poll and a second look
    // at the list before the timeout.
    if (!first_pass && zup_time_cmp(now, deadline) >= 0) {
      zup_mu_unlock(&kest_polling_mu);
      ev = make_event(KEST_QUEUE_TIMEOUT);
      break;
    }
    // Entered with the mutex held, and the loop relies on holding it again on return. A wakeup
    // promises nothing, so the list is checked afresh.
    kest_pollset_work(&exec_ctx, &cc->pollset, &worker, now, deadline);
  }
  trace_return(cc, ev);
  kest_cq_internal_unref(cc);
  kest_exec_ctx_finish(&exec_ctx);
  return ev;
}

extern "C" kest_event kest_completion_queue_pluck(kest_completion_queue *cc, void *tag,
                                                  zup_timespec deadline, void *reserved) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE(
      "kest_completion_queue_pluck(cc=%p, tag=%p, deadline=zup_timespec { tv_sec: %lld, "
      "tv_nsec: %d, clock_type: %d }, reserved=%p)",
      static_cast<void *>(cc), tag, static_cast<long long>(deadline.tv_sec),
      static_cast<int>(deadline.tv_nsec), static_cast<int>(deadline.clock_type), reserved);
  ZUP_ASSERT(!reserved);
  deadline = zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC);

  kest_event ev;
  kest_pollset_worker worker;
  kest_cq_internal_ref(cc);
  zup_mu_lock(&kest_polling_mu);
  for (bool first_pass = true;; first_pass = false) {
    kest_cq_completion *found = nullptr;
    kest_cq_completion *prev = &cc->completed_head;
    // prev trails c because the list has no back links and unlinking needs the predecessor. Of
    // several events with this tag, the oldest is taken.
    for (kest_cq_completion *c = link_target(prev->next); c != &cc->completed_head;
         prev = c, c = link_target(c->next)) {
      if (c->tag == tag) {
        found = c;
        break;
      }
    }
    if (found != nullptr) {
      unlink_after(cc, prev, found);
      ev = take_out(&exec_ctx, found);
      break;
    }
    // Unlike next, this may report shutdown while events with other tags are still listed; they
    // stay there for later calls.
    if (cc->shutdown) {
      zup_mu_unlock(&kest_polling_mu);
      ev = make_event(KEST_QUEUE_SHUTDOWN);
      break;
    }
    // A full table is reported as a timeout at once, even if the deadline is still ahead.
    if (cc->num_pluckers == KEST_MAX_CQ_PLUCKERS) {
      zup_log(ZUP_DEBUG, "Too many outstanding kest_completion_queue_pluck calls: maximum is %d",
              KEST_MAX_CQ_PLUCKERS);
      zup_mu_unlock(&kest_polling_mu);
      ev = make_event(KEST_QUEUE_TIMEOUT);
      break;
    }
    // Registered before the poll, so that kick_taker can find this thread by its tag when the
    // event arrives.
    add_plucker(cc, tag, &worker);
    const zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
    if (!first_pass && zup_time_cmp(now, deadline) >= 0) {
      del_plucker(cc, tag, &worker);
      zup_mu_unlock(&kest_polling_mu);
      ev = make_event(KEST_QUEUE_TIMEOUT);
      break;
    }
    kest_pollset_work(&exec_ctx, &cc->pollset, &worker, now, deadline);
    del_plucker(cc, tag, &worker);
  }
  trace_return(cc, ev);
  kest_cq_internal_unref(cc);
  kest_exec_ctx_finish(&exec_ctx);
  return ev;
}

extern "C" void kest_completion_queue_shutdown(kest_completion_queue *cc) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE("kest_completion_queue_shutdown(cc=%p)", static_cast<void *>(cc));
  zup_mu_lock(&kest_polling_mu);
  if (!cc->shutdown_called) {
    cc->shutdown_called = 1;
    // If announced events remain, the count stays above zero and the last end_op begins the
    // shutdown instead.
    if (zup_unref(&cc->pending_events)) {
      ZUP_ASSERT(!cc->shutdown);
      begin_queue_shutdown(&exec_ctx, cc);
    }
  }
  zup_mu_unlock(&kest_polling_mu);
  kest_exec_ctx_finish(&exec_ctx);
}

extern "C" void kest_completion_queue_destroy(kest_completion_queue *cc) {
  KEST_API_TRACE("kest_completion_queue_destroy(cc=%p)", static_cast<void *>(cc));
  // Has no further effect if the application already asked for shutdown. The unref then drops the
  // application's own reference.
  kest_completion_queue_shutdown(cc);
  kest_cq_internal_unref(cc);
}

kest_pollset *kest_cq_pollset(kest_completion_queue *cc) { return &cc->pollset; }

void kest_cq_mark_server_cq(kest_completion_queue *cc) { cc->is_server_cq = 1; }

int kest_cq_is_server_cq(kest_completion_queue *cc) { return cc->is_server_cq; }

int kest_cq_num_pluckers_for_testing(kest_completion_queue *cc) {
  zup_mu_lock(&kest_polling_mu);
  const int n = cc->num_pluckers;
  zup_mu_unlock(&kest_polling_mu);
  return n;
}

void kest_cq_global_init(void) {
  zup_mu_init(&g_freelist_mu);
  g_freelist = nullptr;
}

void kest_cq_global_shutdown(void) {
  zup_mu_destroy(&g_freelist_mu);
  // Walks the list without the lock, so no queue may be created or released any more. Queues still
  // referenced are not on the list and are not freed here.
  while (g_freelist != nullptr) {
    kest_completion_queue *cc = g_freelist;
    g_freelist = cc->next_free;
    kest_pollset_destroy(&cc->pollset);
    zup_free(cc);
  }
}

// Returns a newly allocated string in each case, null event included; the caller frees it with
// zup_free, as trace_return does.
char *kest_event_string(const kest_event *ev) {
  if (ev == nullptr) return zup_strdup("null");
  char *out = nullptr;
  switch (ev->type) {
    case KEST_QUEUE_SHUTDOWN: return zup_strdup("QUEUE_SHUTDOWN");
    case KEST_QUEUE_TIMEOUT: return zup_strdup("QUEUE_TIMEOUT");
    case KEST_OP_COMPLETE:
      zup_asprintf(&out, "OP_COMPLETE: tag:%p %s", ev->tag, ev->success ? "OK" : "ERROR");
      return out;
  }
  return zup_strdup("");
}
