#ifndef KEST_TEST_CORE_SURFACE_CQ_TEST_FIXTURE_H
#define KEST_TEST_CORE_SURFACE_CQ_TEST_FIXTURE_H

// What completion-queue tests share: the services a queue needs, started and stopped
// around each test, and producers of events with counted completion records.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/surface/completion_queue.h"
#include "test/core/util/fd_count.h"
#include "test/core/util/log_capture.h"

namespace kest_test {

inline void *Tag(intptr_t n) { return reinterpret_cast<void *>(n); }

inline zup_timespec MillisFromNow(long ms, zup_clock_type clock = ZUP_CLOCK_MONOTONIC) {
  return zup_time_add(zup_now(clock), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

inline double MillisSince(zup_timespec start) {
  return zup_timespec_to_micros(zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start)) / 1000.0;
}

inline void ExpectEvent(const kest_event &ev, void *tag, int success) {
  EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_EQ(tag, ev.tag);
  EXPECT_EQ(success, ev.success);
}

// A deadline made at the start of a case, and how long a wait for it must last.
struct DeadlineCase {
  const char *name;
  std::function<zup_timespec()> deadline;
  long wait_ms;
};

// Deadlines past and 50 ms ahead, on both absolute clocks.
inline std::vector<DeadlineCase> AbsoluteDeadlineCases() {
  return {
      {"past, monotonic", [] { return zup_inf_past(ZUP_CLOCK_MONOTONIC); }, 0},
      {"past, realtime", [] { return MillisFromNow(-1000, ZUP_CLOCK_REALTIME); }, 0},
      {"50 ms, monotonic", [] { return MillisFromNow(50); }, 50},
      {"50 ms, realtime", [] { return MillisFromNow(50, ZUP_CLOCK_REALTIME); }, 50},
  };
}

// A producer's completion record that counts how often the queue gave it back.
struct Op {
  kest_cq_completion storage;
  std::atomic<int> done_calls{0};
};

inline void OpDone(kest_exec_ctx *, void *arg, kest_cq_completion *storage) {
  Op *op = static_cast<Op *>(arg);
  EXPECT_EQ(&op->storage, storage);
  op->done_calls++;
}

// Delivers one announced event, as a producer outside any entry point does.
inline void EndOp(kest_completion_queue *cc, void *tag, int success, Op *op) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_cq_end_op(&exec_ctx, cc, tag, success, OpDone, op, &op->storage);
  kest_exec_ctx_finish(&exec_ctx);
}

inline void BeginAndEndOp(kest_completion_queue *cc, void *tag, int success, Op *op) {
  kest_cq_begin_op(cc, tag);
  EndOp(cc, tag, success, op);
}

inline kest_event Next(kest_completion_queue *cc, zup_timespec deadline) {
  return kest_completion_queue_next(cc, deadline, nullptr);
}

inline kest_event NextNow(kest_completion_queue *cc) {
  return Next(cc, zup_inf_past(ZUP_CLOCK_MONOTONIC));
}

inline kest_event Pluck(kest_completion_queue *cc, void *tag, zup_timespec deadline) {
  return kest_completion_queue_pluck(cc, tag, deadline, nullptr);
}

// One wait on a queue in a thread of its own, so that the test can bound it.
class AsyncWait {
 public:
  explicit AsyncWait(std::function<kest_event()> wait) {
    zup_event_init(&done_);
    thread_ = std::thread([this, wait] {
      result_ = wait();
      zup_event_set(&done_, &result_);
    });
  }
  ~AsyncWait() { thread_.join(); }
  AsyncWait(const AsyncWait &) = delete;
  AsyncWait &operator=(const AsyncWait &) = delete;

  // The event, or nullptr when the wait has not returned within ms.
  const kest_event *Get(long ms = 5000) {
    return static_cast<const kest_event *>(zup_event_wait(&done_, MillisFromNow(ms)));
  }

 private:
  zup_event done_;
  kest_event result_;
  std::thread thread_;
};

// Starts what a queue needs, as library start-up does, and checks at the end that the
// test left no descriptor behind.
class CqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = CountOpenFds();
    zup_time_init();
    kest_iomgr_init();
    kest_cq_global_init();
  }

  void TearDown() override {
    kest_cq_global_shutdown();
    kest_iomgr_shutdown();
    EXPECT_EQ(fds_before_, CountOpenFds()) << "descriptors left open";
  }

  // Shuts cc down, expects nothing but KEST_QUEUE_SHUTDOWN from it, and destroys it.
  static void ShutdownEmptyAndDestroy(kest_completion_queue *cc) {
    kest_completion_queue_shutdown(cc);
    EXPECT_EQ(KEST_QUEUE_SHUTDOWN, NextNow(cc).type);
    kest_completion_queue_destroy(cc);
  }

  int fds_before_ = 0;
};

}  // namespace kest_test

#endif
