// test-labels: threaded
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/surface/completion_queue.h"
#include "test/core/surface/cq_test_fixture.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::AsyncWait;
using kest_test::BeginAndEndOp;
using kest_test::CqTest;
using kest_test::EndOp;
using kest_test::MillisFromNow;
using kest_test::Next;
using kest_test::NextNow;
using kest_test::Op;
using kest_test::Pluck;
using kest_test::Tag;

// Checks one completion queue at a time with waits in next and pluck on some threads and
// deliveries or a shutdown coming from others. Where a test depends on who is already blocked, it
// polls the queue's own counters through Eventually before it goes on, instead of trusting a
// sleep. Each event is announced with kest_cq_begin_op before it is delivered with EndOp, and a
// queue is destroyed only after the threads that used it have been joined. Most waits use this
// endless deadline, so that nothing but an event or a shutdown can end them.
const zup_timespec kForever = zup_inf_future(ZUP_CLOCK_REALTIME);

// The target is a point on the monotonic clock, so a change of the wall clock neither stretches
// nor cuts the sleep.
void SleepMillis(long ms) { zup_sleep_until(MillisFromNow(ms)); }

// Polls cond every millisecond for at most 5 s.
bool Eventually(const std::function<bool()> &cond) {
  const zup_timespec give_up = MillisFromNow(5000);
  while (!cond()) {
    // The time is looked at only after cond has failed, so cond runs at least once even on a
    // stalled machine. Both times must come from the monotonic clock to be comparable.
    if (zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), give_up) > 0) return false;
    SleepMillis(1);
  }
  return true;
}

TEST_F(CqTest, WaitWithoutDeadlineEndsWithAnotherThreadsEvent) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  Op wrong, right;
  kest_cq_begin_op(cc, Tag(1));
  kest_cq_begin_op(cc, Tag(2));
  // Tag 1 arrives after about 50 ms and tag 2 after about 100 ms, which gives the pluck below time
  // to block and to meet the wrong event first. The differing success flags, 1 and 0, show that
  // each event keeps its own.
  std::thread producer([&] {
    SleepMillis(50);
    EndOp(cc, Tag(1), 1, &wrong);
    SleepMillis(50);
    EndOp(cc, Tag(2), 0, &right);
  });
  // The event for another tag wakes nobody for good: pluck waits on for its own.
  const kest_event plucked = Pluck(cc, Tag(2), kForever);
  EXPECT_EQ(KEST_OP_COMPLETE, plucked.type);
  EXPECT_EQ(Tag(2), plucked.tag);
  EXPECT_EQ(0, plucked.success);
  producer.join();
  // Pluck must have left tag 1 in the queue when it passed it over, so next finds it here without
  // waiting.
  const kest_event next = Next(cc, kForever);
  EXPECT_EQ(KEST_OP_COMPLETE, next.type);
  EXPECT_EQ(Tag(1), next.tag);
  EXPECT_EQ(1, next.success);

  Op third;
  kest_cq_begin_op(cc, Tag(3));
  std::thread late([&] {
    SleepMillis(50);
    EndOp(cc, Tag(3), 1, &third);
  });
  // Here the queue is empty when next is called, so next too must be woken by a delivery from
  // another thread.
  EXPECT_EQ(Tag(3), Next(cc, kForever).tag);
  late.join();
  ShutdownEmptyAndDestroy(cc);
}

TEST_F(CqTest, ShutdownEndsEveryWait) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  std::vector<std::unique_ptr<AsyncWait>> waits;
  // Three threads in next and three pluckers of tags 1 to 3. None of these tags is ever announced,
  // so only the shutdown can end the waits.
  for (int i = 0; i < 3; i++) {
    waits.push_back(std::make_unique<AsyncWait>([cc] { return Next(cc, kForever); }));
    waits.push_back(
        std::make_unique<AsyncWait>([cc, i] { return Pluck(cc, Tag(i + 1), kForever); }));
  }
  // Only pluckers are counted, so a thread meant for next may still be on its way. That does no
  // harm, because next also reports KEST_QUEUE_SHUTDOWN when it is called after the shutdown.
  EXPECT_TRUE(Eventually([cc] { return kest_cq_num_pluckers_for_testing(cc) == 3; }));
  kest_completion_queue_shutdown(cc);
  for (auto &wait : waits) {
    const kest_event *ev = wait->Get();
    ASSERT_NE(nullptr, ev);
    EXPECT_EQ(KEST_QUEUE_SHUTDOWN, ev->type);
  }
  // Destroying each AsyncWait joins its thread, which must be out of the queue before the queue
  // goes.
  waits.clear();
  kest_completion_queue_destroy(cc);
}

TEST_F(CqTest, SeventhPluckReturnsAtOnceAndEachPluckerGetsItsOwnTag) {
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  std::vector<std::unique_ptr<AsyncWait>> waits;
  for (int i = 1; i <= KEST_MAX_CQ_PLUCKERS; i++) {
    kest_cq_begin_op(cc, Tag(i));
    waits.push_back(std::make_unique<AsyncWait>([cc, i] { return Pluck(cc, Tag(i), kForever); }));
  }
  ASSERT_TRUE(
      Eventually([cc] { return kest_cq_num_pluckers_for_testing(cc) == KEST_MAX_CQ_PLUCKERS; }));
  {
    kest_test::ScopedLogCapture capture;
    // Tag 100 has not been announced and the deadline is endless, so a pluck that got a slot would
    // never return. The timeout result therefore means that the call was refused, not that time
    // ran out.
    const kest_event ev = Pluck(cc, Tag(100), kForever);
    EXPECT_EQ(KEST_QUEUE_TIMEOUT, ev.type);
    EXPECT_EQ(1u, capture.count(ZUP_LOG_SEVERITY_DEBUG,
                                "Too many outstanding kest_completion_queue_pluck calls: "
                                "maximum is 6"));
  }

  Op ops[KEST_MAX_CQ_PLUCKERS];
  // Runs against the order in which the pluckers were started, tag 6 first and tag 1 last, so
  // waking the oldest waiter instead of the matching one would fail. Waiting for each result
  // before the next delivery keeps the remaining pluckers blocked meanwhile.
  for (int i = KEST_MAX_CQ_PLUCKERS; i >= 1; i--) {
    EndOp(cc, Tag(i), 1, &ops[i - 1]);
    const kest_event *ev = waits[i - 1]->Get();
    ASSERT_NE(nullptr, ev) << "plucker of tag " << i << " not woken";
    EXPECT_EQ(KEST_OP_COMPLETE, ev->type);
    EXPECT_EQ(Tag(i), ev->tag);
  }
  waits.clear();
  // The slots are free again.
  Op op;
  BeginAndEndOp(cc, Tag(100), 1, &op);
  EXPECT_EQ(Tag(100), Pluck(cc, Tag(100), MillisFromNow(5000)).tag);
  ShutdownEmptyAndDestroy(cc);
}

// Under kest_polling_mu: whether a thread polls the port for pollset, and how many sleep.
bool PortPolled(kest_pollset *pollset) { return pollset->has_port_poller != 0; }
// The workers form a ring through root_worker, which is only its anchor and is not counted, so a
// ring holding nothing but the root gives 0.
int Sleepers(kest_pollset *pollset) {
  int n = 0;
  kest_pollset_worker *root = &pollset->root_worker;
  for (kest_pollset_worker *w = root->links[KEST_POLLSET_WORKER_LINK_POLLSET].next; w != root;
       w = w->links[KEST_POLLSET_WORKER_LINK_POLLSET].next) {
    n++;
  }
  return n;
}

// Threads in next and pluck share a queue: an event that no plucker waits for must
// wake the thread in next, not a plucker of another tag, whichever of them polls the
// port. Woken wrongly, next would sleep on until the port poller's next timer check
// (up to a second) hands the polling over.
TEST_F(CqTest, EventForNoPluckerWakesTheThreadInNext) {
  struct Waiter {
    intptr_t pluck_tag;              // 0: next
    // Totals for the whole queue once this waiter has settled, not the waiter's own share.
    int pluckers, sleepers, polled;  // what shows that it waits
  };
  struct Case {
    const char *name;
    std::vector<Waiter> waiters;
  };
  // In the second case the plucker of tag 1 polls the port, so no one sleeps (1, 0, 1). Next then
  // sleeps behind it (1, 1, 1), and the plucker of tag 3 makes two pluckers and two sleepers (2,
  // 2, 1).
  const Case cases[] = {
      {"next polls the port", {{0, 0, 0, 1}, {1, 1, 1, 1}}},
      {"next sleeps behind a plucker", {{1, 1, 0, 1}, {0, 1, 1, 1}, {3, 2, 2, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_completion_queue *cc = kest_completion_queue_create(nullptr);
    kest_pollset *pollset = kest_cq_pollset(cc);
    std::unique_ptr<AsyncWait> next;
    std::vector<std::pair<intptr_t, std::unique_ptr<AsyncWait>>> plucks;
    // No case has a plucker for tag 2, so this is the event that must reach next.
    kest_cq_begin_op(cc, Tag(2));
    for (const Waiter &w : c.waiters) {
      if (w.pluck_tag == 0) {
        next = std::make_unique<AsyncWait>([cc] { return Next(cc, kForever); });
      } else {
        kest_cq_begin_op(cc, Tag(w.pluck_tag));
        const intptr_t tag = w.pluck_tag;
        plucks.emplace_back(
            tag, std::make_unique<AsyncWait>([cc, tag] { return Pluck(cc, Tag(tag), kForever); }));
      }
      // Each waiter must settle before the following one starts: the first to arrive polls the
      // port and later ones sleep, so starting them together would leave the roles to chance.
      ASSERT_TRUE(Eventually([&] {
        zup_mu_lock(&kest_polling_mu);
        const bool waiting =
            Sleepers(pollset) == w.sleepers && PortPolled(pollset) == (w.polled != 0);
        zup_mu_unlock(&kest_polling_mu);
        return waiting && kest_cq_num_pluckers_for_testing(cc) == w.pluckers;
      }));
    }

    Op for_next;
    EndOp(cc, Tag(2), 1, &for_next);
    // 500 ms is well under the second that a handover of the polling may take, so a wrong wake-up
    // shows up as nullptr and not as a late success.
    const kest_event *got = next->Get(500);
    // Does not stop the test on failure, because the pluckers still need their events below before
    // their threads can be joined.
    EXPECT_NE(nullptr, got) << "next slept on beside its event";
    std::vector<Op> for_plucks(plucks.size());
    for (size_t i = 0; i < plucks.size(); i++) {
      EndOp(cc, Tag(plucks[i].first), 1, &for_plucks[i]);
      const kest_event *plucked = plucks[i].second->Get();
      ASSERT_NE(nullptr, plucked);
      EXPECT_EQ(Tag(plucks[i].first), plucked->tag);
    }
    got = next->Get();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(Tag(2), got->tag);
    next.reset();
    plucks.clear();
    ShutdownEmptyAndDestroy(cc);
  }
}

// Producers on several threads, takers in next on several others: every event is taken
// exactly once and every record given back once.
TEST_F(CqTest, EventsFromManyProducersAreEachTakenOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 250;
  constexpr int kTakers = 3;
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  std::vector<Op> ops(kProducers * kPerProducer);
  for (size_t i = 0; i < ops.size(); i++) kest_cq_begin_op(cc, Tag(i + 1));
  // Shutting down first is allowed because 1000 announced events are still due. The queue reports
  // shutdown once the last of them has been taken, which is what ends the takers.
  kest_completion_queue_shutdown(cc);

  std::vector<std::atomic<int>> taken(ops.size());
  std::atomic<int> stray{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; t++) {
    takers.emplace_back([&] {
      for (;;) {
        const kest_event ev = Next(cc, MillisFromNow(10000));
        if (ev.type != KEST_OP_COMPLETE) {
          if (ev.type != KEST_QUEUE_SHUTDOWN) stray++;
          return;
        }
        const intptr_t n = reinterpret_cast<intptr_t>(ev.tag);
        // The flag follows from the tag, 0 for multiples of three and 1 otherwise, so a flag
        // paired with the wrong tag counts as stray.
        if (n < 1 || n > static_cast<intptr_t>(ops.size()) || ev.success != (n % 3 != 0)) {
          stray++;
        } else {
          taken[n - 1]++;
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kPerProducer; k++) {
        // Each producer owns a separate block of tags and records: for p = 1 and k = 0, n is 251
        // and the record is ops[250].
        const int n = p * kPerProducer + k + 1;
        EndOp(cc, Tag(n), n % 3 != 0, &ops[n - 1]);
      }
    });
  }
  for (std::thread &t : producers) t.join();
  for (std::thread &t : takers) t.join();
  EXPECT_EQ(0, stray.load());
  for (size_t i = 0; i < ops.size(); i++) {
    EXPECT_EQ(1, taken[i].load()) << "event " << i + 1;
    EXPECT_EQ(1, ops[i].done_calls.load()) << "event " << i + 1;
  }
  kest_completion_queue_destroy(cc);
}

// One plucker per producer, all on one tag each: pluck keeps each tag's events in the
// order they were delivered.
TEST_F(CqTest, PluckersOfManyProducersTakeTheirTagsInOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 200;
  kest_completion_queue *cc = kest_completion_queue_create(nullptr);
  std::vector<Op> ops(kProducers * kPerProducer);
  // Announces each of the four tags 200 times. The index only spreads the tags and does not say
  // which record will carry which event.
  for (size_t i = 0; i < ops.size(); i++) kest_cq_begin_op(cc, Tag(i % kProducers + 1));

  std::vector<std::string> flags(kProducers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int k = 0; k < kPerProducer; k++) {
        const kest_event ev = Pluck(cc, Tag(p + 1), MillisFromNow(10000));
        // Leaving early makes the string shorter than expected, so a timeout fails the comparison
        // below.
        if (ev.type != KEST_OP_COMPLETE || ev.tag != Tag(p + 1)) break;
        flags[p] += ev.success ? '1' : '0';
      }
    });
    threads.emplace_back([&, p] {
      for (int k = 0; k < kPerProducer; k++) {
        // Every fifth event succeeds, so each tag should read 1000010000 and so on, 200 characters
        // long.
        EndOp(cc, Tag(p + 1), k % 5 == 0, &ops[p * kPerProducer + k]);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  std::string expected;
  for (int k = 0; k < kPerProducer; k++) expected += k % 5 == 0 ? '1' : '0';
  for (int p = 0; p < kProducers; p++) EXPECT_EQ(expected, flags[p]) << "tag " << p + 1;
  for (const Op &op : ops) EXPECT_EQ(1, op.done_calls.load());
  ShutdownEmptyAndDestroy(cc);
}

}  // namespace
