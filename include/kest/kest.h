#ifndef KEST_KEST_H
#define KEST_KEST_H

/* The core RPC interface (kest_). */
#include <kest/support.h>

KEST_EXTERN_C_BEGIN

/* 1 when key (of length bytes) names a binary header: it ends in "-bin" and is
   longer than that suffix. Binary header values travel base64-encoded. */
KEST_API int kest_is_binary_header(const char *key, size_t length);

KEST_EXTERN_C_END

#endif
