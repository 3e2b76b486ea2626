/*
 * Holds back a call's stream ops until a connection is picked, then sends them to a subchannel
 * call made on it. The state turns on one atomic word: 0 while undecided, then for good either a
 * real call or CANCELLED_CALL. perform_op reads it without the lock first and takes mu only while
 * it is 0, to queue the op, start a pick or cancel. A pick that ends later comes back through
 * SubchannelReady, which creates the call and replays the queue, or fails what is waiting. The
 * owning call stack is referenced meanwhile, because the holder lives in its memory.
 */
#include "src/core/channel/subchannel_call_holder.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

// A marker that differs from both null and any real call's address. It must be ruled out before
// the word is used as a pointer.
#define CANCELLED_CALL ((kest_subchannel_call *)1)

namespace {

// The acquire load pairs with the release store in CreateCallLocked, so a thread that sees the
// call without holding mu also sees its finished contents.
kest_subchannel_call *GetCall(kest_subchannel_call_holder *holder) {
  return reinterpret_cast<kest_subchannel_call *>(zup_atm_acq_load(&holder->subchannel_call));
}

// Stores a copy of the op record, though the batches and closures it points to stay shared with
// the caller. Capacity goes 0, 3, 6, 12; the minimum of 3 is needed because doubling zero would
// never grow.
void AddWaitingLocked(kest_subchannel_call_holder *holder, kest_transport_stream_op *op) {
  if (holder->waiting_ops_count == holder->waiting_ops_capacity) {
    size_t capacity = holder->waiting_ops_capacity * 2;
    if (capacity < 3) capacity = 3;
    holder->waiting_ops = static_cast<kest_transport_stream_op *>(
        zup_realloc(holder->waiting_ops, sizeof(*holder->waiting_ops) * capacity));
    holder->waiting_ops_capacity = capacity;
  }
  holder->waiting_ops[holder->waiting_ops_count++] = *op;
}

// Queues the closures on the exec_ctx instead of calling them, since mu is held and a completion
// may start another op on this holder. The array itself is kept for reuse or for destroy to free.
void FailLocked(kest_exec_ctx *exec_ctx, kest_subchannel_call_holder *holder) {
  for (size_t i = 0; i < holder->waiting_ops_count; i++) {
    kest_exec_ctx_enqueue(exec_ctx, holder->waiting_ops[i].on_complete, false, nullptr);
    kest_exec_ctx_enqueue(exec_ctx, holder->waiting_ops[i].recv_message_ready, false, nullptr);
  }
  holder->waiting_ops_count = 0;
}

// Owns the ops array and one reference to the call, so the replay does not depend on the holder
// still existing.
struct retry_ops_args {
  kest_transport_stream_op *ops;
  size_t nops;
  kest_subchannel_call *call;
};

void RetryOps(kest_exec_ctx *exec_ctx, void *arg, bool) {
  retry_ops_args *a = static_cast<retry_ops_args *>(arg);
  for (size_t i = 0; i < a->nops; i++)
    kest_subchannel_call_process_op(exec_ctx, a->call, &a->ops[i]);
  // The call's reference is released only after the last op has been handed over.
  kest_subchannel_call_unref(exec_ctx, a->call);
  zup_free(a->ops);
  zup_free(a);
}

// Hands the waiting ops, in the order received, to the new call from the exec_ctx.
void RetryWaitingLocked(kest_exec_ctx *exec_ctx, kest_subchannel_call_holder *holder) {
  if (holder->waiting_ops_count == 0) return;
  retry_ops_args *a = static_cast<retry_ops_args *>(zup_malloc(sizeof(*a)));
  a->ops = holder->waiting_ops;
  a->nops = holder->waiting_ops_count;
  a->call = GetCall(holder);
  // The array now belongs to the retry record. Clearing all three fields keeps destroy from
  // freeing it a second time and makes a later AddWaitingLocked allocate afresh.
  holder->waiting_ops = nullptr;
  holder->waiting_ops_count = 0;
  holder->waiting_ops_capacity = 0;
  // Taken before the closure is queued, as the holder may drop its own reference before RetryOps
  // runs.
  kest_subchannel_call_ref(a->call);
  kest_exec_ctx_enqueue(exec_ctx, kest_closure_create(RetryOps, a), true, nullptr);
}

// Makes the subchannel call on the picked connection and drops the pick's reference.
void CreateCallLocked(kest_exec_ctx *exec_ctx, kest_subchannel_call_holder *holder) {
  kest_subchannel_call *call = kest_connected_subchannel_create_call(
      exec_ctx, holder->connected_subchannel, holder->pollset);
  // The word must be published before RetryWaitingLocked, which reads the call back through
  // GetCall.
  zup_atm_rel_store(&holder->subchannel_call, (zup_atm)call);
  kest_connected_subchannel_unref(exec_ctx, holder->connected_subchannel);
  holder->connected_subchannel = nullptr;
  RetryWaitingLocked(exec_ctx, holder);
}

// The pick gave no connection: this call can never be made, so every op, waiting or
// later, fails rather than hangs.
void PickFailedLocked(kest_exec_ctx *exec_ctx, kest_subchannel_call_holder *holder) {
  // After a cancel the word already holds the marker, and the exchange then leaves it alone. No
  // barrier is needed because the marker has no data behind it for other threads to read.
  zup_atm_no_barrier_cas(&holder->subchannel_call, 0, (zup_atm)CANCELLED_CALL);
  FailLocked(exec_ctx, holder);
}

// Runs when a pick that did not finish at once has ended. The outcome is read from
// connected_subchannel, not from the success flag.
void SubchannelReady(kest_exec_ctx *exec_ctx, void *arg, bool) {
  kest_subchannel_call_holder *holder = static_cast<kest_subchannel_call_holder *>(arg);
  zup_mu_lock(&holder->mu);
  ZUP_ASSERT(holder->creation_phase == KEST_SUBCHANNEL_CALL_HOLDER_PICKING_SUBCHANNEL);
  kest_subchannel_call *call = GetCall(holder);
  ZUP_ASSERT(call == NULL || call == CANCELLED_CALL);
  holder->creation_phase = KEST_SUBCHANNEL_CALL_HOLDER_NOT_CREATING;
  if (call == CANCELLED_CALL || holder->connected_subchannel == nullptr) {
    // The pick may have delivered a connection although the call was cancelled meanwhile; its
    // reference has to be given back as no call will use it.
    if (holder->connected_subchannel != nullptr) {
      kest_connected_subchannel_unref(exec_ctx, holder->connected_subchannel);
      holder->connected_subchannel = nullptr;
    }
    PickFailedLocked(exec_ctx, holder);
  } else {
    CreateCallLocked(exec_ctx, holder);
  }
  zup_mu_unlock(&holder->mu);
  // This may be the last reference to the call stack, and thus free the holder and its mutex, so
  // it must come after the unlock.
  kest_stream_unref(exec_ctx, &holder->owning_call->refcount);
}

}  // namespace

void kest_subchannel_call_holder_init(kest_subchannel_call_holder *holder,
                                      kest_subchannel_call_holder_pick_subchannel pick,
                                      void *pick_arg, kest_call_stack *owning_call) {
  zup_atm_rel_store(&holder->subchannel_call, 0);
  holder->pick_subchannel = pick;
  holder->pick_subchannel_arg = pick_arg;
  zup_mu_init(&holder->mu);
  holder->creation_phase = KEST_SUBCHANNEL_CALL_HOLDER_NOT_CREATING;
  holder->connected_subchannel = nullptr;
  holder->pollset = nullptr;
  holder->waiting_ops = nullptr;
  holder->waiting_ops_count = 0;
  holder->waiting_ops_capacity = 0;
  // The closure keeps the holder's address, so the holder must not be moved after this.
  kest_closure_init(&holder->next_step, SubchannelReady, holder);
  holder->owning_call = owning_call;
}

void kest_subchannel_call_holder_destroy(kest_exec_ctx *exec_ctx,
                                         kest_subchannel_call_holder *holder) {
  kest_subchannel_call *call = GetCall(holder);
  // Only a real call carries a reference to drop; neither 0 nor the marker does.
  if (call != nullptr && call != CANCELLED_CALL) kest_subchannel_call_unref(exec_ctx, call);
  ZUP_ASSERT(holder->creation_phase == KEST_SUBCHANNEL_CALL_HOLDER_NOT_CREATING);
  ZUP_ASSERT(holder->waiting_ops_count == 0);
  zup_mu_destroy(&holder->mu);
  zup_free(holder->waiting_ops);
}

void kest_subchannel_call_holder_perform_op(kest_exec_ctx *exec_ctx,
                                            kest_subchannel_call_holder *holder,
                                            kest_transport_stream_op *op) {
  // Fast path: once a call exists every op goes straight to it.
  kest_subchannel_call *call = GetCall(holder);
  if (call == CANCELLED_CALL) {
    kest_transport_stream_op_finish_with_failure(exec_ctx, op);
    return;
  }
  if (call != nullptr) {
    kest_subchannel_call_process_op(exec_ctx, call, op);
    return;
  }
  zup_mu_lock(&holder->mu);
  for (;;) {
    // Read again under mu, because another thread may have settled the word between the fast path
    // and the lock. Later turns of the loop come back here to act on what this thread has just
    // stored.
    call = GetCall(holder);
    if (call == CANCELLED_CALL) {
      zup_mu_unlock(&holder->mu);
      kest_transport_stream_op_finish_with_failure(exec_ctx, op);
      return;
    }
    if (call != nullptr) {
      // The lock is released before the op is passed on, so that work in the subchannel call
      // cannot re-enter the holder with mu held.
      zup_mu_unlock(&holder->mu);
      kest_subchannel_call_process_op(exec_ctx, call, op);
      return;
    }
    if (op->cancel_with_status != KEST_STATUS_OK) {
      // The marker is set before the pick is cancelled, so SubchannelReady finds it and makes no
      // call.
      if (!zup_atm_rel_cas(&holder->subchannel_call, 0, (zup_atm)CANCELLED_CALL)) continue;
      if (holder->creation_phase == KEST_SUBCHANNEL_CALL_HOLDER_NOT_CREATING) {
        FailLocked(exec_ctx, holder);
      } else {
        // Null metadata cancels the pick. The waiting ops are not failed here: that is left to
        // SubchannelReady, which still runs for the cancelled pick and drops the call stack's
        // reference.
        holder->pick_subchannel(exec_ctx, holder->pick_subchannel_arg, nullptr,
                                &holder->connected_subchannel, nullptr);
      }
      zup_mu_unlock(&holder->mu);
      kest_transport_stream_op_finish_with_failure(exec_ctx, op);
      return;
    }
    if (holder->creation_phase == KEST_SUBCHANNEL_CALL_HOLDER_PICKING_SUBCHANNEL) {
      AddWaitingLocked(holder, op);
      zup_mu_unlock(&holder->mu);
      return;
    }
    if (holder->connected_subchannel == nullptr) {
      // A pick needs the initial metadata, so an op without it, such as a lone receive, waits for
      // the one that brings it.
      if (op->send_initial_metadata == nullptr) {
        AddWaitingLocked(holder, op);
        zup_mu_unlock(&holder->mu);
        return;
      }
      holder->creation_phase = KEST_SUBCHANNEL_CALL_HOLDER_PICKING_SUBCHANNEL;
      // Keeps the holder alive until SubchannelReady, which drops this reference and asserts the
      // phase set above.
      kest_stream_ref(&holder->owning_call->refcount);
      if (!holder->pick_subchannel(exec_ctx, holder->pick_subchannel_arg, op->send_initial_metadata,
                                   &holder->connected_subchannel, &holder->next_step)) {
        // mu has been held since before the pick, so SubchannelReady cannot look at the queue
        // until this op is in it.
        AddWaitingLocked(holder, op);
        zup_mu_unlock(&holder->mu);
        return;
      }
      // The pick answered at once and next_step will not run, so the phase and the reference are
      // undone here.
      holder->creation_phase = KEST_SUBCHANNEL_CALL_HOLDER_NOT_CREATING;
      kest_stream_unref(exec_ctx, &holder->owning_call->refcount);
      if (holder->connected_subchannel == nullptr) {
        PickFailedLocked(exec_ctx, holder);
        continue;  // fails this op as well
      }
    }
    // The op is not sent here: the next turn of the loop finds the new call, unlocks and passes
    // the op to it.
    CreateCallLocked(exec_ctx, holder);
  }
}

char *kest_subchannel_call_holder_get_peer(kest_exec_ctx *exec_ctx,
                                           kest_subchannel_call_holder *holder) {
  kest_subchannel_call *call = GetCall(holder);
  if (call == nullptr || call == CANCELLED_CALL) return nullptr;
  return kest_subchannel_call_get_peer(exec_ctx, call);
}

// The cast requires the holder to sit at the very start of the filter's call data.
static kest_subchannel_call_holder *holder_of(kest_call_element *elem) {
  return static_cast<kest_subchannel_call_holder *>(elem->call_data);
}

void kest_subchannel_call_holder_start_transport_stream_op(kest_exec_ctx *exec_ctx,
                                                           kest_call_element *elem,
                                                           kest_transport_stream_op *op) {
  if (kest_trace_channel) kest_call_log_op(__FILE__, __LINE__, ZUP_LOG_SEVERITY_INFO, elem, op);
  kest_subchannel_call_holder_perform_op(exec_ctx, holder_of(elem), op);
}

void kest_subchannel_call_holder_set_pollset(kest_exec_ctx *, kest_call_element *elem,
                                             kest_pollset *pollset) {
  // CreateCallLocked reads this when it makes the call, so a pollset set later does not reach that
  // call.
  holder_of(elem)->pollset = pollset;
}

void kest_subchannel_call_holder_destroy_call_elem(kest_exec_ctx *exec_ctx,
                                                   kest_call_element *elem) {
  kest_subchannel_call_holder_destroy(exec_ctx, holder_of(elem));
}

char *kest_subchannel_call_holder_get_peer_of_elem(kest_exec_ctx *exec_ctx,
                                                   kest_call_element *elem) {
  return kest_subchannel_call_holder_get_peer(exec_ctx, holder_of(elem));
}
