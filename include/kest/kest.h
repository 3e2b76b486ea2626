#ifndef KEST_KEST_H
#define KEST_KEST_H

/* The core RPC interface (kest_). */
#include <kest/support.h>

KEST_EXTERN_C_BEGIN

KEST_EXTERN_C_END

#endif
