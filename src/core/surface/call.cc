/*
 * Manages the life of a call, from creation through deadline and cancellation to destruction. The
 * call record and its filter stack share one allocation, and the reference count sits in the
 * stack; when it reaches zero, destroy_call tears the call down. Pending timers and cancellations
 * each hold a reference. Cancelling records a status under the call's mutex and queues a closure
 * that later sends the operation down the stack. A client call made from a server call may take
 * over its parent's deadline, and sits in a list guarded by the parent's mutex.
 */
#include "src/core/surface/call.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"
#include "src/core/surface/call_internal.h"
#include "src/core/surface/channel.h"
#include "src/core/surface/completion_queue.h"
#include "src/core/surface/surface_texts.h"

namespace {

const char *text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// The stack starts KEST_CALL_RECORD_SIZE bytes after the start of the record; call_of reverses
// this step, so both must use the same offset.
kest_call_stack *call_stack_of(kest_call *call) {
  return reinterpret_cast<kest_call_stack *>(reinterpret_cast<char *>(call) +
                                             KEST_CALL_RECORD_SIZE);
}

kest_call *call_of(kest_call_stack *stack) {
  return reinterpret_cast<kest_call *>(reinterpret_cast<char *>(stack) - KEST_CALL_RECORD_SIZE);
}

// The call stack's destroy callback: the last reference is gone.
void destroy_call(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  kest_call *c = static_cast<kest_call *>(arg);
  kest_metadata_batch_destroy(&c->metadata_batch[1][0]);
  kest_metadata_batch_destroy(&c->metadata_batch[1][1]);
  if (c->receiving_stream != nullptr) kest_byte_stream_destroy(exec_ctx, c->receiving_stream);
  kest_call_stack_destroy(exec_ctx, call_stack_of(c));
  kest_channel_internal_unref(exec_ctx, c->channel);
  zup_mu_destroy(&c->mu);
  for (int i = 0; i < KEST_STATUS_SOURCE_COUNT; i++) {
    if (c->status[i].details != nullptr) kest_mdstr_unref(c->status[i].details);
  }
  for (int i = 0; i < c->send_extra_metadata_count; i++) {
    // kest_call_create stored these elements without taking references, so the caller's references
    // pass to the call and any still counted here are released.
    kest_mdelem_unref(c->send_extra_metadata[i].md);
  }
  for (int i = 0; i < KEST_CONTEXT_COUNT; i++) {
    if (c->context[i].destroy != nullptr) c->context[i].destroy(c->context[i].value);
  }
  if (c->cq != nullptr) kest_cq_internal_unref(c->cq);
  // Frees the call stack too, as it lies in the same block.
  zup_free(c);
}

// A pending cancellation: the op goes down once the caller's lock is released.
struct termination_closure {
  // Used twice in turn: first to run send_cancel, then as the operation's completion that runs
  // done_termination.
  kest_closure closure;
  kest_call *call;
  kest_status_code status;
  kest_transport_stream_op op;
};

void done_termination(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  termination_closure *tc = static_cast<termination_closure *>(arg);
  // Matches the reference taken in kest_call_cancel_locked; tc and the operation inside it are
  // gone after the next line.
  kest_call_internal_unref(exec_ctx, tc->call);
  zup_free(tc);
}

void send_cancel(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  termination_closure *tc = static_cast<termination_closure *>(arg);
  memset(&tc->op, 0, sizeof(tc->op));
  tc->op.cancel_with_status = tc->status;
  kest_closure_init(&tc->closure, done_termination, tc);
  tc->op.on_complete = &tc->closure;
  tc->op.context = tc->call->context;
  kest_call_element *elem = kest_call_stack_element(call_stack_of(tc->call), 0);
  elem->filter->start_transport_stream_op(exec_ctx, elem, &tc->op);
}

void call_alarm(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  kest_call *call = static_cast<kest_call *>(arg);
  zup_mu_lock(&call->mu);
  call->have_alarm = 0;
  // False means that the timer was cancelled, so the deadline did not pass.
  if (success) {
    kest_call_cancel_locked(exec_ctx, call, KEST_STATUS_DEADLINE_EXCEEDED,
                            KEST_DETAILS_DEADLINE_EXCEEDED);
  }
  zup_mu_unlock(&call->mu);
  // After the unlock, because this may be the last reference, and destroy_call destroys the mutex.
  kest_call_internal_unref(exec_ctx, call);
}

// Parent and child are linked under the parent's mutex, which is held.
void link_child(kest_call *parent, kest_call *call) {
  if (parent->first_child == nullptr) {
    parent->first_child = call;
    call->sibling_next = call->sibling_prev = call;
  } else {
    // The list is a ring, so the first child's sibling_prev is the last child, and the new one
    // goes between them. With A and B present, adding C puts it after B and before A, and A stays
    // first.
    call->sibling_next = parent->first_child;
    call->sibling_prev = parent->first_child->sibling_prev;
    call->sibling_next->sibling_prev = call->sibling_prev->sibling_next = call;
  }
}

void unlink_child(kest_call *parent, kest_call *call) {
  if (call == parent->first_child) {
    // A call that is its own neighbour was the only child, so the list becomes empty; otherwise
    // the next sibling moves to the front.
    parent->first_child = call->sibling_next == call ? nullptr : call->sibling_next;
  }
  call->sibling_prev->sibling_next = call->sibling_next;
  call->sibling_next->sibling_prev = call->sibling_prev;
  call->sibling_next = call->sibling_prev = nullptr;
}

void propagate_from_parent(kest_call *call, kest_call *parent, uint32_t propagation_mask) {
  // Keeps the parent alive for the child; kest_call_destroy on the child releases it.
  kest_call_internal_ref(parent);
  ZUP_ASSERT(call->is_client);
  ZUP_ASSERT(!parent->is_client);
  zup_mu_lock(&parent->mu);
  if (propagation_mask & KEST_PROPAGATE_DEADLINE) {
    // zup_time_cmp asserts equal clocks, hence the conversion first. The child keeps the earlier
    // deadline: 30 s against a parent's 10 s leaves 10 s.
    call->send_deadline =
        zup_time_min(zup_convert_clock_type(call->send_deadline, parent->send_deadline.clock_type),
                     parent->send_deadline);
  }
  // A child must always take the stats context along.
  ZUP_ASSERT(propagation_mask & KEST_PROPAGATE_STALVO_STATS_CONTEXT);
  if (propagation_mask & KEST_PROPAGATE_STALVO_TRACING_CONTEXT) {
    // The null destroy marks the value as borrowed, so destroying the child does not release the
    // parent's context.
    kest_call_context_set(call, KEST_CONTEXT_TRACING, parent->context[KEST_CONTEXT_TRACING].value,
                          nullptr);
  }
  if (propagation_mask & KEST_PROPAGATE_CANCELLATION) call->cancellation_is_inherited = 1;
  link_child(parent, call);
  zup_mu_unlock(&parent->mu);
}

}  // namespace

kest_call *kest_call_create(kest_channel *channel, kest_call *parent_call,
                            uint32_t propagation_mask, kest_completion_queue *cq,
                            const void *server_transport_data, kest_mdelem **add_initial_metadata,
                            size_t add_initial_metadata_count, zup_timespec send_deadline) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_channel_stack *channel_stack = kest_channel_get_channel_stack(channel);
  // Read now: binding a transport grows it after the channel was made.
  const size_t call_stack_size = channel_stack->call_stack_size;
  kest_call *call = static_cast<kest_call *>(zup_malloc(KEST_CALL_RECORD_SIZE + call_stack_size));
  // Clears only the record; kest_call_stack_init sets up the stack behind it.
  memset(call, 0, sizeof(*call));
  zup_mu_init(&call->mu);
  call->channel = channel;
  call->cq = cq;
  call->parent = parent_call;
  call->is_client = server_transport_data == nullptr;
  if (call->is_client) {
    ZUP_ASSERT(add_initial_metadata_count < MAX_SEND_EXTRA_METADATA_COUNT);
    for (size_t i = 0; i < add_initial_metadata_count; i++) {
      call->send_extra_metadata[i].md = add_initial_metadata[i];
    }
    call->send_extra_metadata_count = static_cast<int>(add_initial_metadata_count);
  } else {
    ZUP_ASSERT(add_initial_metadata_count == 0);
    call->send_extra_metadata_count = 0;
  }
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) {
      kest_metadata_batch_init(&call->metadata_batch[i][j]);
      call->metadata_batch[i][j].deadline = zup_inf_future(ZUP_CLOCK_MONOTONIC);
    }
  }
  call->send_deadline = send_deadline;
  kest_channel_internal_ref(channel);
  kest_call_stack_init(&exec_ctx, channel_stack, 1, destroy_call, call, call->context,
                       server_transport_data, call_stack_of(call));
  if (cq != nullptr) {
    kest_cq_internal_ref(cq);
    kest_call_stack_set_pollset(&exec_ctx, call_stack_of(call), kest_cq_pollset(cq));
  }
  if (parent_call != nullptr) propagate_from_parent(call, parent_call, propagation_mask);
  // Comes after propagation, which may have shortened the deadline. An infinite deadline needs no
  // timer, and so takes no extra reference.
  if (zup_time_cmp(call->send_deadline, zup_inf_future(call->send_deadline.clock_type)) != 0) {
    zup_mu_lock(&call->mu);
    kest_call_set_deadline_alarm(&exec_ctx, call, call->send_deadline);
    zup_mu_unlock(&call->mu);
  }
  kest_exec_ctx_finish(&exec_ctx);
  return call;
}

void kest_call_set_completion_queue(kest_exec_ctx *exec_ctx, kest_call *call,
                                    kest_completion_queue *cq) {
  ZUP_ASSERT(cq);
  // Expects a call with no queue yet: the old pointer is overwritten without an unref, and
  // destroy_call releases just one.
  call->cq = cq;
  kest_cq_internal_ref(cq);
  kest_call_stack_set_pollset(exec_ctx, call_stack_of(call), kest_cq_pollset(cq));
}

kest_completion_queue *kest_call_get_completion_queue(kest_call *call) { return call->cq; }

void kest_call_internal_ref(kest_call *call) { kest_stream_ref(&call_stack_of(call)->refcount); }

void kest_call_internal_unref(kest_exec_ctx *exec_ctx, kest_call *call) {
  kest_stream_unref(exec_ctx, &call_stack_of(call)->refcount);
}

kest_call_stack *kest_call_get_call_stack(kest_call *call) { return call_stack_of(call); }

kest_call *kest_call_from_top_element(kest_call_element *elem) {
  return call_of(kest_call_stack_from_top_element(elem));
}

void kest_call_set_deadline_alarm(kest_exec_ctx *exec_ctx, kest_call *call, zup_timespec deadline) {
  // One timer field means one alarm at a time; a second request is logged and leaves the first
  // deadline in force.
  if (call->have_alarm) {
    zup_log(ZUP_ERROR, KEST_LOG_DEADLINE_ALARM_TWICE);
    return;
  }
  kest_call_internal_ref(call);
  call->have_alarm = 1;
  call->send_deadline = zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC);
  kest_timer_init(exec_ctx, &call->alarm, call->send_deadline, call_alarm, call,
                  zup_now(ZUP_CLOCK_MONOTONIC));
}

void kest_call_set_status_code(kest_call *call, status_source source, kest_status_code code) {
  // The first code for a source wins; later ones are ignored.
  if (call->status[source].is_set) return;
  call->status[source].is_set = 1;
  call->status[source].code = code;
}

// Takes over the caller's reference to details, which may be null, and releases the string it
// replaces.
void kest_call_set_status_details(kest_call *call, status_source source, kest_mdstr *details) {
  if (call->status[source].details != nullptr) kest_mdstr_unref(call->status[source].details);
  call->status[source].details = details;
}

// Must be called with the call's mutex held. It sends nothing itself: it stores the status and
// queues send_cancel, which would otherwise enter the filters under the lock. The status must not
// be KEST_STATUS_OK.
void kest_call_cancel_locked(kest_exec_ctx *exec_ctx, kest_call *call, kest_status_code status,
                             const char *description) {
  kest_mdstr *details = description != nullptr ? kest_mdstr_from_string(description) : nullptr;
  termination_closure *tc = static_cast<termination_closure *>(zup_malloc(sizeof(*tc)));
  ZUP_ASSERT(status != KEST_STATUS_OK);
  kest_call_set_status_code(call, KEST_STATUS_FROM_API, status);
  kest_call_set_status_details(call, KEST_STATUS_FROM_API, details);
  kest_closure_init(&tc->closure, send_cancel, tc);
  tc->call = call;
  tc->status = status;
  // Taken before queueing, so the call outlives the closure even if the application destroys it
  // meanwhile.
  kest_call_internal_ref(call);
  kest_exec_ctx_enqueue(exec_ctx, &tc->closure, true, nullptr);
}

extern "C" kest_call_error kest_call_cancel(kest_call *call, void *reserved) {
  KEST_API_TRACE(KEST_TRACE_CALL_CANCEL, static_cast<void *>(call), reserved);
  ZUP_ASSERT(!reserved);
  return kest_call_cancel_with_status(call, KEST_STATUS_CANCELLED, KEST_DETAILS_CANCELLED, nullptr);
}

extern "C" kest_call_error kest_call_cancel_with_status(kest_call *c, kest_status_code status,
                                                        const char *description, void *reserved) {
  KEST_API_TRACE(KEST_TRACE_CALL_CANCEL_WITH_STATUS, static_cast<void *>(c),
                 static_cast<int>(status), text_or_null(description), reserved);
  ZUP_ASSERT(reserved == NULL);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  zup_mu_lock(&c->mu);
  kest_call_cancel_locked(&exec_ctx, c, status, description);
  zup_mu_unlock(&c->mu);
  // Comes after the unlock, so that work queued above does not run with the mutex held.
  kest_exec_ctx_finish(&exec_ctx);
  return KEST_CALL_OK;
}

extern "C" void kest_call_destroy(kest_call *c) {
  KEST_API_TRACE(KEST_TRACE_CALL_DESTROY, static_cast<void *>(c));
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_call *parent = c->parent;
  if (parent != nullptr) {
    // The parent's mutex guards the sibling links, and it is released before the call's own is
    // taken, so the two are not held together.
    zup_mu_lock(&parent->mu);
    unlink_child(parent, c);
    zup_mu_unlock(&parent->mu);
    kest_call_internal_unref(&exec_ctx, parent);
  }
  zup_mu_lock(&c->mu);
  ZUP_ASSERT(!c->destroy_called);
  c->destroy_called = 1;
  // The mutex is held here and call_alarm locks it too, so the callback must not run inside this
  // call.
  if (c->have_alarm) kest_timer_cancel(&exec_ctx, &c->alarm);
  const bool cancel = !c->requested_final_op;
  zup_mu_unlock(&c->mu);
  // kest_call_cancel locks the mutex itself, so the decision is made under the lock and acted on
  // after it.
  if (cancel) kest_call_cancel(c, nullptr);
  // Gives up the reference from creation; c may be freed from here on.
  kest_call_internal_unref(&exec_ctx, c);
  kest_exec_ctx_finish(&exec_ctx);
}

extern "C" char *kest_call_get_peer(kest_call *call) {
  KEST_API_TRACE(KEST_TRACE_CALL_GET_PEER, static_cast<void *>(call));
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_call_element *elem = kest_call_stack_element(call_stack_of(call), 0);
  char *result = elem->filter->get_peer(&exec_ctx, elem);
  // The filter's answer comes first, then the channel's target, then a fixed text.
  if (result == nullptr) result = kest_channel_get_target(call->channel);
  if (result == nullptr) result = zup_strdup("unknown");
  kest_exec_ctx_finish(&exec_ctx);
  return result;
}

void kest_call_context_set(kest_call *call, kest_context_index index, void *value,
                           void (*destroy)(void *value)) {
  // The old value goes before the new one is stored, so setting the same owned value again would
  // leave a destroyed one in place.
  if (call->context[index].destroy != nullptr) {
    call->context[index].destroy(call->context[index].value);
  }
  call->context[index].value = value;
  call->context[index].destroy = destroy;
}

void *kest_call_context_get(kest_call *call, kest_context_index index) {
  return call->context[index].value;
}

uint8_t kest_call_is_client(kest_call *call) { return call->is_client; }

kest_compression_algorithm kest_call_test_only_get_compression_algorithm(kest_call *call) {
  zup_mu_lock(&call->mu);
  const kest_compression_algorithm algorithm = call->compression_algorithm;
  zup_mu_unlock(&call->mu);
  return algorithm;
}

uint32_t kest_call_test_only_get_message_flags(kest_call *call) {
  zup_mu_lock(&call->mu);
  const uint32_t flags = call->test_only_last_message_flags;
  zup_mu_unlock(&call->mu);
  return flags;
}

uint32_t kest_call_test_only_get_encodings_accepted_by_peer(kest_call *call) {
  zup_mu_lock(&call->mu);
  const uint32_t encodings = call->encodings_accepted_by_peer;
  zup_mu_unlock(&call->mu);
  return encodings;
}

extern "C" void kest_call_details_init(kest_call_details *cd) {
  KEST_API_TRACE(KEST_TRACE_CALL_DETAILS_INIT, static_cast<void *>(cd));
  // Null pointers here keep kest_call_details_destroy from freeing uninitialised memory when
  // nothing was filled in.
  memset(cd, 0, sizeof(*cd));
}

extern "C" void kest_call_details_destroy(kest_call_details *cd) {
  KEST_API_TRACE(KEST_TRACE_CALL_DETAILS_DESTROY, static_cast<void *>(cd));
  // Frees the strings but not cd, which stays the caller's; the pointers are not reset, so init is
  // needed before any reuse.
  zup_free(cd->method);
  zup_free(cd->host);
}
