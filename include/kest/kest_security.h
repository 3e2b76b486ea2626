#ifndef KEST_KEST_SECURITY_H
#define KEST_KEST_SECURITY_H

/* Credentials, secure channels and ports, authentication contexts. */
#include <kest/kest.h>

KEST_EXTERN_C_BEGIN

KEST_EXTERN_C_END

#endif
