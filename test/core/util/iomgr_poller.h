#ifndef KEST_TEST_CORE_UTIL_IOMGR_POLLER_H
#define KEST_TEST_CORE_UTIL_IOMGR_POLLER_H

// The I/O manager with one pollset, driven until a condition holds or a deadline passes.
// Used by the test fixture below and by the benchmarks.

#include <functional>

#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/pollset.h"

namespace kest_test {

class IomgrPoller {
 public:
  // Starts the I/O manager (and the clocks) and the pollset.
  void StartIomgr() {
    zup_time_init();
    kest_iomgr_init();
    kest_pollset_init(&pollset_);
  }

  // Shuts the pollset and the I/O manager down.
  void StopIomgr() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    zup_mu_lock(&kest_polling_mu);
    kest_pollset_shutdown(&exec_ctx, &pollset_, nullptr);
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_finish(&exec_ctx);
    kest_pollset_destroy(&pollset_);
    kest_iomgr_shutdown();
  }

  // Polls until done() holds or timeout_ms pass; returns done().
  bool PollUntil(const std::function<bool()> &done, int timeout_ms = 5000) {
    zup_timespec deadline =
        zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(timeout_ms, ZUP_TIMESPAN));
    while (!done()) {
      zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
      if (zup_time_cmp(now, deadline) >= 0) return done();
      PollOnce(zup_time_min(deadline, zup_time_add(now, zup_time_from_millis(20, ZUP_TIMESPAN))));
    }
    return true;
  }

  // Polls for the given time, whatever happens.
  void PollFor(int millis) {
    zup_timespec deadline =
        zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(millis, ZUP_TIMESPAN));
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
};

}  // namespace kest_test

#endif
