#ifndef KEST_CORE_CHANNEL_CLIENT_CHANNEL_H
#define KEST_CORE_CHANNEL_CLIENT_CHANNEL_H

#include "src/core/channel/channel_stack.h"
#include "src/core/client_config/resolver.h"

/* The last filter of every client channel stack ("client-channel"). It owns the
   channel's resolver and current load-balancing policy; each call's first operation
   with initial metadata picks a connection through the policy, and the call's
   operations then go to a subchannel call on it.

   Resolution starts lazily: at the first pick, or at a connectivity check that asks to
   connect. After a disconnect (or once the resolver is gone) no configuration can come:
   waiting and new picks fail, so their calls end instead of hanging.

   Locking: a call's holder mu, then config_mu, then a resolver's or policy's mu. Every
   callback towards the channel is queued on the exec_ctx. */
extern const kest_channel_filter kest_client_channel_filter;

/* Gives the channel its resolver (a new reference; only once: assertion). Resolution
   starts now if picks are waiting or a connect was asked for. */
void kest_client_channel_set_resolver(kest_exec_ctx *exec_ctx, kest_channel_stack *stack,
                                      kest_resolver *resolver);

/* The channel's state; an IDLE channel asked to connect starts its policy connecting, or
   resolution when it has no policy yet. elem is the client channel element. */
kest_connectivity_state kest_client_channel_check_connectivity_state(kest_exec_ctx *exec_ctx,
                                                                     kest_channel_element *elem,
                                                                     int try_to_connect);

/* A one-shot watch: on_complete is called (directly, from the exec_ctx) once the state
   differs from *state, which then holds the new one; success 0 when cancelled. The
   channel stack is kept alive meanwhile. With state NULL, cancels the pending watch of
   on_complete instead (nothing when it already fired). */
void kest_client_channel_watch_connectivity_state(kest_exec_ctx *exec_ctx,
                                                  kest_channel_element *elem,
                                                  struct kest_pollset *pollset,
                                                  kest_connectivity_state *state,
                                                  kest_closure *on_complete);

#endif
