#ifndef KEST_CORE_SUPPORT_TIME_INTERNAL_H
#define KEST_CORE_SUPPORT_TIME_INTERNAL_H

#include <kest/support/time.h>

void zup_precise_clock_init(void);
/* The realtime clock, labelled precise. */
void zup_precise_clock_now(zup_timespec *clk);

#endif
