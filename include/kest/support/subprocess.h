#ifndef KEST_SUPPORT_SUBPROCESS_H
#define KEST_SUPPORT_SUBPROCESS_H

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

typedef struct zup_subprocess zup_subprocess;

/* The file name suffix of executables on this platform ("" here). */
KEST_API const char *zup_subprocess_binary_extension(void);
/* Starts argv[0] (looked up in PATH) with argv[0..argc-1] as its arguments, each
   passed unchanged, in a new process group. NULL when it cannot be started. */
KEST_API zup_subprocess *zup_subprocess_create(int argc, const char **argv);
/* Waits for the child; its exit code (128 + the signal number when a signal ended
   it), 0 when it was interrupted, -1 on failure. */
KEST_API int zup_subprocess_join(zup_subprocess *p);
/* Sends an interrupt to the child's process group if it still runs; does not wait. */
KEST_API void zup_subprocess_interrupt(zup_subprocess *p);
/* Interrupts a child that was neither joined nor interrupted, reaps it, and frees the
   record. NULL is ignored. */
KEST_API void zup_subprocess_destroy(zup_subprocess *p);

KEST_EXTERN_C_END

#endif
