#ifndef KEST_CORE_CHANNEL_CONNECTED_CHANNEL_H
#define KEST_CORE_CHANNEL_CONNECTED_CHANNEL_H

#include "src/core/channel/channel_stack.h"

/* The last element of subchannel and server transport stacks: owns the transport and
   maps each call element to one stream, whose block lies right after the call data. */
extern const kest_channel_filter kest_connected_channel_filter;

/* The stack's last element must be an unbound connected element. The stack takes over
   the caller's transport reference and grows its call_stack_size by the stream size. */
void kest_connected_channel_bind_transport(kest_channel_stack *stack, kest_transport *transport);

kest_stream *kest_connected_channel_get_stream(kest_call_element *elem);

#endif
