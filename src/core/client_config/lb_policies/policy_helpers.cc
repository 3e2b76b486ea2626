/*
 * Keeps a policy's waiting picks and wraps access to its list and tracker in its lock. A pick
 * enters through push and leaves through EndPick, reached from serve, which empties the list, or
 * from cancel, which filters it by target. Those functions leave locking to the caller, so a
 * policy can use them in the middle of a state change; the ones ending in _locking take mu
 * themselves.
 */
#include "src/core/client_config/lb_policies/policy_helpers.h"

#include <kest/support/alloc.h>

void kest_lb_pending_pick_push(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                               kest_lb_pending_pick **list, kest_pollset *pollset,
                               kest_connected_subchannel **target, kest_closure *on_complete) {
  // A pick may come without a pollset; EndPick makes the same test, so adds and removals stay
  // paired.
  if (pollset != nullptr) {
    kest_pollset_set_add_pollset(exec_ctx, &policy->interested_parties, pollset);
  }
  kest_lb_pending_pick *pp = static_cast<kest_lb_pending_pick *>(zup_malloc(sizeof(*pp)));
  pp->next = *list;
  pp->pollset = pollset;
  pp->target = target;
  pp->on_complete = on_complete;
  *list = pp;
}

static void EndPick(kest_exec_ctx *exec_ctx, kest_lb_policy *policy, kest_lb_pending_pick *pp,
                    kest_connected_subchannel *con, bool success) {
  if (pp->pollset != nullptr) {
    kest_pollset_set_del_pollset(exec_ctx, &policy->interested_parties, pp->pollset);
  }
  // One reference is taken for each pick, and the target is written before the closure is queued,
  // so on_complete finds the result in place.
  if (con != nullptr) kest_connected_subchannel_ref(con);
  *pp->target = con;
  kest_exec_ctx_enqueue(exec_ctx, pp->on_complete, success, nullptr);
  zup_free(pp);
}

void kest_lb_pending_picks_serve(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                 kest_lb_pending_pick **list, kest_connected_subchannel *con) {
  kest_lb_pending_pick *pp = *list;
  *list = nullptr;
  while (pp != nullptr) {
    // Read next first, because EndPick frees the node.
    kest_lb_pending_pick *next = pp->next;
    EndPick(exec_ctx, policy, pp, con, true);
    pp = next;
  }
}

void kest_lb_pending_picks_cancel(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                  kest_lb_pending_pick **list, kest_connected_subchannel **target) {
  kest_lb_pending_pick *kept = nullptr;
  kest_lb_pending_pick *pp = *list;
  while (pp != nullptr) {
    kest_lb_pending_pick *next = pp->next;
    // Picks are matched by the address they write to, so several can end in one call.
    if (pp->target == target) {
      EndPick(exec_ctx, policy, pp, nullptr, false);
    } else {
      pp->next = kept;
      kept = pp;
    }
    pp = next;
  }
  // Restore the newest-first order that the reversal above turned round.
  kest_lb_pending_pick *ordered = nullptr;
  // For example, cancelling B in C, B, A leaves kept as A, C, and this loop turns it back into C,
  // A.
  while (kept != nullptr) {
    kest_lb_pending_pick *next = kept->next;
    kept->next = ordered;
    ordered = kept;
    kept = next;
  }
  *list = ordered;
}

void kest_lb_cancel_pick_locking(kest_exec_ctx *exec_ctx, kest_lb_policy *policy, zup_mu *mu,
                                 kest_lb_pending_pick **list, kest_connected_subchannel **target) {
  zup_mu_lock(mu);
  kest_lb_pending_picks_cancel(exec_ctx, policy, list, target);
  zup_mu_unlock(mu);
}

kest_connectivity_state kest_lb_check_connectivity_locking(
    zup_mu *mu, kest_connectivity_state_tracker *tracker) {
  zup_mu_lock(mu);
  kest_connectivity_state state = kest_connectivity_state_check(tracker);
  zup_mu_unlock(mu);
  return state;
}

void kest_lb_notify_on_state_change_locking(kest_exec_ctx *exec_ctx, zup_mu *mu,
                                            kest_connectivity_state_tracker *tracker,
                                            kest_connectivity_state *state, kest_closure *closure) {
  zup_mu_lock(mu);
  kest_connectivity_state_notify_on_state_change(exec_ctx, tracker, state, closure);
  zup_mu_unlock(mu);
}

void kest_lb_static_factory_ref(kest_lb_policy_factory *) {}
void kest_lb_static_factory_unref(kest_lb_policy_factory *) {}
