#ifndef KEST_STALVO_H
#define KEST_STALVO_H

/* The stats interface (stalvo_). */
#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

KEST_EXTERN_C_END

#endif
