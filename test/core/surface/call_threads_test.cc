// test-labels: threaded
// Two threads starting batches on one call at once, over a transport that finishes
// every op at once: each op kind stays consistent under the call's lock.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/surface/call_test_fixture.h"

namespace {

using kest_test::Op;

// Turns a span into an absolute monotonic deadline, unaffected by changes to the wall clock.
zup_timespec SecondsFromNow(long s) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(s, ZUP_TIMESPAN));
}

// One thread only sends and the other only receives, each waiting for its own op before starting
// the next. They share one queue, so they pluck by tag; with next, either could take the other's
// event.
TEST(CallThreadsTest, SendAndReceiveFromTwoThreads) {
  kest_init();
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  static const kest_channel_filter *filters[] = {&kest_test::kFakeTransportFilter};
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_channel *channel =
      kest_channel_create_from_filters(&exec_ctx, "fake-target", filters, 1, nullptr, 1);
  kest_exec_ctx_finish(&exec_ctx);
  // Set before the call exists, so no op can be held with nobody to finish it.
  kest_test::FakeOf(channel)->auto_complete = true;
  kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq, "/svc/M", "h",
                                             zup_inf_future(ZUP_CLOCK_MONOTONIC), nullptr);

  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  auto run = [&](int thread) {
    zup_slice slice = zup_slice_from_copied_string("payload");
    kest_byte_buffer *bb = kest_raw_byte_buffer_create(&slice, 1);
    zup_slice_unref(slice);
    kest_byte_buffer *received = nullptr;
    for (int i = 0; i < kRounds; i++) {
      kest_op op = Op(thread == 0 ? KEST_OP_SEND_MESSAGE : KEST_OP_RECV_MESSAGE);
      if (thread == 0) {
        op.data.send_message = bb;
      } else {
        op.data.recv_message = &received;
      }
      // Tags do not overlap: thread 0 uses 1 to 200 and thread 1 uses 201 to 400.
      void *tag = reinterpret_cast<void *>(static_cast<intptr_t>(1 + thread * kRounds + i));
      if (kest_call_start_batch(call, &op, 1, tag, nullptr) != KEST_CALL_OK) {
        failures++;
        // A batch that did not start posts no event, so plucking its tag would wait out the 10
        // seconds.
        continue;
      }
      kest_event ev = kest_completion_queue_pluck(cq, tag, SecondsFromNow(10), nullptr);
      if (ev.type != KEST_OP_COMPLETE || ev.success != 1) failures++;
      // The fake ends each receive with a null message, so a buffer here would be wrong.
      if (thread == 1 && received != nullptr) failures++;
    }
    // One buffer serves all 200 sends, so it is released only after the loop.
    kest_byte_buffer_destroy(bb);
  };
  std::thread sender(run, 0);
  std::thread receiver(run, 1);
  sender.join();
  receiver.join();
  EXPECT_EQ(failures.load(), 0);

  kest_call_destroy(call);
  kest_channel_destroy(channel);
  kest_completion_queue_shutdown(cq);
  // Each started batch was plucked, so shutdown should be the only thing left to report.
  EXPECT_EQ(kest_completion_queue_next(cq, SecondsFromNow(5), nullptr).type, KEST_QUEUE_SHUTDOWN);
  kest_completion_queue_destroy(cq);
  kest_shutdown();
}

}  // namespace
