/*
 * Carries messages tagged with file, line and severity to a sink function that can be replaced at
 * run time. The severity macros supply the leading arguments of a logging call, and a printf-style
 * or ready-made message follows them. The assertion macros log at error severity through the same
 * entry point and then abort the process.
 */
#ifndef KEST_SUPPORT_LOG_H
#define KEST_SUPPORT_LOG_H

#include <stdlib.h>

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

typedef enum zup_log_severity {
  ZUP_LOG_SEVERITY_DEBUG = 0,
  ZUP_LOG_SEVERITY_INFO = 1,
  ZUP_LOG_SEVERITY_ERROR = 2
} zup_log_severity;

/* Expands to three arguments, not one value: zup_log(ZUP_DEBUG, "n=%d", 5) passes file, line and
   severity, then the format. */
#define ZUP_DEBUG __FILE__, __LINE__, ZUP_LOG_SEVERITY_DEBUG
#define ZUP_INFO __FILE__, __LINE__, ZUP_LOG_SEVERITY_INFO
#define ZUP_ERROR __FILE__, __LINE__, ZUP_LOG_SEVERITY_ERROR

/* What a sink receives; valid only during the sink call. message is NULL when the
   format could not be rendered. */
typedef struct zup_log_func_args {
  const char *file;
  int line;
  zup_log_severity severity;
  const char *message;
} zup_log_func_args;

typedef void (*zup_log_func)(zup_log_func_args *args);

/* The format is argument 4 and its values start at 5, so the compiler can check them against each
   other. */
KEST_API void zup_log(const char *file, int line, zup_log_severity severity, const char *format,
                      ...) ZUP_PRINTF_FORMAT(4, 5);
KEST_API void zup_log_message(const char *file, int line, zup_log_severity severity,
                              const char *message);
/* Every message reaches the sink, whatever its severity; it must be thread-safe. */
KEST_API void zup_set_log_function(zup_log_func func);

/* Never compiled out. */
#define ZUP_ASSERT(x)                                                                  \
  do {                                                                                 \
    if (!(x)) {                                                                        \
      zup_log(__FILE__, __LINE__, ZUP_LOG_SEVERITY_ERROR, "assertion failed: %s", #x); \
      abort();                                                                         \
    }                                                                                  \
  } while (0)

/* STATEMENT follows abort() and so never runs; a return placed there can satisfy the compiler in a
   function that must yield a value. */
#define ZUP_UNREACHABLE_CODE(STATEMENT)                                              \
  do {                                                                               \
    zup_log(__FILE__, __LINE__, ZUP_LOG_SEVERITY_ERROR, "Should never reach here."); \
    abort();                                                                         \
    STATEMENT;                                                                       \
  } while (0)

KEST_EXTERN_C_END

#endif
