#ifndef KEST_CORE_SURFACE_CHANNEL_H
#define KEST_CORE_SURFACE_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include <kest/kest.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/transport/metadata.h"

/* A channel is a small record followed in the same allocation by its channel stack,
   whose refcount is the channel's: the last kest_channel_internal_unref destroys the
   channel (stack, registered calls, default authority, target). */

/* Largest incoming message accepted unless "kest.max_message_length" says otherwise:
   100 MiB. */
#define KEST_DEFAULT_MAX_MESSAGE_LENGTH 104857600u

/* A new channel with one reference over a stack of these filters (the library must be
   initialised: assertion). Reads "kest.max_message_length", "kest.default_authority"
   and "kest.ssl_target_name_override" from args (logging and ignoring bad entries); a
   client channel with no authority by then takes the target's default one. args stays
   the caller's. */
kest_channel *kest_channel_create_from_filters(kest_exec_ctx *exec_ctx, const char *target,
                                               const kest_channel_filter **filters,
                                               size_t num_filters, const kest_channel_args *args,
                                               int is_client);

kest_channel_stack *kest_channel_get_channel_stack(kest_channel *channel);
/* The channel whose stack is stack. */
kest_channel *kest_channel_from_channel_stack(kest_channel_stack *stack);

void kest_channel_internal_ref(kest_channel *channel);
void kest_channel_internal_unref(kest_exec_ctx *exec_ctx, kest_channel *channel);

int kest_channel_is_client(kest_channel *channel);
uint32_t kest_channel_get_max_message_length(kest_channel *channel);
/* The ":authority" element calls get when they give no host, or NULL; borrowed. */
kest_mdelem *kest_channel_get_default_authority(kest_channel *channel);
/* A "kest-status" element for code that the caller owns: the static ones for 0, 1
   and 2. */
kest_mdelem *kest_channel_get_reffed_status_elem(kest_channel *channel, int code);

#endif
