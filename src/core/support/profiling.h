#ifndef KEST_CORE_SUPPORT_PROFILING_H
#define KEST_CORE_SUPPORT_PROFILING_H

/* Profiling hooks; this build records nothing. */
void zup_timers_global_init(void);
void zup_timers_global_destroy(void);
void zup_timers_set_log_filename(const char *name);

#endif
