/*
 * Defines one global integer, kest_api_trace, which starts out as zero.
 */
#include "src/core/surface/api_trace.h"

int kest_api_trace = 0;
