/*
 * Gives every pick the same connection: it watches one subchannel at a time, moves along the list
 * on failure and keeps the first that becomes ready. The first pick or an exit-idle call starts
 * the watch, and picks wait in pending_picks until pf_connectivity_changed sees READY, publishes
 * selected and serves them. After that, picks read selected without the lock, a queued closure
 * releases the subchannel list, and the same watch closure follows the chosen connection. mu
 * guards the list, the watch state and the pending picks. One weak policy reference travels with
 * the watch and is dropped when it ends.
 */
#include "src/core/client_config/lb_policies/pick_first.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/atm.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/client_config/lb_policies/policy_helpers.h"
#include "src/core/transport/connectivity_state.h"

namespace {

// connectivity_changed and checking_connectivity serve first the subchannel watch and then the
// watch on selected, so at most one watch may be outstanding.
struct pick_first_lb_policy {
  // Must stay the first member, because pf_of casts the kest_lb_policy pointer straight to this
  // struct.
  kest_lb_policy base;
  /* Taken out (and released) once a connection is selected. */
  kest_subchannel **subchannels;
  // Shrinks as subchannels fail for good, and is 0 once the list has been released.
  size_t num_subchannels;
  kest_closure connectivity_changed;
  /* The chosen connection, one reference held; read without mu once set. */
  zup_atm selected;
  zup_mu mu;
  int started_picking;
  int shutdown;
  // Index of the watched entry in subchannels; it has to be below num_subchannels whenever a watch
  // is set.
  size_t checking_subchannel;
  // Its address is given to the watch, which reports the new state here; the closure then reads it
  // under mu.
  kest_connectivity_state checking_connectivity;
  kest_lb_pending_pick *pending_picks;
  kest_connectivity_state_tracker state_tracker;
};

pick_first_lb_policy *pf_of(kest_lb_policy *pol) {
  return reinterpret_cast<pick_first_lb_policy *>(pol);
}

// The acquire load pairs with the release store in OnCheckingChangedLocked, so a reader without mu
// sees the connection as it was when published.
kest_connected_subchannel *selected_of(pick_first_lb_policy *p) {
  return reinterpret_cast<kest_connected_subchannel *>(zup_atm_acq_load(&p->selected));
}

void pf_destroy(kest_exec_ctx *exec_ctx, kest_lb_policy *pol) {
  pick_first_lb_policy *p = pf_of(pol);
  // A pick still queued here would never complete, so the list has to be emptied before the last
  // reference goes.
  ZUP_ASSERT(p->pending_picks == NULL);
  for (size_t i = 0; i < p->num_subchannels; i++) {
    kest_subchannel_unref(exec_ctx, p->subchannels[i]);
  }
  kest_connected_subchannel *selected = selected_of(p);
  if (selected != nullptr) kest_connected_subchannel_unref(exec_ctx, selected);
  kest_connectivity_state_destroy(exec_ctx, &p->state_tracker);
  zup_free(p->subchannels);
  zup_mu_destroy(&p->mu);
  zup_free(p);
}

void pf_shutdown(kest_exec_ctx *exec_ctx, kest_lb_policy *pol) {
  pick_first_lb_policy *p = pf_of(pol);
  zup_mu_lock(&p->mu);
  // Set before the watch is cancelled, so that its closure skips the state handling and only drops
  // the weak reference.
  p->shutdown = 1;
  kest_lb_pending_pick *pending = p->pending_picks;
  p->pending_picks = nullptr;
  kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_FATAL_FAILURE, "shutdown");
  kest_connected_subchannel *selected = selected_of(p);
  if (selected != nullptr) {
    // Null in place of the state pointer, with the same closure, cancels the watch. Which object
    // to ask depends on the phase: the connection once one is selected, otherwise the subchannel
    // being checked.
    kest_connected_subchannel_notify_on_state_change(exec_ctx, selected, nullptr, nullptr,
                                                     &p->connectivity_changed);
  } else if (p->started_picking && p->num_subchannels > 0) {
    kest_subchannel_notify_on_state_change(exec_ctx, p->subchannels[p->checking_subchannel],
                                           nullptr, nullptr, &p->connectivity_changed);
  }
  // These picks end with success 1 and a null target, so a caller has to look at the target to
  // learn that there is no connection.
  kest_lb_pending_picks_serve(exec_ctx, pol, &pending, nullptr);
  zup_mu_unlock(&p->mu);
}

// Needs mu held and at least one subchannel. Both callers test started_picking first, so the watch
// is started once.
void StartPickingLocked(kest_exec_ctx *exec_ctx, pick_first_lb_policy *p) {
  p->started_picking = 1;
  p->checking_subchannel = 0;
  p->checking_connectivity = KEST_CHANNEL_IDLE;
  kest_lb_policy_weak_ref(&p->base);  // held by the watch
  kest_subchannel_notify_on_state_change(exec_ctx, p->subchannels[0], &p->base.interested_parties,
                                         &p->checking_connectivity, &p->connectivity_changed);
}

void pf_exit_idle(kest_exec_ctx *exec_ctx, kest_lb_policy *pol) {
  pick_first_lb_policy *p = pf_of(pol);
  zup_mu_lock(&p->mu);
  if (!p->started_picking && !p->shutdown) StartPickingLocked(exec_ctx, p);
  zup_mu_unlock(&p->mu);
}

// Returns 1 when *target is already decided, which after a shutdown can mean null, and 0 when the
// pick was queued and on_complete will report it.
int pf_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *pol, kest_pollset *pollset,
            kest_metadata_batch *, kest_connected_subchannel **target, kest_closure *on_complete) {
  pick_first_lb_policy *p = pf_of(pol);
  // The caller's policy reference keeps selected alive until the new one is taken.
  kest_connected_subchannel *selected = selected_of(p);
  if (selected != nullptr) {
    kest_connected_subchannel_ref(selected);
    *target = selected;
    return 1;
  }
  zup_mu_lock(&p->mu);
  // Look again under mu: a connection may have been selected since the first read. Its serve has
  // then already emptied pending_picks, and a pick pushed now would wait for a serve that is over.
  selected = selected_of(p);
  if (selected != nullptr) {
    zup_mu_unlock(&p->mu);
    kest_connected_subchannel_ref(selected);
    *target = selected;
    return 1;
  }
  if (p->shutdown) {
    zup_mu_unlock(&p->mu);
    *target = nullptr;
    return 1;
  }
  if (!p->started_picking) StartPickingLocked(exec_ctx, p);
  kest_lb_pending_pick_push(exec_ctx, pol, &p->pending_picks, pollset, target, on_complete);
  zup_mu_unlock(&p->mu);
  return 0;
}

// Queued once a connection is selected: the subchannels are no longer needed.
void DestroySubchannels(kest_exec_ctx *exec_ctx, void *arg, bool) {
  pick_first_lb_policy *p = static_cast<pick_first_lb_policy *>(arg);
  zup_mu_lock(&p->mu);
  // The array is detached under mu and released afterwards, so the unrefs run without the lock and
  // pf_destroy later finds an empty list.
  kest_subchannel **subchannels = p->subchannels;
  size_t num_subchannels = p->num_subchannels;
  p->subchannels = nullptr;
  p->num_subchannels = 0;
  zup_mu_unlock(&p->mu);
  for (size_t i = 0; i < num_subchannels; i++) kest_subchannel_unref(exec_ctx, subchannels[i]);
  zup_free(subchannels);
  kest_lb_policy_weak_unref(exec_ctx, &p->base);
}

// Returns whether the watch goes on (false: its weak reference is to be dropped).
bool OnSelectedChangedLocked(kest_exec_ctx *exec_ctx, pick_first_lb_policy *p) {
  // The chosen connection is never rebuilt, so its transient failure is final.
  if (p->checking_connectivity == KEST_CHANNEL_TRANSIENT_FAILURE) {
    p->checking_connectivity = KEST_CHANNEL_FATAL_FAILURE;
  }
  kest_connectivity_state_set(exec_ctx, &p->state_tracker, p->checking_connectivity,
                              "selected_changed");
  // Returning before the next watch is set ends the chain, and the caller then drops the weak
  // reference.
  if (p->checking_connectivity == KEST_CHANNEL_FATAL_FAILURE) return false;
  kest_connected_subchannel_notify_on_state_change(
      exec_ctx, selected_of(p), &p->base.interested_parties, &p->checking_connectivity,
      &p->connectivity_changed);
  return true;
}

void WatchCheckingLocked(kest_exec_ctx *exec_ctx, pick_first_lb_policy *p) {
  kest_subchannel_notify_on_state_change(exec_ctx, p->subchannels[p->checking_subchannel],
                                         &p->base.interested_parties, &p->checking_connectivity,
                                         &p->connectivity_changed);
}

// Walks the list from the watched subchannel; false when the watch ends.
bool OnCheckingChangedLocked(kest_exec_ctx *exec_ctx, pick_first_lb_policy *p) {
  // Each pass handles the state in checking_connectivity. A case that breaks has moved to another
  // subchannel and read its present state, so the next pass acts on that at once; a case that
  // returns has either set a watch or ended watching.
  for (;;) {
    switch (p->checking_connectivity) {
      case KEST_CHANNEL_READY: {
        kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_READY,
                                    "connecting_ready");
        kest_connected_subchannel *selected =
            kest_subchannel_get_connected_subchannel(p->subchannels[p->checking_subchannel]);
        ZUP_ASSERT(selected != NULL);
        kest_connected_subchannel_ref(selected);
        // The policy's own reference is taken before this store, because a pick may read selected
        // without mu as soon as it is visible.
        zup_atm_rel_store(&p->selected, (zup_atm)selected);
        kest_lb_policy_weak_ref(&p->base);  // held by the queued release
        kest_exec_ctx_enqueue(exec_ctx, kest_closure_create(DestroySubchannels, p), true, nullptr);
        kest_lb_pending_picks_serve(exec_ctx, &p->base, &p->pending_picks, selected);
        kest_connected_subchannel_notify_on_state_change(
            exec_ctx, selected, &p->base.interested_parties, &p->checking_connectivity,
            &p->connectivity_changed);
        return true;
      }
      case KEST_CHANNEL_TRANSIENT_FAILURE:
        kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_TRANSIENT_FAILURE,
                                    "connecting_transient_failure");
        // Wraps round the list: with 3 subchannels, index 2 goes to (2 + 1) % 3 = 0.
        p->checking_subchannel = (p->checking_subchannel + 1) % p->num_subchannels;
        p->checking_connectivity =
            kest_subchannel_check_connectivity(p->subchannels[p->checking_subchannel]);
        // The next one is failing too, so wait for it to change. Looping on would spin with mu
        // held when every subchannel is failing.
        if (p->checking_connectivity == KEST_CHANNEL_TRANSIENT_FAILURE) {
          WatchCheckingLocked(exec_ctx, p);
          return true;
        }
        break;
      case KEST_CHANNEL_FATAL_FAILURE: {
        size_t last = p->num_subchannels - 1;
        kest_subchannel *failed = p->subchannels[p->checking_subchannel];
        // The last entry fills the gap, which changes the order: dropping index 0 of A, B, C
        // leaves C, B, and C is checked next. If the failed entry is itself the last, it is just
        // cut off.
        p->subchannels[p->checking_subchannel] = p->subchannels[last];
        p->num_subchannels = last;
        kest_subchannel_unref(exec_ctx, failed);
        if (p->num_subchannels == 0) {
          kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_FATAL_FAILURE,
                                      "no_more_channels");
          kest_lb_pending_picks_serve(exec_ctx, &p->base, &p->pending_picks, nullptr);
          return false;
        }
        kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_TRANSIENT_FAILURE,
                                    "subchannel_failed");
        // Matters when the last entry was dropped: index 2 with 2 entries left becomes 0.
        p->checking_subchannel %= p->num_subchannels;
        p->checking_connectivity =
            kest_subchannel_check_connectivity(p->subchannels[p->checking_subchannel]);
        break;
      }
      // An idle subchannel is published as CONNECTING too, since the policy is already working on
      // it.
      case KEST_CHANNEL_IDLE:
      case KEST_CHANNEL_CONNECTING:
        kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_CONNECTING,
                                    "connecting_changed");
        WatchCheckingLocked(exec_ctx, p);
        return true;
    }
  }
}

void pf_connectivity_changed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  pick_first_lb_policy *p = static_cast<pick_first_lb_policy *>(arg);
  zup_mu_lock(&p->mu);
  bool keep_watching = false;
  if (!p->shutdown) {
    // Once selected is set, the closure comes from the watch on the connection; before that, from
    // the watch on a subchannel.
    keep_watching = selected_of(p) != nullptr ? OnSelectedChangedLocked(exec_ctx, p)
                                              : OnCheckingChangedLocked(exec_ctx, p);
  }
  zup_mu_unlock(&p->mu);
  // Done after the unlock, because dropping the last reference can lead to pf_destroy, which
  // destroys mu and frees p.
  if (!keep_watching) kest_lb_policy_weak_unref(exec_ctx, &p->base);
}

void pf_cancel_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *pol,
                    kest_connected_subchannel **target) {
  pick_first_lb_policy *p = pf_of(pol);
  kest_lb_cancel_pick_locking(exec_ctx, pol, &p->mu, &p->pending_picks, target);
}

// Works without mu, like the fast path of pf_pick. With no connection yet, the closure is queued
// with false and no connecting is started.
void pf_ping_one(kest_exec_ctx *exec_ctx, kest_lb_policy *pol, kest_closure *closure) {
  kest_connected_subchannel *selected = selected_of(pf_of(pol));
  if (selected != nullptr) {
    kest_connected_subchannel_ping(exec_ctx, selected, closure);
  } else {
    kest_exec_ctx_enqueue(exec_ctx, closure, false, nullptr);
  }
}

kest_connectivity_state pf_check_connectivity(kest_lb_policy *pol) {
  return kest_lb_check_connectivity_locking(&pf_of(pol)->mu, &pf_of(pol)->state_tracker);
}

void pf_notify_on_state_change(kest_exec_ctx *exec_ctx, kest_lb_policy *pol,
                               kest_connectivity_state *state, kest_closure *closure) {
  kest_lb_notify_on_state_change_locking(exec_ctx, &pf_of(pol)->mu, &pf_of(pol)->state_tracker,
                                         state, closure);
}

// The entries are positional, so they must keep the order of the slots in kest_lb_policy_vtable.
const kest_lb_policy_vtable pick_first_lb_policy_vtable = {
    pf_destroy,
    pf_shutdown,
    pf_pick,
    pf_cancel_pick,
    pf_ping_one,
    pf_exit_idle,
    pf_check_connectivity,
    pf_notify_on_state_change,
};

kest_lb_policy *create_pick_first(kest_lb_policy_factory *, kest_lb_policy_args *args) {
  ZUP_ASSERT(args->num_subchannels > 0);
  pick_first_lb_policy *p = static_cast<pick_first_lb_policy *>(zup_malloc(sizeof(*p)));
  // Zeroing gives the starting state: nothing selected, no pending picks, not started and not shut
  // down.
  memset(p, 0, sizeof(*p));
  p->num_subchannels = args->num_subchannels;
  p->subchannels =
      static_cast<kest_subchannel **>(zup_malloc(sizeof(*p->subchannels) * args->num_subchannels));
  // Copies the pointers without taking references, so the policy takes over those that came with
  // args and releases them itself.
  memcpy(p->subchannels, args->subchannels, sizeof(*p->subchannels) * args->num_subchannels);
  kest_lb_policy_init(&p->base, &pick_first_lb_policy_vtable);
  kest_closure_init(&p->connectivity_changed, pf_connectivity_changed, p);
  kest_connectivity_state_init(&p->state_tracker, KEST_CHANNEL_IDLE, "pick_first");
  zup_mu_init(&p->mu);
  return &p->base;
}

const kest_lb_policy_factory_vtable pick_first_factory_vtable = {
    kest_lb_static_factory_ref, kest_lb_static_factory_unref, create_pick_first, "pick_first"};
// Holds no state besides its vtable, so one static object can serve every caller, and its ref and
// unref do nothing.
kest_lb_policy_factory pick_first_lb_policy_factory = {&pick_first_factory_vtable};

}  // namespace

kest_lb_policy_factory *kest_pick_first_lb_factory_create(void) {
  return &pick_first_lb_policy_factory;
}
