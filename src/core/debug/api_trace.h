#ifndef KEST_CORE_DEBUG_API_TRACE_H
#define KEST_CORE_DEBUG_API_TRACE_H

#include <kest/support/log.h>

#include "src/core/debug/trace.h"

/* The "api" tracer: the public entry points log their calls while it is on. */
extern int kest_api_trace;

/* Logs one call line at info severity while the "api" tracer is on. */
#define KEST_API_TRACE(fmt, ...)                 \
  do {                                           \
    if (kest_tracer_flag_get(&kest_api_trace)) { \
      zup_log(ZUP_INFO, fmt, __VA_ARGS__);       \
    }                                            \
  } while (0)

#endif
