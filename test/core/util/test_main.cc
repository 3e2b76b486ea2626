// Common main for white-box tests: death tests re-execute the binary, which is the
// only style that is safe once the library has started threads.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
