#ifndef KEST_KEST_H
#define KEST_KEST_H

/* The core RPC interface (kest_). */
#include <kest/support.h>

KEST_EXTERN_C_BEGIN

/* Sets the flag of every tracer called name to enabled, or of all tracers for "all".
   Returns 1 when some tracer matched (always for "all"); an unknown name is logged and
   gives 0. */
KEST_API int kest_tracer_set_enabled(const char *name, int enabled);

KEST_EXTERN_C_END

#endif
