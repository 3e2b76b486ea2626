// test-labels: threaded
// The HTTP/2 transport's connection start over a loopback endpoint pair: what each role
// writes first, and the channel arguments it refuses.

#include "src/core/transport/chttp2_transport.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/endpoint_pair.h"
#include "src/core/transport/metadata.h"
#include "test/core/util/channel_args_util.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/iomgr_test_fixture.h"

namespace {

using kest_test::Arg;
using kest_test::channel_args;

using Read = kest_test::EndpointOp;

// Makes frame bytes readable when a comparison fails. The loop variable is unsigned so that bytes
// from 0x80 up index d with 0 to 15 and not with a negative number.
std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The metadata context is set up before the iomgr fixture and shut down after it, so it is still
// there while the base teardown runs.
class Chttp2TransportTest : public kest_test::IomgrTest {
 protected:
  void SetUp() override {
    kest_mdctx_global_init();
    IomgrTest::SetUp();
  }
  void TearDown() override {
    IomgrTest::TearDown();
    kest_mdctx_global_shutdown();
  }

  // Reads from ep until `want` bytes arrived (or a read fails / times out).
  std::string ReadBytes(kest_endpoint *ep, size_t want) {
    // Whole slices are appended, so the result can be longer than want. The tests compare the full
    // string, and extra bytes therefore fail them.
    std::string got;
    while (got.size() < want) {
      // A new Read for each round, because calls has to go from 0 to 1 for this read alone.
      Read r;
      kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
      kest_endpoint_read(&exec_ctx, ep, &r.slices, &r.closure);
      // Runs what the read queued before polling starts; a read that completed at once is then
      // already counted.
      kest_exec_ctx_finish(&exec_ctx);
      if (!PollUntil([&] { return r.calls == 1; }) || !r.success) break;
      for (size_t i = 0; i < r.slices.count; i++) {
        got.append(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(r.slices.slices[i])),
                   ZUP_SLICE_LENGTH(r.slices.slices[i]));
      }
    }
    return got;
  }

  // Starts a transport over one end of a pair, returns the first `want` bytes it
  // writes, and tears everything down.
  std::string FirstBytes(int is_client, const std::vector<Arg> &args, size_t want) {
    // The transport sits on p.client in both roles, and is_client alone decides how it behaves.
    // The test plays the peer on p.server.
    kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    std::vector<kest_arg> entries = channel_args(args);
    // The list only points into entries, so entries has to stay alive while the transport is
    // created.
    kest_channel_args list{entries.size(), entries.data()};
    kest_transport *t = kest_create_chttp2_transport(&exec_ctx, &list, p.client, is_client);
    kest_chttp2_transport_start_reading(&exec_ctx, t, nullptr, 0);
    // Lets the queued start-up work run, so the transport's first write can reach the other end
    // before the test waits for it.
    kest_exec_ctx_finish(&exec_ctx);
    std::string got = ReadBytes(p.server, want);
    // Only p.server is destroyed by hand; p.client was handed to the transport. The closures
    // queued by these calls run in the finish and the poll below.
    kest_transport_destroy(&exec_ctx, t);
    kest_endpoint_shutdown(&exec_ctx, p.server);
    kest_endpoint_destroy(&exec_ctx, p.server);
    kest_exec_ctx_finish(&exec_ctx);
    PollFor(100);
    return got;
  }
};

// The first read pass raises the connection window to 1 MiB, announced at once.
const std::string kWindowUpdate("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x00\x0f\x00\x01", 13);

// Builds the expected SETTINGS frame: a 24-bit length, type 4, no flags, stream 0, then 6 bytes
// per entry (16-bit id, 32-bit value), high byte first. Three entries give a length of 18. The
// order of the entries is kept, so the tests also pin the order on the wire.
std::string settings_frame(std::vector<std::pair<uint16_t, uint32_t>> entries) {
  std::string f;
  uint32_t len = static_cast<uint32_t>(6 * entries.size());
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  // The explicit length is needed because the literal contains zero bytes, at which the string
  // would otherwise end.
  f += std::string("\x04\x00\x00\x00\x00\x00", 6);
  for (auto &e : entries) {
    f += static_cast<char>(e.first >> 8);
    f += static_cast<char>(e.first);
    for (int s = 24; s >= 0; s -= 8) f += static_cast<char>((e.second >> s) & 0xff);
  }
  return f;
}

TEST_F(Chttp2TransportTest, ClientWritesPrefaceThenItsSettingsInOrder) {
  // Settings 2, 3 and 4 are push, concurrent streams and initial window. The client turns off push
  // and allows no streams opened by the server.
  std::string want = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                     settings_frame({{2, 0}, {3, 0}, {4, 65535}}) + kWindowUpdate;
  EXPECT_EQ(hex(want), hex(FirstBytes(1, {}, want.size())));
}

TEST_F(Chttp2TransportTest, ServerWritesNoPrefaceAndSendsItsArguments) {
  std::vector<Arg> args = {{"kest.max_concurrent_streams", 1, 7},
                           {"kest.http2.hpack_table_size.decoder", 1, 1000}};
  // The decoder table size goes out as setting 1 and the stream limit as setting 3. The server
  // sends no setting 2, which is the client's to send.
  std::string want = settings_frame({{1, 1000}, {3, 7}, {4, 65535}}) + kWindowUpdate;
  EXPECT_EQ(hex(want), hex(FirstBytes(0, args, want.size())));
}

TEST_F(Chttp2TransportTest, RefusedArgumentsAreLoggedAndIgnored) {
  // Has to exist before the transport is created, because the arguments are checked and logged
  // during that call.
  kest_test::LogCapture log;
  // The middle number is 1 for an integer argument. The same key may appear more than once and
  // each entry is judged alone: lookahead 4 is below 5, the second entry is no integer, and the
  // third is accepted.
  std::vector<Arg> args = {
      {"kest.http2.lookahead_bytes", 1, 4},
      {"kest.http2.lookahead_bytes", 0, 0},
      {"kest.http2.initial_sequence_number", 1, 4},
      {"kest.max_concurrent_streams", 1, 10},
      {"kest.http2.hpack_table_size.decoder", 1, -1},
      {"kest.http2.hpack_table_size.encoder", 1, -5},
      {"kest.http2.lookahead_bytes", 1, 5},  // accepted
      {"kest.unrelated", 1, 1},              // ignored without a word
  };
  // The settings are the client's defaults: nothing refused changed them.
  std::string want = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                     settings_frame({{2, 0}, {3, 0}, {4, 65535}}) + kWindowUpdate;
  // Runs the transport, so it must come before the log lines are read.
  EXPECT_EQ(hex(want), hex(FirstBytes(1, args, want.size())));
  std::vector<std::string> want_lines = {
      "kest.http2.lookahead_bytes: must be at least 5",
      "kest.http2.lookahead_bytes: must be an integer",
      "kest.http2.initial_sequence_number: low bit must be 1 on client",
      "kest.max_concurrent_streams: is ignored on the client",
      "kest.http2.hpack_table_size.decoder: must be non-negative",
      "kest.http2.hpack_table_size.encoder: must be non-negative",
  };
  std::vector<std::string> got;
  for (const std::string &l : log.ErrorLines()) {
    // Keeps the lines that start with "kest.", so unrelated errors do not matter, while a line
    // about kest.unrelated would still be caught. The remaining lines must follow the order of the
    // arguments.
    if (l.rfind("kest.", 0) == 0) got.push_back(l);
  }
  EXPECT_EQ(want_lines, got);
}

}  // namespace
