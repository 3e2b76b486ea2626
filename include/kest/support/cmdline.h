#ifndef KEST_SUPPORT_CMDLINE_H
#define KEST_SUPPORT_CMDLINE_H

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

/* A parser for --name=value, --name value, --flag, --no-flag and positional
   arguments. Names, help texts and the value variables stay the caller's. */
typedef struct zup_cmdline zup_cmdline;

KEST_API zup_cmdline *zup_cmdline_create(const char *description);
KEST_API void zup_cmdline_destroy(zup_cmdline *cl);
/* Parse errors make zup_cmdline_parse return 0 instead of exiting with status 1. */
KEST_API void zup_cmdline_set_survive_failure(zup_cmdline *cl);

/* Registering a name twice is an assertion failure. */
KEST_API void zup_cmdline_add_int(zup_cmdline *cl, const char *name, const char *help, int *value);
KEST_API void zup_cmdline_add_flag(zup_cmdline *cl, const char *name, const char *help, int *value);
/* The value is set to the argument text itself (a pointer into argv). */
KEST_API void zup_cmdline_add_string(zup_cmdline *cl, const char *name, const char *help,
                                     char **value);
/* The handler of positional arguments, and of every argument after "--"; at most one. */
KEST_API void zup_cmdline_on_extra_arg(zup_cmdline *cl, const char *name, const char *help,
                                       void (*on_extra_arg)(void *user_data, const char *arg),
                                       void *user_data);

/* 1 when every argument was accepted. A bad argument or a request for help writes the
   reason and the usage line to standard error, then exits with status 1, or returns 0
   under survive-failure. */
KEST_API int zup_cmdline_parse(zup_cmdline *cl, int argc, char **argv);
/* "Usage: prog [--a=int] ...\n"; the caller frees it with zup_free. */
KEST_API char *zup_cmdline_usage_string(zup_cmdline *cl, const char *argv0);

KEST_EXTERN_C_END

#endif
