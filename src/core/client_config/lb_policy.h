#ifndef KEST_CORE_CLIENT_CONFIG_LB_POLICY_H
#define KEST_CORE_CLIENT_CONFIG_LB_POLICY_H

#include <kest/kest.h>
#include <kest/support/atm.h>

#include "src/core/client_config/subchannel.h"
#include "src/core/iomgr/pollset_set.h"
#include "src/core/transport/metadata_batch.h"

/* A load-balancing policy owns the subchannels of one configuration and answers which
   connection a call should use.

   References: one word, strong count << 16 | weak count. Owners (the configuration,
   the client channel) hold strong ones; the last strong unref shuts the policy down.
   Watches and queued internal closures hold weak ones; destroy runs when the whole word
   reaches 0.

   Locking: a policy's mu comes after the client channel's config_mu and before any
   subchannel's mu. Completions are queued on the exec_ctx, never run under mu. */

typedef struct kest_lb_policy kest_lb_policy;
typedef struct kest_lb_policy_vtable kest_lb_policy_vtable;

struct kest_lb_policy {
  const kest_lb_policy_vtable *vtable;
  zup_atm ref_pair;
  /* Pollsets of waiting picks. */
  kest_pollset_set interested_parties;
};

struct kest_lb_policy_vtable {
  void (*destroy)(kest_exec_ctx *exec_ctx, kest_lb_policy *policy);
  /* Stops: pending picks end with a NULL target; the state becomes FATAL_FAILURE. */
  void (*shutdown)(kest_exec_ctx *exec_ctx, kest_lb_policy *policy);
  /* Returns 1 when *target was written at once (on_complete unused), 0 when pending:
     on_complete is then queued once *target was written. A non-NULL target carries one
     connected-subchannel reference for the caller; NULL means no connection can be
     given. initial_metadata is not looked at. */
  int (*pick)(kest_exec_ctx *exec_ctx, kest_lb_policy *policy, kest_pollset *pollset,
              kest_metadata_batch *initial_metadata, kest_connected_subchannel **target,
              kest_closure *on_complete);
  /* Every pending pick writing to target gets NULL; its on_complete runs with 0. */
  void (*cancel_pick)(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                      kest_connected_subchannel **target);
  /* Pings one connection; closure runs with 0 when there is none. */
  void (*ping_one)(kest_exec_ctx *exec_ctx, kest_lb_policy *policy, kest_closure *closure);
  /* Starts connecting if not yet started. */
  void (*exit_idle)(kest_exec_ctx *exec_ctx, kest_lb_policy *policy);
  kest_connectivity_state (*check_connectivity)(kest_lb_policy *policy);
  /* A one-shot watch of the policy's state. */
  void (*notify_on_state_change)(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                 kest_connectivity_state *state, kest_closure *closure);
};

/* One strong reference for the caller. */
void kest_lb_policy_init(kest_lb_policy *policy, const kest_lb_policy_vtable *vtable);
void kest_lb_policy_ref(kest_lb_policy *policy);
void kest_lb_policy_unref(kest_exec_ctx *exec_ctx, kest_lb_policy *policy);
void kest_lb_policy_weak_ref(kest_lb_policy *policy);
void kest_lb_policy_weak_unref(kest_exec_ctx *exec_ctx, kest_lb_policy *policy);

int kest_lb_policy_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *policy, kest_pollset *pollset,
                        kest_metadata_batch *initial_metadata, kest_connected_subchannel **target,
                        kest_closure *on_complete);
void kest_lb_policy_cancel_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                kest_connected_subchannel **target);
void kest_lb_policy_ping_one(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                             kest_closure *closure);
void kest_lb_policy_exit_idle(kest_exec_ctx *exec_ctx, kest_lb_policy *policy);
kest_connectivity_state kest_lb_policy_check_connectivity(kest_lb_policy *policy);
void kest_lb_policy_notify_on_state_change(kest_exec_ctx *exec_ctx, kest_lb_policy *policy,
                                           kest_connectivity_state *state, kest_closure *closure);

#endif
