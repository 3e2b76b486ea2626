#ifndef KEST_CORE_SURFACE_CHANNEL_CONNECTIVITY_CLIENT_H
#define KEST_CORE_SURFACE_CHANNEL_CONNECTIVITY_CLIENT_H

#include <kest/kest.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/exec_ctx.h"

struct kest_pollset;

/* Where the public connectivity check and watch reach the client configuration. elem
   is the last element of the channel's stack. Both return false, doing nothing, when
   elem is neither the client channel nor the client uchannel. */

/* Stores the element's connectivity in *state. */
bool kest_channel_client_check_connectivity(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                                            int try_to_connect, kest_connectivity_state *state);

/* Starts a watch that schedules on_complete once the state differs from *state (which
   it updates). on_complete is queued, never run inside this call: the caller holds its
   watcher's lock here. The caller keeps the channel alive until on_complete ran. */
bool kest_channel_client_watch_connectivity(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                                            struct kest_pollset *pollset,
                                            kest_connectivity_state *state,
                                            kest_closure *on_complete);

/* Cancels the watch of on_complete started above: when still pending, on_complete is
   queued with success 0; when it already fired, nothing happens. */
bool kest_channel_client_cancel_watch(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                                      kest_closure *on_complete);

#endif
