#ifndef KEST_CORE_CLIENT_CONFIG_LB_POLICIES_POLICY_HELPERS_H
#define KEST_CORE_CLIENT_CONFIG_LB_POLICIES_POLICY_HELPERS_H

#include <kest/support/sync.h>

#include "src/core/client_config/lb_policy_factory.h"
#include "src/core/transport/connectivity_state.h"

/* What pick_first and round_robin share: their pending picks, and the slots that only
   read or watch their tracker under their mu. */

/* A pick waiting for a connection, in a policy's singly linked list (newest first).
   Every function here is called with the policy's mu held and only queues closures. */
typedef struct kest_lb_pending_pick {
  struct kest_lb_pending_pick *next;
  kest_pollset *pollset;
  kest_connected_subchannel **target;
  kest_closure *on_complete;
} kest_lb_pending_pick;

/* Pushes a pick and adds its pollset to the policy's interested parties. */
void kest_lb_pending_pick_push(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                               kest_lb_pending_pick **list, kest_pollset *pollset,
                               kest_connected_subchannel **target, kest_closure *on_complete);

/* Ends every pick of *list (which becomes empty): each target gets con with a new
   reference (or NULL), and on_complete is queued with success 1. */
void kest_lb_pending_picks_serve(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                 kest_lb_pending_pick **list, kest_connected_subchannel *con);

/* Ends the picks writing to target (NULL, on_complete with success 0); the others stay. */
void kest_lb_pending_picks_cancel(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                  kest_lb_pending_pick **list, kest_connected_subchannel **target);

/* The cancel_pick, check_connectivity and notify_on_state_change of a policy whose mu
   guards list and tracker. */
void kest_lb_cancel_pick_locking(kest_exec_ctx *exec_ctx, kest_lb_policy *policy, zup_mu *mu,
                                 kest_lb_pending_pick **list, kest_connected_subchannel **target);
kest_connectivity_state kest_lb_check_connectivity_locking(
    zup_mu *mu, kest_connectivity_state_tracker *tracker);
void kest_lb_notify_on_state_change_locking(kest_exec_ctx *exec_ctx, zup_mu *mu,
                                            kest_connectivity_state_tracker *tracker,
                                            kest_connectivity_state *state, kest_closure *closure);

/* ref and unref of the static factories: they live as long as the process. */
void kest_lb_static_factory_ref(kest_lb_policy_factory *factory);
void kest_lb_static_factory_unref(kest_lb_policy_factory *factory);

#endif
