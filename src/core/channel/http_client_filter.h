#ifndef KEST_CORE_CHANNEL_HTTP_CLIENT_FILTER_H
#define KEST_CORE_CHANNEL_HTTP_CLIENT_FILTER_H

#include "src/core/channel/channel_stack.h"

/* Turns a call's initial metadata into an HTTP/2 request and cancels calls whose
   response ":status" is not 200. Never the last element. */
extern const kest_channel_filter kest_http_client_filter;

#define KEST_ARG_HTTP2_SCHEME "kest.http2_scheme"
#define KEST_ARG_PRIMARY_USER_AGENT_STRING "kest.primary_user_agent"
#define KEST_ARG_SECONDARY_USER_AGENT_STRING "kest.secondary_user_agent"

#endif
