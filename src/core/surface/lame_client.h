#ifndef KEST_CORE_SURFACE_LAME_CLIENT_H
#define KEST_CORE_SURFACE_LAME_CLIENT_H

#include "src/core/channel/channel_stack.h"

/* The only element of a lame channel: every call ends with the channel's status and
   message, nothing is sent, pings fail at once and the connectivity is
   FATAL_FAILURE. */
extern const kest_channel_filter lame_filter;

#endif
