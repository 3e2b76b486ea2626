#ifndef KEST_CORE_SUPPORT_LOAD_FILE_H
#define KEST_CORE_SUPPORT_LOAD_FILE_H

#include <kest/support/slice.h>

/* The whole file as a refcounted slice, with a NUL stored after the bytes and counted in
   the length when add_null_terminator is non-zero. On failure the reason is logged, the
   result is the empty slice and *success (when given) is 0; else *success is 1. */
zup_slice zup_load_file(const char *filename, int add_null_terminator, int *success);

#endif
