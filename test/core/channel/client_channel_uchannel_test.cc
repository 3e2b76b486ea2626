// test-labels: threaded
// A uchannel carries calls over a connection that the application made itself.
#include "src/core/channel/client_uchannel.h"

#include <atomic>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/client_config/subchannel.h"
#include "src/core/surface/channel_create.h"
#include "src/core/surface/client_uchannel_create.h"
#include "test/core/channel/client_channel_fixture.h"

namespace kest_test {
namespace {

struct StateWatch {
  // The closure holds this object's address, so a watch must not be copied or moved, and must
  // outlive the notification.
  StateWatch() { kest_closure_init(&closure, Done, this); }
  static void Done(kest_exec_ctx *, void *arg, bool) {
    static_cast<StateWatch *>(arg)->fired = true;
  }
  kest_closure closure;
  kest_connectivity_state state = KEST_CHANNEL_IDLE;
  std::atomic<bool> fired{false};
};

TEST(ClientUchannelTest, CarriesACallOverAConnectionGivenByHand) {
  kest_init();
  auto peer = Peer::Nghttpd();
  ASSERT_TRUE(peer);
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Socket addresses hold the port in network byte order: 8080, which is 0x1F90, is stored as the
  // bytes 1F 90.
  addr.sin_port = htons(static_cast<uint16_t>(peer->port()));
  kest_subchannel_args args;
  memset(&args, 0, sizeof(args));
  args.addr = reinterpret_cast<sockaddr *>(&addr);
  args.addr_len = sizeof(addr);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_connector *connector = kest_insecure_connector_create();
  kest_subchannel *subchannel = kest_subchannel_create(connector, &args);
  // The subchannel holds its own reference to the connector by now, so the creating one can go.
  kest_connector_unref(&exec_ctx, connector);

  // No target gives no default authority: set one.
  kest_arg authority;
  authority.type = KEST_ARG_STRING;
  authority.key = const_cast<char *>(KEST_ARG_DEFAULT_AUTHORITY);
  authority.value.string = const_cast<char *>("localhost");
  kest_channel_args channel_args = {1, &authority};
  kest_channel *channel = kest_client_uchannel_create(subchannel, &channel_args);
  ASSERT_NE(nullptr, channel);
  // Asking a uchannel to connect leaves it idle: it waits to be given a connection.
  EXPECT_EQ(KEST_CHANNEL_IDLE, kest_channel_check_connectivity_state(channel, 1));
  // Without a connection a call fails at once instead of waiting.
  CallResult early = UnaryCall(channel, "too early", -1, 5000);
  EXPECT_TRUE(early.completed);
  EXPECT_NE(KEST_STATUS_OK, early.status);

  StateWatch watch;
  // This watch is what sets the subchannel connecting; nothing else in the test asks it to.
  kest_subchannel_notify_on_state_change(&exec_ctx, subchannel, nullptr, &watch.state,
                                         &watch.closure);
  // Runs the work queued so far; without this the connection attempt might not start before the
  // loop below waits for it.
  kest_exec_ctx_finish(&exec_ctx);
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  while (kest_subchannel_check_connectivity(subchannel) != KEST_CHANNEL_READY &&
         MillisSince(start) < 10000) {
    // No operation was started on this queue, so the result is ignored. Each turn waits up to 20
    // ms before the state is read again, for 10 seconds at most.
    kest_completion_queue_next(cq, InMillis(20), nullptr);
  }
  ASSERT_EQ(KEST_CHANNEL_READY, kest_subchannel_check_connectivity(subchannel));
  // There is a connected subchannel to hand over only once the state is READY, hence the assertion
  // before it.
  kest_client_uchannel_set_connected_subchannel(
      channel, kest_subchannel_get_connected_subchannel(subchannel));

  // The same channel that failed the early call now carries one, so that failure was not lasting.
  CallResult r = UnaryCall(channel, "by hand");
  EXPECT_EQ(KEST_STATUS_OK, r.status) << r.details;
  EXPECT_EQ("by hand", r.response);

  kest_channel_destroy(channel);
  kest_exec_ctx exec_ctx2 = KEST_EXEC_CTX_INIT;
  // The test still owns the reference from kest_subchannel_create and drops it after the channel.
  // The first exec_ctx is already finished, so this needs a new one.
  kest_subchannel_unref(&exec_ctx2, subchannel);
  kest_exec_ctx_finish(&exec_ctx2);
  DrainAndDestroy(cq);
  zup_timespec shutdown_start = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_shutdown();
  EXPECT_LT(MillisSince(shutdown_start), 2000) << "kest_shutdown took too long";
}

}  // namespace
}  // namespace kest_test
