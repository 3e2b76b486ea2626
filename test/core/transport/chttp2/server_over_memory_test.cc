// The server transport over a memory endpoint: reads of every size, down to the inline
// slices a secure endpoint hands out; the "http" tracer's redaction of credentials; the
// receive credit granted to a reader that asks for more than any window holds.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/channel/channel_args.h"
#include "src/core/transport/chttp2/frame.h"
#include "src/core/transport/chttp2/frame_window_update.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata.h"
#include "test/core/util/channel_args_util.h"
#include "test/core/util/chttp2_memory_server.h"
#include "test/core/util/h2_frame_util.h"
#include "test/core/util/iomgr_test_fixture.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::frame;
using kest_test::get_u32;
using kest_test::literal;
using kest_test::u32;

std::string request_block() {
  return literal(":path", "/echo") + literal("content-type", "application/kest");
}

std::string message(const std::string &payload) {
  return std::string(1, '\0') + u32(static_cast<uint32_t>(payload.size())) + payload;
}

std::string client_start() { return std::string(KEST_CHTTP2_CLIENT_PREFACE) + frame(4, 0, 0, ""); }

struct Frame {
  uint8_t type;
  uint32_t stream_id;
  std::string payload;
};

// The frames a server wrote (it writes no preface).
std::vector<Frame> frames_of(const std::string &out) {
  std::vector<Frame> frames;
  for (size_t at = 0; at + 9 <= out.size();) {
    uint32_t len = uint32_t(uint8_t(out[at])) << 16 | uint32_t(uint8_t(out[at + 1])) << 8 |
                   uint8_t(out[at + 2]);
    frames.push_back(
        {uint8_t(out[at + 3]), get_u32(out, at + 5) & 0x7fffffffu, out.substr(at + 9, len)});
    at += 9 + len;
  }
  return frames;
}

class ServerOverMemoryTest : public kest_test::IomgrTest {
 protected:
  void SetUp() override {
    kest_mdctx_global_init();
    IomgrTest::SetUp();
  }
  void TearDown() override {
    IomgrTest::TearDown();
    kest_mdctx_global_shutdown();
  }
};

TEST_F(ServerOverMemoryTest, MessagesArriveWhateverTheReadSize) {
  const std::vector<std::string> payloads = {"", "a", "fourteen bytes", std::string(100, 'x'),
                                             std::string(20000, 'y')};
  std::string data;
  for (const std::string &p : payloads) data += message(p);
  // DATA frames cut inside a message prefix and inside a message.
  std::string wire =
      client_start() + frame(1, 0x4, 1, request_block()) + frame(0, 0, 1, data.substr(0, 20));
  for (size_t at = 20; at < data.size(); at += 16000) {
    wire += frame(0, at + 16000 >= data.size() ? 0x1 : 0, 1, data.substr(at, 16000));
  }
  for (size_t read_size : {1, 2, 5, 9, 14, 15, 16, 17, 100, 0}) {
    SCOPED_TRACE("read size " + std::to_string(read_size));
    size_t live_after;
    {
      kest_test::Chttp2MemoryServer server(read_size == 0 ? std::function<size_t()>()
                                                          : [read_size] { return read_size; });
      server.Feed(wire);
      EXPECT_EQ(payloads, server.messages());
      EXPECT_EQ(1u, server.accepted_streams());
      // The peer ended its side: the stream closes and goes.
      live_after = server.live_streams();
      EXPECT_FALSE(server.TakeOutput().empty());
    }
    EXPECT_EQ(0u, live_after);
  }
}

TEST_F(ServerOverMemoryTest, HttpTraceRedactsCredentialValues) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "Bearer secret-one"},
      {"x-ulva-iam-authorization-token", "secret-two"},
      {"x-ulva-iam-authority-selector", "secret-three"},
      {"x-visible", "in-clear"},
  };
  std::string block = request_block();
  for (const auto &h : headers) block += literal(h.first, h.second);
  std::string trailers =
      literal("authorization", "secret-four") + literal("x-trailer", "also-clear");
  kest_test::ScopedLogCapture log;
  kest_http_trace = 1;
  {
    kest_test::Chttp2MemoryServer server;
    server.Feed(client_start() + frame(1, 0x4, 1, block) + frame(0, 0, 1, message("m")) +
                frame(1, 0x5, 1, trailers));
  }
  kest_http_trace = 0;
  std::string all;
  for (const std::string &m : log.messages()) all += m + "\n";
  for (const char *line :
       {"HTTP:1:HDR:SVR: authorization: <redacted>",
        "HTTP:1:HDR:SVR: x-ulva-iam-authorization-token: <redacted>",
        "HTTP:1:HDR:SVR: x-ulva-iam-authority-selector: <redacted>",
        "HTTP:1:HDR:SVR: x-visible: in-clear", "HTTP:1:TRL:SVR: authorization: <redacted>",
        "HTTP:1:TRL:SVR: x-trailer: also-clear"}) {
    EXPECT_NE(std::string::npos, all.find(line)) << line;
  }
  EXPECT_EQ(std::string::npos, all.find("secret")) << all;
}

// A reader asking for more than 2^31-1 bytes (a lookahead of 2^31-1 and a message that
// announces 4 GB) is granted credit that never takes the window past 2^31-1.
TEST_F(ServerOverMemoryTest, GrantsKeepTheStreamWindowWithinTheMaximum) {
  std::vector<kest_test::Arg> args = {{"kest.http2.lookahead_bytes", 1, 0x7fffffff}};
  std::vector<kest_arg> entries = kest_test::channel_args(args);
  kest_channel_args list{entries.size(), entries.data()};
  kest_test::Chttp2MemoryServer server(nullptr, &list);
  // A client announcing the largest initial window, as a fast reader would.
  server.Feed(std::string(KEST_CHTTP2_CLIENT_PREFACE) +
              frame(4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6)) +
              frame(1, 0x4, 1, request_block()) +
              frame(0, 0, 1, std::string("\0\xff\xff\xff\xff", 5) + "abc"));
  // The stream's window as the client sees it: the initial one less the DATA it sent
  // at once, then every increment.
  int64_t window = 65535 - 8;
  int64_t largest = window;
  for (const Frame &f : frames_of(server.TakeOutput())) {
    if (f.type == 8 && f.stream_id == 1) {
      ASSERT_EQ(4u, f.payload.size());
      uint32_t increment = get_u32(f.payload, 0);
      EXPECT_GE(increment, 1u);
      window += increment;
      largest = std::max(largest, window);
    }
    if (f.type == 7 || f.type == 3) ADD_FAILURE() << "frame type " << int(f.type);
  }
  EXPECT_LE(largest, int64_t{KEST_CHTTP2_MAX_WINDOW});
  EXPECT_GT(largest, int64_t{1} << 30) << "the grant path was not reached";
}

}  // namespace
