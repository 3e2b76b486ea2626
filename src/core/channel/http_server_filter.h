#ifndef KEST_CORE_CHANNEL_HTTP_SERVER_FILTER_H
#define KEST_CORE_CHANNEL_HTTP_SERVER_FILTER_H

#include "src/core/channel/channel_stack.h"

/* Validates and strips a request's pseudo-headers, and adds ":status" "200" and the
   content type to the response. Never the last element. */
extern const kest_channel_filter kest_http_server_filter;

#endif
