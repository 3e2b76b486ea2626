#ifndef KEST_CORE_SURFACE_CHANNEL_CREATE_H
#define KEST_CORE_SURFACE_CHANNEL_CREATE_H

#include "src/core/client_config/connector.h"

/* A new connector (one reference) of insecure channels: plain TCP, then a client HTTP/2
   transport under the HTTP client filter. The subchannel's connect string, when it has
   one, is written first; the transport starts once that write is done. */
kest_connector *kest_insecure_connector_create(void);

#endif
