/*
 * Defines the API trace flag, a plain int starting at zero.
 */
#include "src/core/debug/api_trace.h"

int kest_api_trace = 0;
