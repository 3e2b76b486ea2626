#ifndef KEST_CORE_CLIENT_CONFIG_SUBCHANNEL_H
#define KEST_CORE_CLIENT_CONFIG_SUBCHANNEL_H

#include <stddef.h>

#include <kest/kest.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/client_config/connector.h"
#include "src/core/client_config/subchannel_factory.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/pollset_set.h"
#include "src/core/iomgr/timer.h"

/* A subchannel is one connection target of a client channel: an address, the connector
   that reaches it, the filters above the connection and the channel arguments. It
   connects when first watched, retries failed connects with backoff for ever, and once
   connected owns a connected subchannel (a channel stack over the transport) on which
   calls are made. A connection that fails later makes it FATAL_FAILURE for good.

   References: one word, strong count << 16 | weak count. Owners (policies, the
   uchannel's creator) hold strong ones; the last strong unref disconnects. Internal work
   (watchers, the attempt or retry alarm, the connected-state watch) holds weak ones; the
   record is destroyed from the exec_ctx when the whole word reaches 0.

   Locking: the subchannel's mu comes after a policy's mu. Nothing here calls back while
   holding it: completions go through the exec_ctx. */

typedef struct kest_connected_subchannel kest_connected_subchannel;
typedef struct kest_subchannel_call kest_subchannel_call;

/* Reads "kest.testing.fixed_reconnect_backoff" (integer milliseconds between retries
   after the first). */
#define KEST_ARG_FIXED_RECONNECT_BACKOFF "kest.testing.fixed_reconnect_backoff"

/* One strong reference for the caller; takes its own connector reference and copies
   the filters, address and args. Nothing connects yet. A fixed-backoff argument that is
   not an integer is logged once here and ignored. */
kest_subchannel *kest_subchannel_create(kest_connector *connector,
                                        const kest_subchannel_args *args);

/* Taking a strong reference when none is held is a violated invariant. */
void kest_subchannel_ref(kest_subchannel *c);
void kest_subchannel_unref(kest_exec_ctx *exec_ctx, kest_subchannel *c);
void kest_subchannel_weak_ref(kest_subchannel *c);
void kest_subchannel_weak_unref(kest_exec_ctx *exec_ctx, kest_subchannel *c);

kest_connectivity_state kest_subchannel_check_connectivity(kest_subchannel *c);

/* state non-NULL: a one-shot watch; notify runs (success 1) once the subchannel's state
   differs from *state, which then holds the new one. The first watch of an IDLE
   subchannel starts connecting. state NULL: cancels every pending watch whose notify is
   this closure (each runs with success 0). interested_parties may be NULL. */
void kest_subchannel_notify_on_state_change(kest_exec_ctx *exec_ctx, kest_subchannel *c,
                                            kest_pollset_set *interested_parties,
                                            kest_connectivity_state *state, kest_closure *notify);

/* The connection, or NULL; borrowed (take a reference to keep it). */
kest_connected_subchannel *kest_subchannel_get_connected_subchannel(kest_subchannel *c);

void kest_connected_subchannel_ref(kest_connected_subchannel *con);
void kest_connected_subchannel_unref(kest_exec_ctx *exec_ctx, kest_connected_subchannel *con);
void kest_connected_subchannel_process_transport_op(kest_exec_ctx *exec_ctx,
                                                    kest_connected_subchannel *con,
                                                    kest_transport_op *op);
/* A one-shot watch of the transport's connectivity. */
void kest_connected_subchannel_notify_on_state_change(kest_exec_ctx *exec_ctx,
                                                      kest_connected_subchannel *con,
                                                      kest_pollset_set *interested_parties,
                                                      kest_connectivity_state *state,
                                                      kest_closure *notify);
/* closure runs when the ping is answered (or fails). */
void kest_connected_subchannel_ping(kest_exec_ctx *exec_ctx, kest_connected_subchannel *con,
                                    kest_closure *closure);
/* A new call with one reference; it holds its own reference to con. */
kest_subchannel_call *kest_connected_subchannel_create_call(kest_exec_ctx *exec_ctx,
                                                            kest_connected_subchannel *con,
                                                            kest_pollset *pollset);

void kest_subchannel_call_ref(kest_subchannel_call *call);
void kest_subchannel_call_unref(kest_exec_ctx *exec_ctx, kest_subchannel_call *call);
void kest_subchannel_call_process_op(kest_exec_ctx *exec_ctx, kest_subchannel_call *call,
                                     kest_transport_stream_op *op);
/* A new text freed by the caller. */
char *kest_subchannel_call_get_peer(kest_exec_ctx *exec_ctx, kest_subchannel_call *call);
kest_call_stack *kest_subchannel_call_get_call_stack(kest_subchannel_call *call);

/* Test seams: the clock that backoff reads (monotonic) and the timer that the retry
   waits on. NULL restores the real ones. Set them before creating subchannels. */
typedef zup_timespec (*kest_subchannel_clock_fn)(void);
typedef void (*kest_subchannel_timer_fn)(kest_exec_ctx *exec_ctx, kest_timer *timer,
                                         zup_timespec deadline, kest_closure_cb cb, void *cb_arg,
                                         zup_timespec now);
void kest_subchannel_set_clock_for_testing(kest_subchannel_clock_fn now);
void kest_subchannel_set_timer_for_testing(kest_subchannel_timer_fn timer_init);

#endif
