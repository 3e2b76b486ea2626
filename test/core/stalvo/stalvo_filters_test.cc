// The stats filters over a filter that plays the transport, and the call's stats
// context.
#include "src/core/stalvo/stalvo_filters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/stalvo.h>

#include "src/core/surface/call.h"
#include "src/core/surface/channel.h"
#include "test/core/surface/call_test_fixture.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::Finish;
using kest_test::Op;
using kest_test::ScopedLogCapture;
using kest_test::TakeOp;

// Bounds each wait on the queue to five seconds, so a completion that never arrives fails the test
// instead of hanging it.
zup_timespec Soon() {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(5000, ZUP_TIMESPAN));
}

// Only its address matters: Server passes it as a non-null server pointer, and the value is not
// read here.
const int kServerData = 0;

class StalvoFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    cq_ = kest_completion_queue_create(nullptr);
  }

  // Calls go before the channels they were made on. The queue is then shut down and drained before
  // it is destroyed, and the library itself is shut down after that. The stats state is
  // process-wide, so it is switched off last, in case a test left it on.
  void TearDown() override {
    for (kest_call *call : calls_) kest_call_destroy(call);
    for (kest_channel *channel : channels_) kest_channel_destroy(channel);
    kest_completion_queue_shutdown(cq_);
    kest_event ev;
    // Skips completions that a test did not collect. A timeout also ends the loop, and the check
    // below then fails because the event is not the shutdown.
    do {
      ev = kest_completion_queue_next(cq_, Soon(), nullptr);
    } while (ev.type == KEST_OP_COMPLETE);
    EXPECT_EQ(ev.type, KEST_QUEUE_SHUTDOWN);
    kest_completion_queue_destroy(cq_);
    kest_shutdown();
    stalvo_shutdown();
  }

  // A channel of filter (when not NULL) over the fake transport.
  kest_channel *Channel(const kest_channel_filter *filter, int is_client) {
    // Order matters: the filter under test comes first and the fake transport last, so operations
    // pass through the filter on their way down and their completions return through it. With a
    // null filter only the fake remains.
    std::vector<const kest_channel_filter *> filters;
    if (filter != nullptr) filters.push_back(filter);
    filters.push_back(&kest_test::kFakeTransportFilter);
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_channel *channel = kest_channel_create_from_filters(
        &exec_ctx, "fake-target", filters.data(), filters.size(), nullptr, is_client);
    kest_exec_ctx_finish(&exec_ctx);
    // The fixture keeps the channel and destroys it in TearDown, so tests must not do so. Client
    // and Server treat their calls the same way.
    channels_.push_back(channel);
    return channel;
  }

  kest_call *Client(kest_channel *channel) {
    kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq_, "/svc/Method", nullptr,
                                               zup_inf_future(ZUP_CLOCK_MONOTONIC), nullptr);
    calls_.push_back(call);
    return call;
  }

  kest_call *Server(kest_channel *channel) {
    kest_call *call = kest_call_create(channel, nullptr, 0, cq_, &kServerData, nullptr, 0,
                                       zup_inf_future(ZUP_CLOCK_MONOTONIC));
    calls_.push_back(call);
    return call;
  }

  // The tag is the small integer that the test cast to a pointer when it started the batch, so a
  // match ties the event to that batch.
  void ExpectEvent(intptr_t tag, int success) {
    kest_event ev = kest_completion_queue_next(cq_, Soon(), nullptr);
    EXPECT_EQ(ev.type, KEST_OP_COMPLETE);
    EXPECT_EQ(ev.tag, reinterpret_cast<void *>(tag));
    EXPECT_EQ(ev.success, success);
  }

  kest_completion_queue *cq_ = nullptr;
  std::vector<kest_call *> calls_;
  std::vector<kest_channel *> channels_;
};

std::vector<std::string> DebugLines(const ScopedLogCapture &capture) {
  std::vector<std::string> out;
  for (const auto &line : capture.lines()) {
    if (line.severity == ZUP_LOG_SEVERITY_DEBUG) out.push_back(line.message);
  }
  return out;
}

TEST_F(StalvoFiltersTest, ClientLogsThePathItSends) {
  kest_call *call = Client(Channel(&kest_client_stalvo_filter, 1));
  // Started after the call exists, so that only lines logged from the batch onwards are compared.
  ScopedLogCapture capture;
  kest_op send = Op(KEST_OP_SEND_INITIAL_METADATA);
  ASSERT_EQ(kest_call_start_batch(call, &send, 1, reinterpret_cast<void *>(1), nullptr),
            KEST_CALL_OK);
  // Takes the operation that reached the fake transport. It stays pending until Finish completes
  // it, which is what lets the event below arrive.
  kest_transport_stream_op op = TakeOp(call);
  // The op went down unchanged: the fake holds it with the call's own headers.
  ASSERT_NE(op.send_initial_metadata, nullptr);
  EXPECT_EQ(DebugLines(capture), std::vector<std::string>{"/svc/Method"});
  Finish(op, true);
  ExpectEvent(1, 1);
}

TEST_F(StalvoFiltersTest, ServerLogsTheReceivedPathOnlyAfterSuccess) {
  kest_channel *channel = Channel(&kest_server_stalvo_filter, 0);
  for (bool success : {true, false}) {
    SCOPED_TRACE(success ? "received" : "failed");
    // Each outcome gets a new call, since one call cannot receive its initial metadata twice.
    kest_call *call = Server(channel);
    kest_metadata_array initial;
    kest_metadata_array_init(&initial);
    kest_op recv = Op(KEST_OP_RECV_INITIAL_METADATA);
    recv.data.recv_initial_metadata = &initial;
    ScopedLogCapture capture;
    ASSERT_EQ(kest_call_start_batch(call, &recv, 1, reinterpret_cast<void *>(2), nullptr),
              KEST_CALL_OK);
    kest_transport_stream_op op = TakeOp(call);
    // Plays the transport: the headers are already in place, but the operation is not complete.
    // The filter must not log yet, so the list of debug lines is still empty after this step.
    kest_test::Fill(call, op.recv_initial_metadata,
                    {{":path", "/svc/Served"}, {":authority", "host"}, {"x-app", "1"}});
    EXPECT_TRUE(DebugLines(capture).empty());
    Finish(op, success);
    // The saved completion runs with the same success.
    ExpectEvent(2, success ? 1 : 0);
    // Both rounds fill in the same headers, so the success flag alone decides whether the path is
    // logged.
    EXPECT_EQ(DebugLines(capture),
              success ? std::vector<std::string>{"/svc/Served"} : std::vector<std::string>{});
    kest_metadata_array_destroy(&initial);
  }
}

TEST_F(StalvoFiltersTest, CallContextIsKeptOnlyWhileStatsAreOn) {
  kest_channel *channel = Channel(nullptr, 1);
  // Made-up addresses are enough because the test only stores and compares them. They must never
  // be dereferenced.
  stalvo_context *const a = reinterpret_cast<stalvo_context *>(0x1234);
  stalvo_context *const b = reinterpret_cast<stalvo_context *>(0x5678);
  struct Step {
    const char *what;
    bool stats_on;
    stalvo_context *set;
    stalvo_context *got;
  };
  // The steps build on one another, as all of them act on one call. In the last one the stats are
  // off, so setting a is ignored and the b stored by the step before is still returned.
  const std::vector<Step> steps = {
      {"off: nothing stored", false, a, nullptr}, {"on: stored", true, a, a},
      {"on: NULL is ignored", true, nullptr, a},  {"on: replaced", true, b, b},
      {"off again: kept as it was", false, a, b},
  };
  kest_call *call = Client(channel);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.stats_on) {
      stalvo_initialize(1);
    } else {
      stalvo_shutdown();
    }
    kest_stalvo_call_set_context(call, s.set);
    EXPECT_EQ(kest_stalvo_call_get_context(call), s.got);
  }
  // A new call starts with nothing.
  EXPECT_EQ(kest_stalvo_call_get_context(Client(channel)), nullptr);
}

TEST_F(StalvoFiltersTest, ContextCallsAreTraced) {
  kest_call *call = Client(Channel(nullptr, 1));
  // Tracing is a process-wide switch. It is on only around the two calls and off again before the
  // checks.
  kest_tracer_set_enabled("api", 1);
  ScopedLogCapture capture;
  kest_stalvo_call_set_context(call, nullptr);
  kest_stalvo_call_get_context(call);
  kest_tracer_set_enabled("api", 0);
  char set_line[100];
  char get_line[100];
  // The text of a %p pointer depends on the platform, so the expected lines are formatted at run
  // time instead of being written out, the null context included.
  snprintf(set_line, sizeof(set_line), "kest_stalvo_call_set_context(call=%p, stalvo_context=%p)",
           static_cast<void *>(call), static_cast<void *>(nullptr));
  snprintf(get_line, sizeof(get_line), "kest_stalvo_call_get_context(call=%p)",
           static_cast<void *>(call));
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_INFO, set_line), 1u);
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_INFO, get_line), 1u);
}

}  // namespace
