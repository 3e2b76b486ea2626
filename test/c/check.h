/* The C tests' checks: a failed check is reported on standard output (tests may be
   capturing standard error) and counted, and the test goes on. check_finish() prints the
   tally and gives main's exit status. */
#ifndef KEST_TEST_C_CHECK_H
#define KEST_TEST_C_CHECK_H

#include <stdio.h>

static int check_count = 0;
static int check_failures = 0;

static inline void check_failed(const char *file, int line, const char *cond) {
  check_failures++;
  fprintf(stdout, "%s:%d: check failed: %s", file, line, cond);
}

#define CHECK(cond)                            \
  do {                                         \
    check_count++;                             \
    if (!(cond)) {                             \
      check_failed(__FILE__, __LINE__, #cond); \
      fputc('\n', stdout);                     \
    }                                          \
  } while (0)

/* The same with a printf-style account of what was seen. */
#define CHECK_MSG(cond, ...)                   \
  do {                                         \
    check_count++;                             \
    if (!(cond)) {                             \
      check_failed(__FILE__, __LINE__, #cond); \
      fputs(": ", stdout);                     \
      fprintf(stdout, __VA_ARGS__);            \
      fputc('\n', stdout);                     \
    }                                          \
  } while (0)

static inline int check_finish(void) {
  printf("%d passed, %d failed\n", check_count - check_failures, check_failures);
  return check_failures == 0 ? 0 : 1;
}

#endif
