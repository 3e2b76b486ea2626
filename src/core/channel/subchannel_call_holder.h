#ifndef KEST_CORE_CHANNEL_SUBCHANNEL_CALL_HOLDER_H
#define KEST_CORE_CHANNEL_SUBCHANNEL_CALL_HOLDER_H

#include <stddef.h>

#include <kest/support/atm.h>
#include <kest/support/sync.h>

#include "src/core/client_config/subchannel.h"

/* The call data of the client channel and uchannel filters: queues a call's stream
   operations until a connection has been picked and a subchannel call made on it, then
   forwards every operation there without a lock.

   Locking: mu comes before the channel's config_mu (the pick function is called with mu
   held). */

/* The same contract as a policy pick: 1 with *connected_subchannel written at once
   (one reference for the holder, or NULL when no connection can be given), or 0 with
   on_ready queued once it was written. initial_metadata NULL cancels the pending pick
   that writes to connected_subchannel. */
typedef int (*kest_subchannel_call_holder_pick_subchannel)(
    kest_exec_ctx *exec_ctx, void *arg, kest_metadata_batch *initial_metadata,
    kest_connected_subchannel **connected_subchannel, kest_closure *on_ready);

typedef enum {
  KEST_SUBCHANNEL_CALL_HOLDER_NOT_CREATING = 0,
  KEST_SUBCHANNEL_CALL_HOLDER_PICKING_SUBCHANNEL = 1
} kest_subchannel_call_holder_creation_phase;

typedef struct kest_subchannel_call_holder {
  /* 0, CANCELLED_CALL (1: cancelled or failed before a call existed), or a
     kest_subchannel_call with one reference. Final once not 0. */
  zup_atm subchannel_call;
  kest_subchannel_call_holder_pick_subchannel pick_subchannel;
  void *pick_subchannel_arg;

  zup_mu mu;
  kest_subchannel_call_holder_creation_phase creation_phase;
  /* The pick's target; its reference is dropped once the call is made. */
  kest_connected_subchannel *connected_subchannel;
  kest_pollset *pollset;

  kest_transport_stream_op *waiting_ops;
  size_t waiting_ops_count;
  size_t waiting_ops_capacity;

  kest_closure next_step;
  /* Referenced while a pick is pending. */
  kest_call_stack *owning_call;
} kest_subchannel_call_holder;

void kest_subchannel_call_holder_init(kest_subchannel_call_holder *holder,
                                      kest_subchannel_call_holder_pick_subchannel pick,
                                      void *pick_arg, kest_call_stack *owning_call);
/* No pick may be running and no op waiting (assertions). */
void kest_subchannel_call_holder_destroy(kest_exec_ctx *exec_ctx,
                                         kest_subchannel_call_holder *holder);
void kest_subchannel_call_holder_perform_op(kest_exec_ctx *exec_ctx,
                                            kest_subchannel_call_holder *holder,
                                            kest_transport_stream_op *op);
/* The subchannel call's peer (a new text), or NULL while there is none. */
char *kest_subchannel_call_holder_get_peer(kest_exec_ctx *exec_ctx,
                                           kest_subchannel_call_holder *holder);

/* Filter slots shared by the filters whose call data is a holder. */
void kest_subchannel_call_holder_start_transport_stream_op(kest_exec_ctx *exec_ctx,
                                                           kest_call_element *elem,
                                                           kest_transport_stream_op *op);
void kest_subchannel_call_holder_set_pollset(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                                             kest_pollset *pollset);
void kest_subchannel_call_holder_destroy_call_elem(kest_exec_ctx *exec_ctx,
                                                   kest_call_element *elem);
char *kest_subchannel_call_holder_get_peer_of_elem(kest_exec_ctx *exec_ctx,
                                                   kest_call_element *elem);

#endif
