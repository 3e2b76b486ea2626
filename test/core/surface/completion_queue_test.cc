/*
 * Checks the completion queue by posting tagged events and taking them back with next or pluck. An
 * event is announced first and ended later, and the queue counts as shut down only when none is
 * still due. Each Op counts its done calls, which shows when the queue gives the completion record
 * back. A queue must be drained before it is destroyed, so the tests empty it first, and the last
 * test runs the global start-up and shutdown by hand to account for memory and file descriptors.
 */
#include "src/core/surface/completion_queue.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/iomgr.h"
#include "test/core/surface/cq_test_fixture.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

using kest_test::AbsoluteDeadlineCases;
using kest_test::BeginAndEndOp;
using kest_test::CqTest;
using kest_test::DeadlineCase;
using kest_test::EndOp;
using kest_test::ExpectEvent;
using kest_test::MillisFromNow;
using kest_test::MillisSince;
using kest_test::Next;
using kest_test::NextNow;
using kest_test::Op;
using kest_test::Pluck;
using kest_test::Tag;

// Builds expected text with the same printf rules as the library, so %p matches the platform's
// spelling. Text beyond 511 characters is cut off.
std::string Format(const char *fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  return buf;
}

using Wait = std::function<kest_event(kest_completion_queue *, zup_timespec)>;

struct WaitKind {
  const char *name;
  Wait wait;
};

// Lets one test body cover both ways of waiting. The pluck entry has a fixed tag, so it suits
// queues where Tag(1) is not expected.
const WaitKind kWaits[] = {
    {"next", [](kest_completion_queue *cc, zup_timespec d) { return Next(cc, d); }},
    {"pluck", [](kest_completion_queue *cc, zup_timespec d) { return Pluck(cc, Tag(1), d); }},
};

TEST_F(CqTest, EmptyQueueTimesOutNoEarlierThanItsDeadlineOnAnyClock) {
  std::vector<DeadlineCase> cases = AbsoluteDeadlineCases();
  // A timespan counts from the moment of the call, unlike the absolute deadlines in the other
  // cases.
  cases.push_back({"50 ms, timespan", [] { return zup_time_from_millis(50, ZUP_TIMESPAN); }, 50});
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  for (const WaitKind &kind : kWaits) {
    for (const DeadlineCase &c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      // Taken before the deadline is computed, so the measured time cannot come out shorter than
      // the wait itself.
      const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
      const kest_event ev = kind.wait(cc, c.deadline());
      EXPECT_EQ(KEST_QUEUE_TIMEOUT, ev.type);
      EXPECT_EQ(0, ev.success);
      EXPECT_EQ(nullptr, ev.tag);
      // 1 ms for the conversion between clocks.
      EXPECT_GE(MillisSince(start), c.wait_ms - 1);
    }
  }
  ShutdownEmptyAndDestroy(cc);
}

TEST_F(CqTest, NextTakesEventsInDeliveryOrderAndPluckTheOldestWithItsTag) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  Op a1, b0, a0, c1, d1;
  // Two events share Tag(1) and differ in their success flag, which later tells which of them was
  // taken. The queue holds 1 ok, 2 error, 1 error, 3 ok.
  BeginAndEndOp(cc, Tag(1), 1, &a1);
  BeginAndEndOp(cc, Tag(2), 0, &b0);
  BeginAndEndOp(cc, Tag(1), 0, &a0);
  BeginAndEndOp(cc, Tag(3), 7, &c1);  // any non-zero flag is success
  EXPECT_EQ(0, a1.done_calls + b0.done_calls + a0.done_calls + c1.done_calls)
      << "records given back before their events were taken";

  // A deadline in the infinite past takes what is queued without waiting. Success 1 shows that
  // this is a1, the older of the two.
  ExpectEvent(Pluck(cc, Tag(1), zup_inf_past(ZUP_CLOCK_MONOTONIC)), Tag(1), 1);
  EXPECT_EQ(1, a1.done_calls);
  // The tail: what comes after it must still be found.
  ExpectEvent(Pluck(cc, Tag(3), zup_inf_past(ZUP_CLOCK_MONOTONIC)), Tag(3), 1);
  // Posted right after the tail was plucked: if the queue still linked from the removed record,
  // this event would be lost.
  BeginAndEndOp(cc, Tag(4), 1, &d1);
  // A pluck that matches nothing must leave the other events and their order alone, as the next
  // three reads confirm.
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, Pluck(cc, Tag(5), zup_inf_past(ZUP_CLOCK_MONOTONIC)).type);

  ExpectEvent(NextNow(cc), Tag(2), 0);
  ExpectEvent(NextNow(cc), Tag(1), 0);
  ExpectEvent(NextNow(cc), Tag(4), 1);
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, NextNow(cc).type);
  // Each record is given back exactly once, whether next or pluck took its event.
  for (Op *op : {&a1, &b0, &a0, &c1, &d1}) EXPECT_EQ(1, op->done_calls);
  ShutdownEmptyAndDestroy(cc);
}

TEST_F(CqTest, ShutdownWaitsForEveryAnnouncedEventAndReturnsQueuedOnesFirst) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  Op first, second;
  // Both events are announced before shutdown, but only the first is ended, so one stays due.
  kest_cq_begin_op(cc, Tag(1));
  kest_cq_begin_op(cc, Tag(2));
  EndOp(cc, Tag(1), 1, &first);
  kest_completion_queue_shutdown(cc);
  kest_completion_queue_shutdown(cc);  // does nothing

  ExpectEvent(NextNow(cc), Tag(1), 1);
  // One announced event is still out: the queue is draining, not shut down.
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, NextNow(cc).type);
  // Pluck must also report a timeout here, since shutdown would tell the caller that Tag(2) can no
  // longer arrive.
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, Pluck(cc, Tag(2), zup_inf_past(ZUP_CLOCK_MONOTONIC)).type);

  EndOp(cc, Tag(2), 0, &second);
  // The event is already queued, so the infinite deadline does not block.
  ExpectEvent(Pluck(cc, Tag(2), zup_inf_future(ZUP_CLOCK_MONOTONIC)), Tag(2), 0);
  // Shut down for good: no wait, whatever the deadline.
  for (int i = 0; i < 2; i++) {
    // Asked twice because shutdown is a lasting state and not an event that the first read uses
    // up.
    const kest_event ev = Next(cc, zup_inf_future(ZUP_CLOCK_REALTIME));
    EXPECT_EQ(KEST_QUEUE_SHUTDOWN, ev.type);
    EXPECT_EQ(0, ev.success);
    EXPECT_EQ(nullptr, ev.tag);
  }
  EXPECT_EQ(KEST_QUEUE_SHUTDOWN, Pluck(cc, Tag(2), zup_inf_future(ZUP_CLOCK_MONOTONIC)).type);
  EXPECT_EQ(1, first.done_calls);
  EXPECT_EQ(1, second.done_calls);
  kest_completion_queue_destroy(cc);
}

TEST_F(CqTest, ReleasedQueuesAreHandedOutAgainAsNew) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  // Marked so that the recycled record has a setting that must be cleared.
  kest_cq_mark_server_cq(cc);
  EXPECT_EQ(1, kest_cq_is_server_cq(cc));
  Op op;
  BeginAndEndOp(cc, Tag(1), 1, &op);
  kest_completion_queue_shutdown(cc);
  ExpectEvent(NextNow(cc), Tag(1), 1);
  EXPECT_EQ(KEST_QUEUE_SHUTDOWN, NextNow(cc).type);
  kest_completion_queue_destroy(cc);

  kest_completion_queue *again = kest_completion_queue_create(nullptr);
  // The same address shows that the record was reused, which gives the checks below their meaning.
  EXPECT_EQ(cc, again);
  EXPECT_EQ(0, kest_cq_is_server_cq(again));
  // A timeout instead of shutdown shows that the earlier shutdown state was reset.
  EXPECT_EQ(KEST_QUEUE_TIMEOUT, Next(again, MillisFromNow(10)).type);
  Op op2;
  BeginAndEndOp(again, Tag(2), 0, &op2);
  ExpectEvent(NextNow(again), Tag(2), 0);

  // An internal reference keeps the record out of the free list past destroy.
  kest_cq_internal_ref(again);
  kest_completion_queue_destroy(again);
  kest_completion_queue *other = kest_completion_queue_create(nullptr);
  // The reference taken above still holds the first record, so create has to supply a different
  // one.
  EXPECT_NE(again, other);
  // Drops the last reference; the queue was already destroyed by its user.
  kest_cq_internal_unref(again);
  ShutdownEmptyAndDestroy(other);
}

TEST_F(CqTest, EventStrings) {
  struct Case {
    kest_completion_type type;
    int success;
    intptr_t tag;
    std::string text;
  };
  const Case cases[] = {
      {KEST_QUEUE_SHUTDOWN, 0, 0, "QUEUE_SHUTDOWN"},
      {KEST_QUEUE_TIMEOUT, 0, 0, "QUEUE_TIMEOUT"},
      {KEST_OP_COMPLETE, 1, 0x1234, Format("OP_COMPLETE: tag:%p OK", Tag(0x1234))},
      {KEST_OP_COMPLETE, 0, 0x1234, Format("OP_COMPLETE: tag:%p ERROR", Tag(0x1234))},
      {static_cast<kest_completion_type>(3), 1, 5, ""},
  };
  for (const Case &c : cases) {
    const kest_event ev = {c.type, c.success, Tag(c.tag)};
    char *text = kest_event_string(&ev);
    EXPECT_EQ(c.text, text);
    // The returned string belongs to the caller and is released with zup_free, also for the null
    // event below.
    zup_free(text);
  }
  char *text = kest_event_string(nullptr);
  EXPECT_STREQ("null", text);
  zup_free(text);
}

TEST_F(CqTest, ApiTraceLines) {
  kest_test::ScopedLogCapture capture;
  // A global switch, turned on only once the capture is in place and cleared after the last traced
  // call, so that other tests do not log.
  kest_api_trace = 1;
  const zup_timespec past = zup_inf_past(ZUP_CLOCK_MONOTONIC);
  // Five milliseconds as a timespan, short enough to wait out.
  const zup_timespec soon = {0, 5000000, ZUP_TIMESPAN};
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  Op op;
  BeginAndEndOp(cc, Tag(7), 1, &op);
  kest_completion_queue_next(cc, past, nullptr);
  // Nothing is posted under Tag(9), so this call times out and yields the QUEUE_TIMEOUT line.
  kest_completion_queue_pluck(cc, Tag(9), soon, nullptr);
  // No shutdown comes first: destroy starts it itself, which is why its own line is followed by a
  // shutdown line.
  kest_completion_queue_destroy(cc);
  kest_api_trace = 0;

  std::vector<std::string> info;
  for (const kest_test::CapturedLog &line : capture.lines()) {
    // Keeps only the severity used for tracing, so other log output cannot upset the comparison.
    if (line.severity == ZUP_LOG_SEVERITY_INFO) info.push_back(line.message);
  }
  // The queue is destroyed by now; only its address is used, as text.
  void *q = cc;
  const std::vector<std::string> expected = {
      Format("kest_completion_queue_create(reserved=%p)", nullptr),
      Format("kest_completion_queue_next(cc=%p, deadline=zup_timespec { tv_sec: %lld, "
             "tv_nsec: %d, clock_type: %d }, reserved=%p)",
             q, static_cast<long long>(past.tv_sec), 0, ZUP_CLOCK_MONOTONIC, nullptr),
      Format("RETURN_EVENT[%p]: OP_COMPLETE: tag:%p OK", q, Tag(7)),
      Format("kest_completion_queue_pluck(cc=%p, tag=%p, deadline=zup_timespec { tv_sec: 0, "
             "tv_nsec: 5000000, clock_type: %d }, reserved=%p)",
             q, Tag(9), ZUP_TIMESPAN, nullptr),
      Format("RETURN_EVENT[%p]: QUEUE_TIMEOUT", q),
      Format("kest_completion_queue_destroy(cc=%p)", q),
      Format("kest_completion_queue_shutdown(cc=%p)", q),
  };
  EXPECT_EQ(expected, info);
}

// Violated invariants of callers, each fatal.
TEST_F(CqTest, MisuseIsFatal) {
  using kest_test::AssertionRegex;
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  int reserved = 0;
  const zup_timespec past = zup_inf_past(ZUP_CLOCK_MONOTONIC);
  // EXPECT_DEATH runs its statement in a child process, so the parent's queue is unchanged and
  // serves the later checks.
  EXPECT_DEATH(kest_completion_queue_create(&reserved), AssertionRegex("!reserved"));
  EXPECT_DEATH(kest_completion_queue_next(cc, past, &reserved), AssertionRegex("!reserved"));
  EXPECT_DEATH(kest_completion_queue_pluck(cc, Tag(1), past, &reserved),
               AssertionRegex("!reserved"));

  // Destroyed before it was drained.
  Op op;
  // Left queued on purpose, so that the completed list is not empty when destroy checks it. An
  // empty list is one whose head points to itself.
  BeginAndEndOp(cc, Tag(1), 1, &op);
  kest_completion_queue_shutdown(cc);
  EXPECT_DEATH(kest_completion_queue_destroy(cc),
               AssertionRegex("cc->completed_head.next == (uintptr_t)&cc->completed_head"));
  // An event announced only after the queue had shut down.
  ExpectEvent(NextNow(cc), Tag(1), 1);
  EXPECT_EQ(KEST_QUEUE_SHUTDOWN, NextNow(cc).type);
  EXPECT_DEATH(BeginAndEndOp(cc, Tag(2), 1, &op), AssertionRegex("!cc->shutdown"));
  // The parent has drained the queue by now, so the same call that died above succeeds.
  kest_completion_queue_destroy(cc);
}

// A whole cycle, from start-up to shutdown, gives back every allocation, including the
// recycled queue records.
TEST(CqLifecycleTest, LeavesNoAllocationBehind) {
  // Counted before any start-up, so that descriptors opened by it are part of the comparison.
  const int fds_before = kest_test::CountOpenFds();
  kest_test::ScopedAllocCounter counter;
  // Start-up is done step by step here, so this test does not use the CqTest fixture.
  zup_time_init();
  kest_iomgr_init();
  kest_cq_global_init();
  std::vector<kest_completion_queue *> queues;
  // The three queues end differently: the first stays empty, the second holds an event, and the
  // third waits for an alarm.
  for (int i = 0; i < 3; i++) queues.push_back(kest_completion_queue_create(nullptr));
  Op op;
  BeginAndEndOp(queues[1], Tag(1), 1, &op);
  // Set 60 seconds ahead so that it does not fire during the test. Destroying it delivers its
  // event early, after its queue was told to shut down.
  kest_alarm *alarm = kest_alarm_create(queues[2], MillisFromNow(60000), Tag(2));
  for (kest_completion_queue *cc : queues) {
    kest_completion_queue_shutdown(cc);
  }
  kest_alarm_destroy(alarm);
  for (kest_completion_queue *cc : queues) {
    // Discards whatever is queued before shutdown shows up. The limit of three reads keeps a queue
    // that never gets there from hanging the test; the check below then fails.
    for (int i = 0; i < 3 && NextNow(cc).type != KEST_QUEUE_SHUTDOWN; i++) {}
    EXPECT_EQ(KEST_QUEUE_SHUTDOWN, NextNow(cc).type);
    kest_completion_queue_destroy(cc);
  }
  // Takes a record and returns it once more, so reuse is part of the accounting.
  kest_completion_queue_destroy(kest_completion_queue_create(nullptr));
  // Without this check, the zero below could also mean that nothing was ever kept.
  EXPECT_GT(counter.outstanding(), 0) << "released queue records are kept for reuse";
  // Shut down in the reverse order of start-up; this step gives back the kept records before the
  // final count.
  kest_cq_global_shutdown();
  kest_iomgr_shutdown();
  EXPECT_EQ(0, counter.outstanding());
  EXPECT_EQ(fds_before, kest_test::CountOpenFds());
}

}  // namespace
