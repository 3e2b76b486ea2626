#ifndef KEST_TEST_CORE_IOMGR_IOMGR_TEST_FIXTURE_H
#define KEST_TEST_CORE_IOMGR_IOMGR_TEST_FIXTURE_H

// The I/O manager with one pollset, driven until a condition holds or a deadline passes.

#include <functional>

#include <gtest/gtest.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/pollset.h"
#include "test/core/iomgr/tcp_test_util.h"

namespace kest_test {

// The I/O manager for one test, with one pollset to drive it. Checks at the end that the
// test left no descriptor behind.
class IomgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = CountOpenFds();
    zup_time_init();
    kest_iomgr_init();
    kest_pollset_init(&pollset_);
  }

  void TearDown() override {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    zup_mu_lock(&kest_polling_mu);
    kest_pollset_shutdown(&exec_ctx, &pollset_, nullptr);
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_finish(&exec_ctx);
    kest_pollset_destroy(&pollset_);
    kest_iomgr_shutdown();
    EXPECT_EQ(fds_before_, CountOpenFds()) << "descriptors left open";
  }

  // Polls until done() holds or timeout_ms pass; returns done().
  bool PollUntil(const std::function<bool()> &done, int timeout_ms = 5000) {
    zup_timespec deadline = zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                                         zup_time_from_millis(timeout_ms, ZUP_TIMESPAN));
    while (!done()) {
      zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
      if (zup_time_cmp(now, deadline) >= 0) return done();
      PollOnce(zup_time_min(deadline, zup_time_add(now, zup_time_from_millis(
                                                            20, ZUP_TIMESPAN))));
    }
    return true;
  }

  // Polls for the given time, whatever happens.
  void PollFor(int millis) {
    zup_timespec deadline = zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                                         zup_time_from_millis(millis, ZUP_TIMESPAN));
    PollUntil([&] { return zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), deadline) >= 0; },
              millis + 1000);
  }

  void PollOnce(zup_timespec deadline) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_pollset_worker worker;
    zup_mu_lock(&kest_polling_mu);
    kest_pollset_work(&exec_ctx, &pollset_, &worker, zup_now(ZUP_CLOCK_MONOTONIC), deadline);
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_finish(&exec_ctx);
  }

  kest_pollset pollset_;
  int fds_before_ = 0;
};

}  // namespace kest_test

#endif
