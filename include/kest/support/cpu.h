/*
 * Declares C-linkage queries for the core count and current CPU.
 */
#ifndef KEST_SUPPORT_CPU_H
#define KEST_SUPPORT_CPU_H

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

KEST_API unsigned zup_cpu_num_cores(void);
KEST_API unsigned zup_cpu_current_cpu(void);

KEST_EXTERN_C_END

#endif
