/*
 * Checks that the environment wrappers return a copy the caller frees, replace earlier values, and
 * report an empty variable as null, just like a missing one.
 */
#include "src/core/support/env.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

namespace {

constexpr char kName[] = "KEST_ENV_TEST_VARIABLE";

TEST(EnvTest, SetAndGet) {
  unsetenv(kName);
  EXPECT_EQ(zup_getenv(kName), nullptr);
  zup_setenv(kName, "some value");
  char *value = zup_getenv(kName);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "some value");
  zup_free(value);
  zup_setenv(kName, "replaced");
  value = zup_getenv(kName);
  EXPECT_STREQ(value, "replaced");
  zup_free(value);
  unsetenv(kName);
}

TEST(EnvTest, EmptyValueCountsAsUnset) {
  zup_setenv(kName, "");
  // Plain getenv proves that the variable exists, so the null below comes from its empty value.
  ASSERT_NE(getenv(kName), nullptr);
  EXPECT_EQ(zup_getenv(kName), nullptr);
  unsetenv(kName);
}

}  // namespace
