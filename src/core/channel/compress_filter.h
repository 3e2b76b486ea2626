#ifndef KEST_CORE_CHANNEL_COMPRESS_FILTER_H
#define KEST_CORE_CHANNEL_COMPRESS_FILTER_H

#include "src/core/channel/channel_stack.h"

/* Announces on every call the algorithm it sends with ("kest-encoding") and the
   algorithms the channel accepts ("kest-accept-encoding"), and compresses outgoing
   messages with the call's algorithm. The algorithm is the channel's default
   ("kest.compression_algorithm"), unless the call's first initial metadata asks for
   another with "kest-internal-encoding-request"; a request that names no algorithm or
   a disabled one gives identity. A default that names no algorithm or one that
   "kest.compression_algorithm_state" disables is logged once per channel, and the
   channel sends identity. Messages with KEST_WRITE_NO_COMPRESS and empty ones go as
   they are. Never the last element. */
extern const kest_channel_filter kest_compress_filter;

#endif
