#ifndef KEST_CORE_SECURITY_AUTH_FILTERS_H
#define KEST_CORE_SECURITY_AUTH_FILTERS_H

#include "src/core/channel/channel_stack.h"

/* "client-auth": in a secure subchannel's stack, before the connected filter. Checks
   each call's :authority against the connection's peer and adds the call's credentials
   metadata to its initial metadata. Needs "kest.security_connector" (client side) and
   "kest.auth_context" in the channel arguments. */
extern const kest_channel_filter kest_client_auth_filter;

/* "server-auth": in a secure server transport's stack. Gives each call a context
   chained on the connection's and runs the server credentials' metadata processor, if
   any, before the call sees its initial metadata. Needs "kest.auth_context" and
   "kest.server_credentials" in the channel arguments. */
extern const kest_channel_filter kest_server_auth_filter;

#endif
