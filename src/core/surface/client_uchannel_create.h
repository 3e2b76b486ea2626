#ifndef KEST_CORE_SURFACE_CLIENT_UCHANNEL_CREATE_H
#define KEST_CORE_SURFACE_CLIENT_UCHANNEL_CREATE_H

#include <kest/kest.h>

#include "src/core/client_config/subchannel.h"

/* A client channel (no target) bound to a connection given from outside, for
   applications and tests that manage connections themselves. subchannel is not used.
   Calls made before a connection is set fail. */
kest_channel *kest_client_uchannel_create(kest_subchannel *subchannel,
                                          const kest_channel_args *args);

/* The channel's last element must be the uchannel's (assertion); takes a reference. */
void kest_client_uchannel_set_connected_subchannel(kest_channel *channel,
                                                   kest_connected_subchannel *con);

#endif
