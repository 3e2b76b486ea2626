// test-labels: threaded
// Connectivity watches that reach their deadline are withdrawn from the channel: an
// application that keeps watching an idle channel with short deadlines must not pile
// up watches, each holding the channel, until the state finally changes.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/surface/client_uchannel_create.h"
#include "test/core/channel/client_channel_fixture.h"
#include "test/core/util/alloc_counter.h"

namespace kest_test {
namespace {

struct ChannelKind {
  const char *name;
  std::function<kest_channel *()> create;
};

const ChannelKind kKinds[] = {
    // Never asked to connect: stays IDLE.
    {"client channel",
     [] { return kest_insecure_channel_create("127.0.0.1:1", nullptr, nullptr); }},
    // No connection is ever given to it: stays IDLE.
    {"uchannel", [] { return kest_client_uchannel_create(nullptr, nullptr); }},
};

bool NothingMore(kest_completion_queue *cq) {
  return kest_completion_queue_next(cq, InMillis(200), nullptr).type == KEST_QUEUE_TIMEOUT;
}

class ChannelConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_init(); }
  void TearDown() override { kest_shutdown(); }
};

TEST_F(ChannelConnectivityTest, TimedOutWatchesAreWithdrawn) {
  constexpr int kWatches = 20;
  for (const ChannelKind &kind : kKinds) {
    SCOPED_TRACE(kind.name);
    kest_channel *channel = kind.create();
    ASSERT_NE(nullptr, channel);
    kest_completion_queue *cq = kest_completion_queue_create(nullptr);
    int tag = 0;
    auto watch_until_deadline = [&] {
      kest_channel_watch_connectivity_state(channel, KEST_CHANNEL_IDLE, InMillis(20), cq, &tag);
      kest_event ev = kest_completion_queue_next(cq, InMillis(5000), nullptr);
      EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
      EXPECT_EQ(&tag, ev.tag);
      EXPECT_FALSE(ev.success) << "the state did not change";
    };
    watch_until_deadline();  // whatever the first watch sets up once
    EXPECT_TRUE(NothingMore(cq));
    {
      ScopedAllocCounter allocs;
      for (int i = 0; i < kWatches; i++) watch_until_deadline();
      // Withdrawn watches come back to the channel, queued: let them run.
      EXPECT_TRUE(NothingMore(cq));
      EXPECT_LT(allocs.outstanding(), kWatches) << "every timed-out watch left memory behind";
    }
    EXPECT_EQ(KEST_CHANNEL_IDLE, kest_channel_check_connectivity_state(channel, 0));

    // A watch that sees a change still reports it, once.
    kest_channel_watch_connectivity_state(channel, KEST_CHANNEL_READY, InMillis(5000), cq, &tag);
    kest_event ev = kest_completion_queue_next(cq, InMillis(5000), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_TRUE(ev.success);
    EXPECT_TRUE(NothingMore(cq));

    kest_channel_destroy(channel);
    DrainAndDestroy(cq);
  }
}

}  // namespace
}  // namespace kest_test
