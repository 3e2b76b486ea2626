#ifndef KEST_CORE_CLIENT_CONFIG_LB_POLICIES_PENDING_PICK_H
#define KEST_CORE_CLIENT_CONFIG_LB_POLICIES_PENDING_PICK_H

#include "src/core/client_config/lb_policy.h"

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
                                  kest_lb_pending_pick **list,
                                  kest_connected_subchannel **target);

#endif
