#ifndef KEST_KEST_H
#define KEST_KEST_H

/* The core RPC interface (kest_). */
#include <kest/status.h>
#include <kest/support.h>

KEST_EXTERN_C_BEGIN

/* Connectivity of a channel or transport. FATAL_FAILURE is terminal. */
typedef enum kest_connectivity_state {
  KEST_CHANNEL_IDLE = 0,
  KEST_CHANNEL_CONNECTING = 1,
  KEST_CHANNEL_READY = 2,
  KEST_CHANNEL_TRANSIENT_FAILURE = 3,
  KEST_CHANNEL_FATAL_FAILURE = 4
} kest_connectivity_state;

/* Sets the flag of every tracer called name to enabled, or of all tracers for "all".
   Returns 1 when some tracer matched (always for "all"); an unknown name is logged and
   gives 0. */
KEST_API int kest_tracer_set_enabled(const char *name, int enabled);

/* 1 when key (of length bytes) names a binary header: it ends in "-bin" and is
   longer than that suffix. Binary header values travel base64-encoded. */
KEST_API int kest_is_binary_header(const char *key, size_t length);

KEST_EXTERN_C_END

#endif
