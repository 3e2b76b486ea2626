/*
 * Checks a tracker that holds a connectivity state and tells one-shot watchers when it differs
 * from the state they believe in. A watch, a set, a cancel or a destroy only queues closures on
 * the shared exec_ctx_, and they run at the next flush or finish. The tests therefore look at
 * results both before and after Flush. A watcher that has fired must be registered again to hear
 * of the next change.
 */
#include "src/core/transport/connectivity_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

// One watcher: the state it believes in, and each run of its closure.
struct Watcher {
  // Keeps the success flag of each run, so a test can tell a state change (true) from a cancel
  // (false) and also count the runs.
  static void Run(kest_exec_ctx *, void *arg, bool success) {
    static_cast<Watcher *>(arg)->runs.push_back(success);
  }
  // The closure stores this, so a Watcher must not be copied or moved, and must live until its
  // queued closure has run.
  explicit Watcher(kest_connectivity_state believed) : state(believed) {
    kest_closure_init(&closure, Run, this);
  }
  // Read by the tracker as the believed state and overwritten with the new one when a change is
  // reported.
  kest_connectivity_state state;
  kest_closure closure;
  std::vector<bool> runs;
};

class ConnectivityStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_connectivity_state_init(&tracker_, KEST_CHANNEL_IDLE, "client_transport");
  }
  void TearDown() override {
    // A null name marks a tracker that the test has already destroyed, which must not be destroyed
    // a second time.
    if (tracker_.name != nullptr) Destroy();
  }
  // Returns 1 when the belief matches the current state and the watcher has to wait, 0 when it is
  // out of date and the closure is queued at once.
  int Watch(Watcher *w) {
    return kest_connectivity_state_notify_on_state_change(&exec_ctx_, &tracker_, &w->state,
                                                          &w->closure);
  }
  // A null state pointer turns the call into a cancel; the watcher is then found by its closure.
  int Cancel(Watcher *w) {
    return kest_connectivity_state_notify_on_state_change(&exec_ctx_, &tracker_, nullptr,
                                                          &w->closure);
  }
  void Set(kest_connectivity_state state) {
    kest_connectivity_state_set(&exec_ctx_, &tracker_, state, "test");
  }
  void Flush() { kest_exec_ctx_flush(&exec_ctx_); }
  void Destroy() {
    kest_connectivity_state_destroy(&exec_ctx_, &tracker_);
    // Runs the closures that the destroy queued, so tests can check them straight after this call.
    kest_exec_ctx_finish(&exec_ctx_);
  }

  kest_connectivity_state_tracker tracker_;
  kest_exec_ctx exec_ctx_ = KEST_EXEC_CTX_INIT;
};

using ConnectivityStateDeathTest = ConnectivityStateTest;

TEST(ConnectivityStateName, EveryStateHasItsTraceName) {
  EXPECT_STREQ(kest_connectivity_state_name(KEST_CHANNEL_IDLE), "IDLE");
  EXPECT_STREQ(kest_connectivity_state_name(KEST_CHANNEL_CONNECTING), "CONNECTING");
  EXPECT_STREQ(kest_connectivity_state_name(KEST_CHANNEL_READY), "READY");
  EXPECT_STREQ(kest_connectivity_state_name(KEST_CHANNEL_TRANSIENT_FAILURE), "TRANSIENT_FAILURE");
  EXPECT_STREQ(kest_connectivity_state_name(KEST_CHANNEL_FATAL_FAILURE), "FATAL_FAILURE");
}

TEST(ConnectivityStateNameDeathTest, UnknownStateIsUnreachable) {
  // 5 is none of the five states named in the test above, so the lookup falls through to the
  // unreachable branch.
  EXPECT_DEATH(kest_connectivity_state_name(static_cast<kest_connectivity_state>(5)),
               "Should never reach here\\.");
}

TEST_F(ConnectivityStateTest, WatchInTheCurrentStateWaitsForTheNextChange) {
  Watcher w(KEST_CHANNEL_IDLE);
  EXPECT_EQ(Watch(&w), 1);  // the tracker is idle
  Flush();
  EXPECT_TRUE(w.runs.empty());
  Set(KEST_CHANNEL_CONNECTING);
  EXPECT_TRUE(w.runs.empty());  // queued, not run inside set
  Flush();
  EXPECT_EQ(w.runs, std::vector<bool>{true});
  EXPECT_EQ(w.state, KEST_CHANNEL_CONNECTING);
  // One-shot: a later change does not fire it again.
  Set(KEST_CHANNEL_READY);
  Flush();
  EXPECT_EQ(w.runs.size(), 1u);
  // A fired watcher is taken off the list and not just marked.
  EXPECT_EQ(tracker_.watchers, nullptr);
}

TEST_F(ConnectivityStateTest, WatchInAnotherStateFiresAtOnce) {
  Set(KEST_CHANNEL_READY);
  Watcher w(KEST_CHANNEL_IDLE);
  EXPECT_EQ(Watch(&w), 0);
  // The state is written during the call itself, but the closure still waits for the flush.
  EXPECT_EQ(w.state, KEST_CHANNEL_READY);
  EXPECT_EQ(tracker_.watchers, nullptr);
  Flush();
  EXPECT_EQ(w.runs, std::vector<bool>{true});
}

TEST_F(ConnectivityStateTest, TableOfChanges) {
  // Each step sets a state; the watchers registered in the step before fire when it
  // changes, with the new state, and are re-registered with what they were told.
  const struct {
    kest_connectivity_state set;
    bool fires;
  } steps[] = {
      {KEST_CHANNEL_IDLE, false},  // the same state: no-op
      {KEST_CHANNEL_CONNECTING, true},
      {KEST_CHANNEL_CONNECTING, false},
      {KEST_CHANNEL_TRANSIENT_FAILURE, true},
      {KEST_CHANNEL_CONNECTING, true},
      {KEST_CHANNEL_READY, true},
      {KEST_CHANNEL_IDLE, true},
      {KEST_CHANNEL_FATAL_FAILURE, true},
      {KEST_CHANNEL_FATAL_FAILURE, false},
  };
  // Two watchers, so that a change has to reach the whole list and not only its head.
  Watcher a(KEST_CHANNEL_IDLE), b(KEST_CHANNEL_IDLE);
  Watch(&a);
  Watch(&b);
  size_t fired = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE(kest_connectivity_state_name(step.set));
    Set(step.set);
    Flush();
    EXPECT_EQ(kest_connectivity_state_check(&tracker_), step.set);
    // Six of the nine steps are changes, so each watcher ends with six runs.
    if (step.fires) fired++;
    EXPECT_EQ(a.runs.size(), fired);
    EXPECT_EQ(b.runs.size(), fired);
    EXPECT_EQ(a.state, step.set);
    EXPECT_EQ(b.state, step.set);
    // Only watchers that fired are registered again; after a repeated state they are still on the
    // list, and a second Watch would add the same closure twice. After FATAL_FAILURE no further
    // change can come.
    if (step.fires && step.set != KEST_CHANNEL_FATAL_FAILURE) {
      Watch(&a);
      Watch(&b);
    }
  }
}

TEST_F(ConnectivityStateTest, CancelledWatcherRunsWithFailureAndNotAgain) {
  Watcher a(KEST_CHANNEL_IDLE), b(KEST_CHANNEL_IDLE), stranger(KEST_CHANNEL_IDLE);
  Watch(&a);
  Watch(&b);
  // Cancel returns 0 for a known and for an unknown watcher alike, so only the recorded runs tell
  // the two cases apart.
  EXPECT_EQ(Cancel(&stranger), 0);  // not registered: nothing happens
  Flush();
  EXPECT_TRUE(stranger.runs.empty());
  EXPECT_EQ(Cancel(&a), 0);
  Flush();
  EXPECT_EQ(a.runs, std::vector<bool>{false});
  // A cancel reports no state, so the belief is left as it was.
  EXPECT_EQ(a.state, KEST_CHANNEL_IDLE);
  Set(KEST_CHANNEL_CONNECTING);
  Flush();
  EXPECT_EQ(a.runs.size(), 1u);
  // b was next to a in the list and still fires, so the unlinking left the rest of the list
  // intact.
  EXPECT_EQ(b.runs, std::vector<bool>{true});
}

TEST_F(ConnectivityStateTest, DestroyFiresEveryWatcher) {
  Watcher believes_idle(KEST_CHANNEL_IDLE), believes_fatal(KEST_CHANNEL_FATAL_FAILURE);
  Watch(&believes_idle);
  // A watcher registered while the tracker is fatal believes FATAL_FAILURE.
  Set(KEST_CHANNEL_FATAL_FAILURE);
  Flush();
  Watch(&believes_fatal);
  Watcher after(KEST_CHANNEL_FATAL_FAILURE);
  Watch(&after);
  Destroy();
  // Both already believe FATAL_FAILURE, the state that destroy reports, so there is no change to
  // tell and they run with false.
  EXPECT_EQ(believes_fatal.runs, std::vector<bool>{false});
  EXPECT_EQ(after.runs, std::vector<bool>{false});
  EXPECT_EQ(believes_idle.runs, std::vector<bool>{true});  // fired by the set
  // Tells the teardown that this tracker is gone, in case the test ends before the next init.
  tracker_.name = nullptr;

  // A watcher in another belief gets FATAL_FAILURE written and success.
  kest_connectivity_state_init(&tracker_, KEST_CHANNEL_READY, "server_transport");
  Watcher ready(KEST_CHANNEL_READY);
  Watch(&ready);
  Destroy();
  tracker_.name = nullptr;
  EXPECT_EQ(ready.runs, std::vector<bool>{true});
  // READY differs from the final state, so this watcher gets the new state and true, unlike the
  // two above.
  EXPECT_EQ(ready.state, KEST_CHANNEL_FATAL_FAILURE);
}

TEST_F(ConnectivityStateTest, TracesWhenTheTracerIsOn) {
  Watcher w(KEST_CHANNEL_IDLE);
  std::vector<std::string> lines;
  {
    kest_test::ScopedLogCapture capture;
    // A global switch, so it has to be 0 again before other tests run.
    kest_connectivity_state_trace = 1;
    kest_connectivity_state_check(&tracker_);
    Watch(&w);
    Cancel(&w);
    // Setting the current state fires nobody but is still traced, hence the "IDLE --> IDLE" line.
    Set(KEST_CHANNEL_IDLE);
    Set(KEST_CHANNEL_READY);
    kest_connectivity_state_trace = 0;
    // With the switch off, this check must add no line: five are expected for five traced calls.
    kest_connectivity_state_check(&tracker_);
    for (const kest_test::CapturedLog &line : capture.lines()) {
      EXPECT_EQ(line.severity, ZUP_LOG_SEVERITY_DEBUG);
      lines.push_back(line.message);
    }
  }
  // Runs the cancelled closure while w is alive. Left queued, it would run in the teardown with a
  // pointer to a dead Watcher.
  Flush();
  char t[32], n[32];
  snprintf(t, sizeof(t), "%p", static_cast<void *>(&tracker_));
  snprintf(n, sizeof(n), "%p", static_cast<void *>(&w.closure));
  std::string p = std::string(t) + " client_transport: ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "CONWATCH: " + p + "get IDLE",
                       "CONWATCH: " + p + "from IDLE [cur=IDLE] notify=" + n,
                       "CONWATCH: " + p + "unsubscribe notify=" + n,
                       "SET: " + p + "IDLE --> IDLE [test]",
                       "SET: " + p + "IDLE --> READY [test]",
                   }));
}

TEST_F(ConnectivityStateDeathTest, FatalFailureIsTerminal) {
  Set(KEST_CHANNEL_FATAL_FAILURE);
  // The abort happens in a child process. The parent's tracker stays in FATAL_FAILURE and is
  // destroyed normally.
  EXPECT_DEATH(Set(KEST_CHANNEL_READY),
               kest_test::AssertionRegex("tracker->current_state != KEST_CHANNEL_FATAL_FAILURE"));
}

}  // namespace
