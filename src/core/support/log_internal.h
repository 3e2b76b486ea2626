#ifndef KEST_CORE_SUPPORT_LOG_INTERNAL_H
#define KEST_CORE_SUPPORT_LOG_INTERNAL_H

#include <kest/support/log.h>

/* "D", "I" or "E"; any other severity is unreachable code. */
const char *zup_log_severity_string(zup_log_severity severity);

/* The initial sink: one line on standard error, flushed. */
void zup_default_log(zup_log_func_args *args);

#endif
