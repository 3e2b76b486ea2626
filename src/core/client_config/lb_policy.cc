/*
 * Counts the references to a load-balancing policy and passes the policy's operations on to its
 * vtable. Strong and weak counts share one atomic word, so a single add can change both halves.
 * Dropping the last strong reference calls shutdown, and dropping the last reference of either
 * kind calls destroy, in that order, because a strong unref ends as a weak one.
 */
#include "src/core/client_config/lb_policy.h"

#include <kest/support/log.h>

namespace {
// One strong reference is 65536, which leaves the low 16 bits for up to 65535 weak ones.
constexpr zup_atm kStrongRef = zup_atm{1} << 16;
constexpr zup_atm kWeakRefMask = kStrongRef - 1;
}  // namespace

void kest_lb_policy_init(kest_lb_policy *policy, const kest_lb_policy_vtable *vtable) {
  policy->vtable = vtable;
  zup_atm_no_barrier_store(&policy->ref_pair, kStrongRef);
  kest_pollset_set_init(&policy->interested_parties);
}

void kest_lb_policy_ref(kest_lb_policy *policy) {
  zup_atm_no_barrier_fetch_add(&policy->ref_pair, kStrongRef);
}

void kest_lb_policy_weak_ref(kest_lb_policy *policy) {
  zup_atm old_refs = zup_atm_no_barrier_fetch_add(&policy->ref_pair, 1);
  // A carry out of the weak half would read as a strong reference.
  ZUP_ASSERT((old_refs & kWeakRefMask) != kWeakRefMask);
}

void kest_lb_policy_weak_unref(kest_exec_ctx *exec_ctx, kest_lb_policy *policy) {
  zup_atm old_refs = zup_atm_full_fetch_add(&policy->ref_pair, -1);
  ZUP_ASSERT((old_refs & kWeakRefMask) != 0);
  // The add returns the word from before it, so 1 means no reference of either kind is left;
  // 0x10001 would still leave a strong one.
  if (old_refs == 1) {
    kest_pollset_set_destroy(&policy->interested_parties);
    policy->vtable->destroy(exec_ctx, policy);
  }
}

void kest_lb_policy_unref(kest_exec_ctx *exec_ctx, kest_lb_policy *policy) {
  // Turns the strong reference into a weak one in one step, so the policy outlives its own
  // shutdown: 0x10000 becomes 1, shutdown runs, and the weak unref below takes 1 to 0 and
  // destroys.
  zup_atm old_refs = zup_atm_full_fetch_add(&policy->ref_pair, 1 - kStrongRef);
  ZUP_ASSERT((old_refs & ~kWeakRefMask) != 0);
  ZUP_ASSERT((old_refs & kWeakRefMask) != kWeakRefMask);
  if ((old_refs & ~kWeakRefMask) == kStrongRef) policy->vtable->shutdown(exec_ctx, policy);
  kest_lb_policy_weak_unref(exec_ctx, policy);
}

int kest_lb_policy_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *policy, kest_pollset *pollset,
                        kest_metadata_batch *initial_metadata, kest_connected_subchannel **target,
                        kest_closure *on_complete) {
  return policy->vtable->pick(exec_ctx, policy, pollset, initial_metadata, target, on_complete);
}

void kest_lb_policy_cancel_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                kest_connected_subchannel **target) {
  policy->vtable->cancel_pick(exec_ctx, policy, target);
}

void kest_lb_policy_ping_one(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                             kest_closure *closure) {
  policy->vtable->ping_one(exec_ctx, policy, closure);
}

void kest_lb_policy_exit_idle(kest_exec_ctx *exec_ctx, kest_lb_policy *policy) {
  policy->vtable->exit_idle(exec_ctx, policy);
}

kest_connectivity_state kest_lb_policy_check_connectivity(kest_lb_policy *policy) {
  return policy->vtable->check_connectivity(policy);
}

void kest_lb_policy_notify_on_state_change(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                           kest_connectivity_state *state, kest_closure *closure) {
  policy->vtable->notify_on_state_change(exec_ctx, policy, state, closure);
}
