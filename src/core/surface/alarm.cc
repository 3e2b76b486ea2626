/*
 * Posts an event to a completion queue when a deadline passes or the alarm is cancelled. Creation
 * announces the operation and arms a timer; alarm_cb ends the operation with the timer's success
 * flag, and alarm_event_done drops the event's reference once the queue is done with the record.
 * Cancelling leaves the alarm allocated, while destroying cancels first, then gives up the queue
 * and the application's reference.
 */
#include <kest/kest.h>
#include <kest/support/alloc.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/timer.h"
#include "src/core/surface/completion_queue.h"

struct kest_alarm {
  kest_timer timer;
  kest_cq_completion completion;
  kest_completion_queue *cq;
  void *tag;
  // The application's reference and the event's: kest_alarm_destroy may come while the
  // event, whose record lies in here, is still queued.
  zup_refcount refs;
};

namespace {

void alarm_unref(kest_alarm *alarm) {
  if (zup_unref(&alarm->refs)) zup_free(alarm);
}

void alarm_event_done(kest_exec_ctx *, void *arg, kest_cq_completion *) {
  alarm_unref(static_cast<kest_alarm *>(arg));
}

void alarm_cb(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  kest_alarm *alarm = static_cast<kest_alarm *>(arg);
  // The completion record is part of the alarm, so its memory must last until alarm_event_done
  // runs.
  kest_cq_end_op(exec_ctx, alarm->cq, alarm->tag, success, alarm_event_done, alarm,
                 &alarm->completion);
}

}  // namespace

extern "C" kest_alarm *kest_alarm_create(kest_completion_queue *cq, zup_timespec deadline,
                                         void *tag) {
  KEST_API_TRACE(
      "kest_alarm_create(cq=%p, deadline=zup_timespec { tv_sec: %lld, tv_nsec: %d, "
      "clock_type: %d }, tag=%p)",
      static_cast<void *>(cq), static_cast<long long>(deadline.tv_sec),
      static_cast<int>(deadline.tv_nsec), static_cast<int>(deadline.clock_type), tag);
  kest_alarm *alarm = static_cast<kest_alarm *>(zup_malloc(sizeof(kest_alarm)));
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  zup_ref_init(&alarm->refs, 2);
  // The alarm's own hold on the queue, released in kest_alarm_destroy.
  kest_cq_internal_ref(cq);
  alarm->cq = cq;
  alarm->tag = tag;
  // Announced before the timer is armed: a thread already polling may run a due timer
  // at once, on its own execution context.
  kest_cq_begin_op(cq, tag);
  // The deadline may come on another clock; it is converted to match the monotonic now passed
  // along with it.
  kest_timer_init(&exec_ctx, &alarm->timer, zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC),
                  alarm_cb, alarm, zup_now(ZUP_CLOCK_MONOTONIC));
  kest_exec_ctx_finish(&exec_ctx);
  return alarm;
}

extern "C" void kest_alarm_cancel(kest_alarm *alarm) {
  KEST_API_TRACE("kest_alarm_cancel(alarm=%p)", static_cast<void *>(alarm));
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_timer_cancel(&exec_ctx, &alarm->timer);
  kest_exec_ctx_finish(&exec_ctx);
}

extern "C" void kest_alarm_destroy(kest_alarm *alarm) {
  KEST_API_TRACE("kest_alarm_destroy(alarm=%p)", static_cast<void *>(alarm));
  // Comes first: it uses the timer inside the alarm, which the unref below may free.
  kest_alarm_cancel(alarm);
  kest_cq_internal_unref(alarm->cq);
  alarm_unref(alarm);
}
