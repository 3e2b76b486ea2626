// test-labels: threaded
// An application that destroys its channel and shuts the library down at once, without
// polling any queue in between: the connection must still be closed and freed within
// kest_shutdown, with nothing reported as leaked.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/channel/client_channel_fixture.h"
#include "test/core/util/log_capture.h"

namespace kest_test {
namespace {

struct Scenario {
  const char *name;
  int calls;        // unary calls before the channel goes
  bool concurrent;  // all started before any is waited for
};

// A channel asked to connect and destroyed while its connection is still being made.
constexpr int kConnectOnly = 0;

// Many concurrent completions leave many wake-ups queued in the I/O port, ahead of the
// closed connection's last read.
const Scenario kScenarios[] = {
    {"connecting, no call", kConnectOnly, false},
    {"one call", 1, false},
    {"calls one after another", 20, false},
    {"concurrent calls", 100, true},
};

TEST(ShutdownTest, RightAfterChannelDestroyClosesTheConnection) {
  auto peer = Peer::EchoServe();
  ASSERT_NE(nullptr, peer);
  const std::string target = "127.0.0.1:" + std::to_string(peer->port());
  for (const Scenario &s : kScenarios) {
    SCOPED_TRACE(s.name);
    kest_init();
    kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
    ASSERT_NE(nullptr, channel);
    if (s.calls == kConnectOnly) {
      kest_channel_check_connectivity_state(channel, 1);
    } else if (s.concurrent) {
      std::vector<std::string> payloads;
      for (int i = 0; i < s.calls; i++) payloads.push_back("call " + std::to_string(i));
      for (const CallResult &r : ConcurrentUnaryCalls(channel, payloads)) {
        EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
      }
    } else {
      for (int i = 0; i < s.calls; i++) {
        CallResult r = UnaryCall(channel, "call " + std::to_string(i));
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
      }
    }
    ScopedLogCapture log;
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    kest_channel_destroy(channel);
    kest_shutdown();
    EXPECT_LT(MillisSince(start), 2000) << "kest_shutdown waited for the connection";
    EXPECT_EQ(0u, log.count(ZUP_LOG_SEVERITY_DEBUG, "LEAKED")) << "the connection's socket leaked";
  }
}

}  // namespace
}  // namespace kest_test
