/*
 * Reads and sets process environment variables; a read hands out a copy, so later changes to the
 * environment do not affect it.
 */
#include "src/core/support/env.h"

#include <cstdlib>

#include <kest/support/log.h>
#include <kest/support/string_util.h>

char *zup_getenv(const char *name) {
  const char *value = getenv(name);
  if (value == nullptr || value[0] == 0) return nullptr;
  return zup_strdup(value);
}

void zup_setenv(const char *name, const char *value) {
  int res = setenv(name, value, 1);
  ZUP_ASSERT(res == 0);
}
