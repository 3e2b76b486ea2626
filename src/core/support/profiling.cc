/*
 * The hooks have empty bodies, so calling them has no effect.
 */
#include "src/core/support/profiling.h"

void zup_timers_global_init(void) {}
void zup_timers_global_destroy(void) {}
void zup_timers_set_log_filename(const char * /*name*/) {}
