// test-labels: threaded
// Compression between a library client and a library server on loopback: what goes
// compressed, what each side announces, and the stats filters in both stacks.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/stalvo.h>

#include "src/core/channel/channel_args.h"
#include "src/core/surface/channel.h"
#include "test/core/compression/compression_end2end_util.h"
#include "test/core/surface/public_test_util.h"
#include "test/core/util/compression_util.h"
#include "test/core/util/log_capture.h"

namespace kest_test {
namespace {

// The top bit of a message's flags, set when the message travelled compressed. Flags of 0 mean it
// was sent plain.
constexpr uint32_t kCompressed = 0x80000000u;

// Holds the client's queue and the channels made through Client(). Each server is a local of its
// test, so a test calls DestroyChannels() before that server goes out of scope; TearDown catches
// channels left after an early exit.
class CompressionEnd2EndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    cq_ = kest_completion_queue_create(nullptr);
  }
  // The order matters: channels go before the queue they use, and the queue before the library
  // shuts down.
  void TearDown() override {
    DestroyChannels();
    DrainAndDestroy(cq_);
    kest_shutdown();
    stalvo_shutdown();
  }

  // Before their server goes: a channel left behind would try to reconnect to it.
  void DestroyChannels() {
    for (kest_channel *c : channels_) kest_channel_destroy(c);
    if (!channels_.empty()) {
      // Lets the connections close before the server or the library goes.
      kest_completion_queue_next(cq_, MillisFromNow(50), nullptr);
    }
    // Emptying the list makes a second call harmless: TearDown runs this again after tests that
    // already did.
    channels_.clear();
  }

  // The fixture owns the returned channel, so a test must not destroy it. Null args give the
  // defaults.
  kest_channel *Client(const EchoServer &server, const kest_channel_args *args) {
    kest_channel *c = kest_insecure_channel_create(server.target().c_str(), args, nullptr);
    channels_.push_back(c);
    return c;
  }

  // One call of message; the server's view of it, and the client's when it ended.
  ServedCall Call(EchoServer *server, kest_channel *channel, const std::string &message,
                  std::string *response, uint32_t *response_flags,
                  const std::vector<kest_metadata> &metadata = {}) {
    // Client and server share this thread. The constructor only starts the batch, ServeOne() then
    // answers it, and only after that can the client's tag complete. Plucking first would wait in
    // vain until the timeout.
    ClientCall c(channel, cq_, message, Tag(1), metadata);
    ServedCall seen = server->ServeOne();
    kest_event ev = kest_completion_queue_pluck(cq_, Tag(1), MillisFromNow(kWaitMs), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_EQ(KEST_STATUS_OK, c.status);
    *response = Text(c.response);
    *response_flags = kest_call_test_only_get_message_flags(c.call);
    return seen;
  }

  kest_completion_queue *cq_ = nullptr;
  std::vector<kest_channel *> channels_;
};

TEST_F(CompressionEnd2EndTest, MessagesArriveWholeBothWays) {
  const std::string repetitive = std::string(5000, 'x') + std::string(5000, 'y');
  const std::string text = WordText(100000, 3);
  struct Case {
    // wire is the algorithm the server saw announced, and compressed is whether the message was
    // really shrunk. They differ for small messages: "0123456789" under gzip is announced as gzip
    // but sent plain.
    const char *what;
    int algorithm;
    std::string message;
    bool compressed;
    kest_compression_algorithm wire;
  };
  const std::vector<Case> cases = {
      {"gzip, 10,000 repetitive bytes", 2, repetitive, true, KEST_COMPRESS_GZIP},
      {"deflate, 10,000 repetitive bytes", 1, repetitive, true, KEST_COMPRESS_DEFLATE},
      {"gzip, 100 KB of text", 2, text, true, KEST_COMPRESS_GZIP},
      {"gzip, 10 bytes do not shrink", 2, "0123456789", false, KEST_COMPRESS_GZIP},
      {"deflate, empty", 1, "", false, KEST_COMPRESS_DEFLATE},
      {"identity", 0, repetitive, false, KEST_COMPRESS_IDENTITY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The same arguments go to both sides, so the echo is compressed by the same rule as the
    // request.
    IntArgs args({{KEST_COMPRESSION_ALGORITHM_ARG, c.algorithm}});
    EchoServer server(args.get());
    kest_channel *channel = Client(server, args.get());
    std::string response;
    uint32_t response_flags = 0;
    const ServedCall seen = Call(&server, channel, c.message, &response, &response_flags);
    ASSERT_TRUE(seen.served);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 100,000 characters.
    EXPECT_TRUE(seen.message == c.message);
    EXPECT_TRUE(response == c.message);
    EXPECT_EQ(seen.algorithm, c.wire);
    EXPECT_EQ(seen.flags, c.compressed ? kCompressed : 0u);
    EXPECT_EQ(response_flags, c.compressed ? kCompressed : 0u);
    // Each side accepts all three by default.
    EXPECT_EQ(seen.accepted_by_peer, 7u);
    // The server is destroyed at the end of this round, so its channel has to go first.
    DestroyChannels();
  }
}

TEST_F(CompressionEnd2EndTest, RequestForADisabledAlgorithmSendsIdentity) {
  // 5 is identity (1) plus gzip (4), so deflate (2) is off for this client while the metadata
  // below asks for it.
  IntArgs client_args({{KEST_COMPRESSION_ALGORITHM_STATE_ARG, 5}});
  EchoServer server;
  kest_channel *channel = Client(server, client_args.get());
  const std::vector<kest_metadata> request = {
      kest_public_test::Md("kest-internal-encoding-request", "deflate")};
  ScopedLogCapture capture;
  std::string response;
  uint32_t response_flags = 0;
  // A run of one letter would shrink well, so flags of 0 below mean that no compression was tried,
  // not that it failed to help.
  const std::string message(10000, 'r');
  const ServedCall seen = Call(&server, channel, message, &response, &response_flags, request);
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR,
                          "Invalid compression algorithm: 'deflate' (previously disabled). "
                          "Ignoring."),
            1u);
  EXPECT_EQ(seen.algorithm, KEST_COMPRESS_IDENTITY);
  EXPECT_EQ(seen.flags, 0u);
  EXPECT_TRUE(seen.message == message);
  // The client announced what its state enables.
  EXPECT_EQ(seen.accepted_by_peer, 5u);
  DestroyChannels();
}

TEST_F(CompressionEnd2EndTest, PlainFormPastTheServersLimitEndsTheCall) {
  // Compressed it fits the limit; plain it does not.
  IntArgs server_args({{KEST_ARG_MAX_MESSAGE_LENGTH, 64 * 1024}});
  // 2 is gzip. The message is 1 << 20 = 1,048,576 equal bytes, 16 times the server's limit of
  // 65,536, but tiny once compressed.
  IntArgs client_args({{KEST_COMPRESSION_ALGORITHM_ARG, 2}});
  EchoServer server(server_args.get());
  kest_channel *channel = Client(server, client_args.get());
  ClientCall c(channel, cq_, std::string(1 << 20, 'z'), Tag(1));
  const ServedCall seen = server.ServeOne();
  // The server's read completes without a message, so ServeOne() sends only a status. The test
  // requires the client's status to be an error but does not pin which one.
  EXPECT_EQ(seen.message, "<none>");
  kest_event ev = kest_completion_queue_pluck(cq_, Tag(1), MillisFromNow(kWaitMs), nullptr);
  EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_NE(c.status, KEST_STATUS_OK);
  DestroyChannels();
}

// The blocks must stay in this order: the first needs the stats state that kest_init leaves, and
// the second switches stats on. TearDown shuts them down again.
TEST_F(CompressionEnd2EndTest, StatsFiltersOnlyWhenStatsAreOn) {
  {
    SCOPED_TRACE("after kest_init");
    EXPECT_EQ(stalvo_enabled(), 0);
    EchoServer server;
    kest_channel *channel = Client(server, nullptr);
    kest_channel_stack *stack = kest_channel_get_channel_stack(channel);
    EXPECT_STREQ(kest_channel_stack_element(stack, 0)->filter->name, "compress");
    std::string response;
    uint32_t flags;
    // Slot 1 of the server's call stack is compress while stats are off; below, the stats filter
    // takes that slot. On the client it is slot 0 that changes hands, pushing compress to slot 1.
    EXPECT_EQ(Call(&server, channel, "m", &response, &flags).stack_element_1, "compress");
    DestroyChannels();
  }
  {
    SCOPED_TRACE("stats on");
    ASSERT_EQ(stalvo_initialize(1), 0);
    IntArgs args({{KEST_ARG_STALVO, 1}});
    EchoServer server(args.get());
    kest_channel *channel = Client(server, args.get());
    kest_channel_stack *stack = kest_channel_get_channel_stack(channel);
    EXPECT_STREQ(kest_channel_stack_element(stack, 0)->filter->name, "stalvo-client");
    EXPECT_STREQ(kest_channel_stack_element(stack, 1)->filter->name, "compress");
    // Started just before the call, so only lines from this call and its connection are counted.
    ScopedLogCapture capture;
    std::string response;
    uint32_t flags;
    const ServedCall seen = Call(&server, channel, "hello", &response, &flags);
    EXPECT_EQ(seen.stack_element_1, "stalvo-server");
    EXPECT_EQ(response, "hello");
    // Once as the client sends it, once as the server receives it.
    size_t paths = 0;
    for (const auto &line : capture.lines()) {
      if (line.severity == ZUP_LOG_SEVERITY_DEBUG && line.message == "/kest.Test/Echo") paths++;
    }
    EXPECT_EQ(paths, 2u);
    DestroyChannels();
  }
}

}  // namespace
}  // namespace kest_test
