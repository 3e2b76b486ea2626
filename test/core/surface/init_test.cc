// test-link: shared
// Library start-up and shutdown through the exported interface: the reference count,
// plugins, the "api" trace of every call, and nothing left allocated afterwards.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "public_test_util.h"

namespace {

using kest_public_test::LogSink;
using kest_public_test::NextWithin;
using kest_public_test::Tag;

// Read at every start of the library, so set before the first one.
const bool kTraceFromEnvironment = [] {
  // Runs while globals are initialised, before any test can call kest_init. The last argument
  // replaces a value inherited from the environment.
  setenv("KEST_TRACE", "api", 1);
  LogSink::Install();
  return true;
}();

std::vector<std::string> g_plugin_calls;
void init_a() { g_plugin_calls.push_back("init a"); }
void destroy_a() { g_plugin_calls.push_back("destroy a"); }
void init_b() { g_plugin_calls.push_back("init b"); }
void destroy_b() { g_plugin_calls.push_back("destroy b"); }

using Calls = std::vector<std::string>;

// One lame call, start to end, so that a cycle touches channels, calls and queues.
void UseTheLibrary() {
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  kest_channel *channel = kest_lame_client_channel_create("up", KEST_STATUS_UNAVAILABLE, "down");
  kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq, "/m", "host",
                                             kest_public_test::MillisFromNow(60000), nullptr);
  // The batch keeps pointers to code, details, capacity and trailing, so these must stay in place
  // until the event for tag 1 has been taken.
  kest_status_code code;
  char *details = nullptr;
  size_t capacity = 0;
  kest_metadata_array trailing;
  kest_metadata_array_init(&trailing);
  kest_op op{};
  op.op = KEST_OP_RECV_STATUS_ON_CLIENT;
  op.data.recv_status_on_client.trailing_metadata = &trailing;
  op.data.recv_status_on_client.status = &code;
  op.data.recv_status_on_client.status_details = &details;
  op.data.recv_status_on_client.status_details_capacity = &capacity;
  ASSERT_EQ(kest_call_start_batch(call, &op, 1, Tag(1), nullptr), KEST_CALL_OK);
  kest_event ev = NextWithin(cq, 5000);
  EXPECT_EQ(ev.tag, Tag(1));
  EXPECT_EQ(code, KEST_STATUS_UNAVAILABLE);
  EXPECT_STREQ(details, "down");
  // The library allocated this string, so it goes back through zup_free, which also keeps the
  // count in CyclesLeaveNothingAllocated balanced.
  zup_free(details);
  kest_metadata_array_destroy(&trailing);
  kest_call_destroy(call);
  // A ping and a watch, whose records must be gone by the end as well.
  kest_channel_ping(channel, cq, Tag(2), nullptr);
  // The deadline has already passed, so the watch ends at once with success 0, as the ping does.
  kest_channel_watch_connectivity_state(channel, KEST_CHANNEL_IDLE,
                                        zup_inf_past(ZUP_CLOCK_MONOTONIC), cq, Tag(3));
  for (intptr_t tag : {2, 3}) {
    ev = NextWithin(cq, 5000);
    EXPECT_EQ(ev.tag, Tag(tag));
    EXPECT_EQ(ev.success, 0);
  }
  kest_channel_destroy(channel);
  kest_completion_queue_shutdown(cq);
  EXPECT_EQ(NextWithin(cq, 5000).type, KEST_QUEUE_SHUTDOWN);
  kest_completion_queue_destroy(cq);
}

TEST(InitTest, CountedStartsAndPlugins) {
  ASSERT_TRUE(kTraceFromEnvironment);
  kest_register_plugin(init_a, destroy_a);
  // A plugin without callbacks must be passed over at both start and stop.
  kest_register_plugin(nullptr, nullptr);
  kest_init();
  kest_init();
  EXPECT_EQ(g_plugin_calls, Calls({"init a"}));
  // Registered while up: its init waits for the next start, its destroy does not.
  kest_register_plugin(init_b, destroy_b);
  kest_shutdown();
  EXPECT_EQ(g_plugin_calls, Calls({"init a"})) << "one shutdown of two stops nothing";
  // One start is still counted, so the library must remain fully usable here.
  UseTheLibrary();
  kest_shutdown();
  EXPECT_EQ(g_plugin_calls, Calls({"init a", "destroy a", "destroy b"}));

  g_plugin_calls.clear();
  // Registrations outlive a full stop: both plugins start again, in the order they were
  // registered, without a second kest_register_plugin.
  kest_init();
  EXPECT_EQ(g_plugin_calls, Calls({"init a", "init b"}));
  kest_shutdown();
  EXPECT_EQ(g_plugin_calls, Calls({"init a", "init b", "destroy a", "destroy b"}));
}

TEST(InitTest, EveryInitAndShutdownIsTraced) {
  LogSink::Start();
  kest_init();
  kest_init();
  kest_shutdown();
  kest_shutdown();
  const auto lines = LogSink::Stop();
  std::vector<std::string> ours;
  // Other messages may be logged in between, so only these two are kept, in their order.
  for (const auto &line : lines) {
    if (line.message == "kest_init(void)" || line.message == "kest_shutdown(void)") {
      EXPECT_EQ(line.severity, ZUP_LOG_SEVERITY_INFO);
      ours.push_back(line.message);
    }
  }
  // Calls that merely change the count are traced too, not just the first start and the last stop.
  EXPECT_EQ(ours, Calls({"kest_init(void)", "kest_init(void)", "kest_shutdown(void)",
                         "kest_shutdown(void)"}));
}

TEST(InitTest, Version) { EXPECT_STREQ(kest_version_string(), "0.13.0.0"); }

// Counts live blocks, not bytes. Growing a block leaves the count alone, while a realloc of null
// counts as a new block and a free of null as nothing.
std::atomic<long> g_outstanding{0};
void *counting_malloc(size_t size) {
  g_outstanding++;
  return malloc(size);
}
void *counting_realloc(void *p, size_t size) {
  if (p == nullptr) g_outstanding++;
  return realloc(p, size);
}
void counting_free(void *p) {
  if (p != nullptr) g_outstanding--;
  free(p);
}

TEST(InitTest, CyclesLeaveNothingAllocated) {
  const zup_allocation_functions saved = zup_get_allocation_functions();
  // The functions may be swapped only while the library is down, since a block must be freed by
  // the same set that allocated it. The saved set returns after the last shutdown for the same
  // reason.
  zup_set_allocation_functions({counting_malloc, counting_realloc, counting_free});
  const long before = g_outstanding.load();
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE(cycle);
    kest_init();
    UseTheLibrary();
    kest_shutdown();
    // The count was taken before the first cycle, so something allocated once at the first start
    // and kept would fail in cycle 0.
    EXPECT_EQ(g_outstanding.load(), before);
  }
  zup_set_allocation_functions(saved);
}

}  // namespace
