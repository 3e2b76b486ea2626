#ifndef KEST_TEST_CORE_UTIL_IOMGR_TEST_FIXTURE_H
#define KEST_TEST_CORE_UTIL_IOMGR_TEST_FIXTURE_H

// The I/O manager for one test, with one pollset to drive it. Checks at the end that the
// test left no descriptor behind.

#include <gtest/gtest.h>

#include "test/core/util/fd_count.h"
#include "test/core/util/iomgr_poller.h"
#include "test/core/util/log_capture.h"

namespace kest_test {

class IomgrTest : public ::testing::Test, public IomgrPoller {
 protected:
  void SetUp() override {
    fds_before_ = CountOpenFds();
    StartIomgr();
  }

  void TearDown() override {
    StopIomgr();
    EXPECT_EQ(fds_before_, CountOpenFds()) << "descriptors left open";
  }

  int fds_before_ = 0;
};

}  // namespace kest_test

#endif
