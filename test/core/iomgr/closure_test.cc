/*
 * Checks that closures run in the order they were queued, each with the success flag it was queued
 * with, and only when an execution context is flushed or finished. The callbacks leave a trace in
 * a Recorder or a counter, which the tests read afterwards. Most closures sit inside a struct that
 * is also their callback argument, so that struct must stay in place until the context has run it.
 */
#include "src/core/iomgr/closure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/iomgr/exec_ctx.h"

namespace {

struct Recorder {
  std::vector<std::string> runs;
};

struct Named {
  kest_closure closure;
  Recorder *rec;
  std::string name;
  kest_closure *then = nullptr;  // queued from inside the callback
};

// Writes the name with + for success or - for failure. The follow-up goes to the context that is
// running this callback, so the flush in progress picks it up.
void record_cb(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  Named *n = static_cast<Named *>(arg);
  n->rec->runs.push_back(n->name + (success ? "+" : "-"));
  if (n->then != nullptr) kest_exec_ctx_enqueue(exec_ctx, n->then, true, nullptr);
}

// Leaves the closure uninitialised on purpose of address: callers run kest_closure_init once the
// struct has its final place, because the closure stores a pointer to it.
Named make(Recorder *rec, const char *name) {
  Named n;
  n.rec = rec;
  n.name = name;
  return n;
}

TEST(ExecCtxTest, OneFlushRunsQueuedAndRequeuedInOrder) {
  Recorder rec;
  Named a = make(&rec, "A"), b = make(&rec, "B"), c = make(&rec, "C");
  kest_closure_init(&a.closure, record_cb, &a);
  kest_closure_init(&b.closure, record_cb, &b);
  kest_closure_init(&c.closure, record_cb, &c);
  a.then = &c.closure;

  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  EXPECT_FALSE(kest_exec_ctx_flush(&ctx));
  kest_exec_ctx_enqueue(&ctx, &a.closure, true, nullptr);
  kest_exec_ctx_enqueue(&ctx, &b.closure, false, nullptr);
  EXPECT_TRUE(rec.runs.empty()) << "nothing runs before the flush";
  EXPECT_TRUE(kest_exec_ctx_flush(&ctx));
  // A queues C while B is already waiting, so C runs after B but still within the same flush.
  EXPECT_EQ(rec.runs, (std::vector<std::string>{"A+", "B-", "C+"}));
  EXPECT_TRUE(kest_closure_list_empty(ctx.queue));
  EXPECT_FALSE(kest_exec_ctx_flush(&ctx));
}

// The flag is given when a closure is added to a list and has to travel with it through two moves
// and into the context. The mixed flags would expose one that stayed with a position instead of
// its closure.
TEST(ClosureListTest, SuccessFlagsSurviveMovesBetweenLists) {
  Recorder rec;
  Named n[5] = {make(&rec, "0"), make(&rec, "1"), make(&rec, "2"), make(&rec, "3"),
                make(&rec, "4")};
  for (auto &x : n) kest_closure_init(&x.closure, record_cb, &x);
  const bool flags[5] = {true, false, true, true, false};

  kest_closure_list first{}, second{};
  kest_closure_list_add(&first, nullptr, true);  // ignored
  EXPECT_TRUE(kest_closure_list_empty(first));
  kest_closure_list_add(&first, &n[0].closure, flags[0]);
  kest_closure_list_add(&first, &n[1].closure, flags[1]);
  kest_closure_list_add(&second, &n[2].closure, flags[2]);
  kest_closure_list_move(&first, &second);  // second: 2, 0, 1
  EXPECT_TRUE(kest_closure_list_empty(first));
  kest_closure_list_move(&first, &second);  // empty source: no change
  kest_closure_list_add(&first, &n[3].closure, flags[3]);
  kest_closure_list_add(&first, &n[4].closure, flags[4]);
  kest_closure_list_move(&first, &second);  // second: 2, 0, 1, 3, 4

  // The tail must end the chain after the moves, or a walk over the list would run on.
  EXPECT_EQ(kest_closure_next(second.tail), nullptr);
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  kest_exec_ctx_enqueue_list(&ctx, &second, nullptr);
  EXPECT_TRUE(kest_closure_list_empty(second));
  kest_exec_ctx_finish(&ctx);
  EXPECT_EQ(rec.runs, (std::vector<std::string>{"2+", "0+", "1-", "3+", "4-"}));
}

// A closure may requeue itself from its own callback; it then runs again, later.
struct Requeue {
  kest_closure closure;
  int runs = 0;
};

void requeue_cb(kest_exec_ctx *exec_ctx, void *arg, bool) {
  Requeue *r = static_cast<Requeue *>(arg);
  // Queues itself after runs 1 and 2 but not after run 3, so a single finish has to keep going
  // until the queue stays empty.
  if (++r->runs < 3) kest_exec_ctx_enqueue(exec_ctx, &r->closure, true, nullptr);
}

TEST(ExecCtxTest, ClosureMayRequeueItself) {
  Requeue r;
  kest_closure_init(&r.closure, requeue_cb, &r);
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  kest_exec_ctx_enqueue(&ctx, &r.closure, true, nullptr);
  kest_exec_ctx_finish(&ctx);
  EXPECT_EQ(r.runs, 3);
}

// The two weights keep the results apart: one success and one failure give 101, two successes 2
// and two failures 200.
void count_cb(kest_exec_ctx *, void *arg, bool success) {
  *static_cast<int *>(arg) += success ? 1 : 100;
}

TEST(ClosureTest, CreatedClosureFreesItselfAndPassesSuccess) {
  int count = 0;
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  kest_exec_ctx_enqueue(&ctx, kest_closure_create(count_cb, &count), true, nullptr);
  kest_exec_ctx_enqueue(&ctx, kest_closure_create(count_cb, &count), false, nullptr);
  kest_exec_ctx_finish(&ctx);
  EXPECT_EQ(count, 101);  // leaks would show under the address sanitizer
}

TEST(ExecCtxDeathTest, OffloadTargetMustBeNull) {
  int dummy = 0;
  kest_closure c;
  kest_closure_init(&c, count_cb, &dummy);
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  // The death check runs the call in a child process, so the queue here stays empty and needs no
  // flush. Any non-null pointer will do as the target.
  EXPECT_DEATH(kest_exec_ctx_enqueue(&ctx, &c, true, &dummy), "offload_target_or_null == NULL");
  kest_closure_list list{};
  // The list is empty, so the target is checked even when there is nothing to queue.
  EXPECT_DEATH(kest_exec_ctx_enqueue_list(&ctx, &list, &dummy), "offload_target_or_null == NULL");
}

}  // namespace
