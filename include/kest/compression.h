#ifndef KEST_COMPRESSION_H
#define KEST_COMPRESSION_H

/* Message compression algorithms and options. */
#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

KEST_EXTERN_C_END

#endif
