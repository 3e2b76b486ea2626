// test-labels: threaded
// test-timeout: 180
// A server transport driven by a raw peer over a loopback endpoint pair: the frames it
// answers a misbehaving peer with (GOAWAY code and debug text, RST_STREAM), and its
// connectivity once it failed.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/endpoint_pair.h"
#include "src/core/transport/chttp2/internal.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/metadata_batch.h"
#include "test/core/util/channel_args_util.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/h2_frame_util.h"
#include "test/core/util/iomgr_test_fixture.h"

namespace {

using kest_test::Arg;
using kest_test::channel_args;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using kest_test::frame;
using kest_test::get_u32;
using kest_test::u32;

std::string setting(uint16_t id, uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(value);
}

struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;
  std::string payload;
};

using Read = kest_test::EndpointOp;

class Chttp2ConnectionErrorsTest : public kest_test::IomgrTest {
 protected:
  void SetUp() override {
    kest_mdctx_global_init();
    IomgrTest::SetUp();
  }
  void TearDown() override {
    IomgrTest::TearDown();
    kest_mdctx_global_shutdown();
  }

  void Start(const std::vector<Arg> &args, int is_client = 0) {
    pair_ = kest_iomgr_create_endpoint_pair();
    preface_pending_ = is_client != 0;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    std::vector<kest_arg> entries = channel_args(args);
    kest_channel_args list{entries.size(), entries.data()};
    transport_ = kest_create_chttp2_transport(&exec_ctx, &list, pair_.client, is_client);
    kest_chttp2_transport_start_reading(&exec_ctx, transport_, nullptr, 0);
    kest_exec_ctx_finish(&exec_ctx);
  }

  void Stop() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_transport_destroy(&exec_ctx, transport_);
    kest_endpoint_shutdown(&exec_ctx, pair_.server);
    kest_endpoint_destroy(&exec_ctx, pair_.server);
    kest_exec_ctx_finish(&exec_ctx);
    // Lets the transport's linger after an error GOAWAY end.
    PollFor(KEST_CHTTP2_ERROR_LINGER_MS + 200);
  }

  void Send(const std::string &bytes) {
    zup_slice_buffer out;
    zup_slice_buffer_init(&out);
    zup_slice_buffer_add(&out, zup_slice_from_copied_buffer(bytes.data(), bytes.size()));
    Read done;  // only its closure and counters
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_endpoint_write(&exec_ctx, pair_.server, &out, &done.closure);
    kest_exec_ctx_finish(&exec_ctx);
    EXPECT_TRUE(PollUntil([&] { return done.calls == 1; }));
    zup_slice_buffer_destroy(&out);
  }

  // Reads frames from the transport until one of `type` (on `stream_id`, when
  // given) arrives, the connection ends, or 5 s pass.
  bool ReadUntil(uint8_t type, Frame *out, int64_t stream_id = -1) {
    for (int reads = 0; reads < 1000; reads++) {
      if (preface_pending_ && received_.size() >= 24) {
        EXPECT_EQ(received_.substr(0, 24), std::string(kPreface, 24));
        received_.erase(0, 24);
        preface_pending_ = false;
      }
      while (!preface_pending_ && received_.size() >= 9) {
        uint32_t len =
            (uint8_t(received_[0]) << 16) | (uint8_t(received_[1]) << 8) | uint8_t(received_[2]);
        if (received_.size() < 9 + len) break;
        Frame f;
        f.type = uint8_t(received_[3]);
        f.flags = uint8_t(received_[4]);
        f.stream_id = (uint32_t(uint8_t(received_[5])) << 24 | uint8_t(received_[6]) << 16 |
                       uint8_t(received_[7]) << 8 | uint8_t(received_[8])) &
                      0x7fffffffu;
        f.payload = received_.substr(9, len);
        received_.erase(0, 9 + len);
        frames_.push_back(f);
        if (f.type == type && (stream_id < 0 || f.stream_id == stream_id)) {
          *out = f;
          return true;
        }
      }
      Read r;
      kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
      kest_endpoint_read(&exec_ctx, pair_.server, &r.slices, &r.closure);
      kest_exec_ctx_finish(&exec_ctx);
      if (!PollUntil([&] { return r.calls == 1; }) || !r.success) return false;
      for (size_t i = 0; i < r.slices.count; i++) {
        received_.append(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(r.slices.slices[i])),
                         ZUP_SLICE_LENGTH(r.slices.slices[i]));
      }
    }
    return false;
  }

  kest_chttp2_transport *chttp2() { return reinterpret_cast<kest_chttp2_transport *>(transport_); }

  kest_endpoint_pair pair_{};
  kest_transport *transport_ = nullptr;
  std::string received_;
  bool preface_pending_ = false;  // a client's preface is still to come
  std::vector<Frame> frames_;
};

std::string hex_bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST_F(Chttp2ConnectionErrorsTest, ConnectionErrorsSendGoawayWithTheirCodeAndText) {
  const std::string big_entry =
      hex_bytes({0x40, 0x01, 0x61, 0x7f, 0xa1, 0x1e}) + std::string(4000, 'v');
  struct Case {
    const char *what;
    std::string bytes;  // after the preface and an empty SETTINGS
    uint32_t code;
    const char *text;  // nullptr: not checked
  };
  const Case cases[] = {
      {"ENABLE_PUSH 2", frame(4, 0, 0, setting(2, 2)), 1, "HTTP2 settings error"},
      {"INITIAL_WINDOW_SIZE 2^31", frame(4, 0, 0, setting(4, 0x80000000u)), 3,
       "HTTP2 settings error"},
      {"MAX_FRAME_SIZE 100", frame(4, 0, 0, setting(5, 100)), 1, "HTTP2 settings error"},
      {"SETTINGS of 5 bytes", frame(4, 0, 0, "12345"), 6, nullptr},
      // A literal announcing a 1 MiB value: past the wire cap before it is buffered.
      {"header string past the block cap",
       frame(1, 0, 1, hex_bytes({0x00, 0x01, 0x61, 0x7f, 0x81, 0xff, 0x3f})), 11, nullptr},
      // One 4 KiB table entry, then indices to it: the decoded size passes the cap.
      {"decoded header list past the cap", frame(1, 4, 1, big_entry + std::string(17, '\xbe')), 11,
       nullptr},
      {"bad HPACK index", frame(1, 4, 1, hex_bytes({0x80})), 9, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    received_.clear();
    Start({});
    Send(std::string(kPreface, 24) + frame(4, 0, 0, "") + c.bytes);
    Frame goaway;
    if (ReadUntil(7, &goaway) && goaway.payload.size() >= 8) {
      EXPECT_EQ(goaway.stream_id, 0u);
      EXPECT_EQ(get_u32(goaway.payload, 4), c.code);
      if (c.text != nullptr) {
        EXPECT_EQ(goaway.payload.substr(8), c.text);
      }
    } else {
      ADD_FAILURE() << "no GOAWAY";
    }
    Stop();
  }
}

// Streams past the MAX_CONCURRENT_STREAMS we advertised are refused, and the
// connection goes on.
TEST_F(Chttp2ConnectionErrorsTest, StreamsOverTheAdvertisedLimitAreRefused) {
  Start({{"kest.max_concurrent_streams", 1, 0}});
  // :method GET, :path /, :scheme http: indexed static entries.
  const std::string headers = hex_bytes({0x82, 0x84, 0x86});
  Send(std::string(kPreface, 24) + frame(4, 0, 0, "") + frame(1, 5, 1, headers));
  Frame rst;
  ASSERT_TRUE(ReadUntil(3, &rst, 1));
  ASSERT_EQ(rst.payload.size(), 4u);
  EXPECT_EQ(get_u32(rst.payload, 0), 7u);  // REFUSED_STREAM
  // Still alive: a PING is answered.
  Send(frame(1, 5, 3, headers) + frame(6, 0, 0, "12345678"));
  ASSERT_TRUE(ReadUntil(3, &rst, 3));
  EXPECT_EQ(get_u32(rst.payload, 0), 7u);
  Frame ping;
  ASSERT_TRUE(ReadUntil(6, &ping));
  EXPECT_EQ(ping.flags, 1);
  EXPECT_EQ(ping.payload, "12345678");
  for (const Frame &f : frames_) EXPECT_NE(f.type, 7) << "no GOAWAY";
  Stop();
}

// Send credit from the peer is clamped at 2^31 - 1 rather than wrapping, and
// the largest lookahead still gives grants a WINDOW_UPDATE can carry.
TEST_F(Chttp2ConnectionErrorsTest, WindowsNeverPassTheMaximum) {
  Start({{"kest.http2.lookahead_bytes", 1, 0x7fffffff}});
  // 65535 + (2^31 - 65535) is the largest window; one more byte is a connection error.
  Send(std::string(kPreface, 24) + frame(4, 0, 0, "") + frame(8, 0, 0, u32(0x7fffffffu - 65535)) +
       frame(6, 0, 0, "abcdefgh"));
  Frame ping;
  ASSERT_TRUE(ReadUntil(6, &ping));
  Send(frame(8, 0, 0, u32(1)));
  Frame goaway;
  ASSERT_TRUE(ReadUntil(7, &goaway));
  ASSERT_GE(goaway.payload.size(), 8u);
  EXPECT_EQ(get_u32(goaway.payload, 4), uint32_t{KEST_CHTTP2_FLOW_CONTROL_ERROR});
  EXPECT_EQ(goaway.payload.substr(8), "connection window overflow");
  for (const Frame &f : frames_) {
    if (f.type == 8) {
      ASSERT_EQ(f.payload.size(), 4u);
      EXPECT_GE(get_u32(f.payload, 0), 1u);
      EXPECT_LE(get_u32(f.payload, 0), 0x7fffffffu);
    }
  }
  Stop();
}

// One client stream driven by hand: storage for the transport's part, a refcount
// whose last release destroys the stream, the op closure, and the batches.
struct ClientCall {
  explicit ClientCall(kest_transport *t) : transport(t) {
    stream = static_cast<kest_stream *>(zup_malloc(kest_transport_stream_size(t)));
    kest_metadata_batch_init(&initial);
    kest_metadata_batch_init(&trailing);
    kest_metadata_batch_add_tail(&initial, &cell, kest_mdelem_from_strings(":path", "/x"));
    kest_closure_init(
        &on_complete,
        [](kest_exec_ctx *, void *arg, bool) { static_cast<ClientCall *>(arg)->completed = true; },
        this);
    kest_stream_ref_init(
        &refcount, 1,
        [](kest_exec_ctx *exec_ctx, void *arg, bool) {
          auto *c = static_cast<ClientCall *>(arg);
          // The received batch links cells of the stream: it goes first.
          kest_metadata_batch_destroy(&c->trailing);
          kest_transport_destroy_stream(exec_ctx, c->transport, c->stream);
          c->destroyed = true;
        },
        this);
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_transport_init_stream(&exec_ctx, transport, stream, &refcount, nullptr);
    kest_exec_ctx_finish(&exec_ctx);
  }
  // A stream the transport may still use (a test that stopped early) is left alone.
  ~ClientCall() {
    kest_metadata_batch_destroy(&initial);
    if (destroyed) zup_free(stream);
  }
  void Perform(kest_transport_stream_op *op) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_transport_perform_stream_op(&exec_ctx, transport, stream, op);
    kest_exec_ctx_finish(&exec_ctx);
  }
  void Release() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_stream_unref(&exec_ctx, &refcount);
    kest_exec_ctx_finish(&exec_ctx);
  }

  kest_transport *transport;
  kest_stream *stream;
  kest_stream_refcount refcount;
  kest_closure on_complete;
  kest_metadata_batch initial;
  kest_metadata_batch trailing;
  kest_linked_mdelem cell;
  bool completed = false;
  bool destroyed = false;
};

// A client stream cancelled while it waits for the peer's concurrency limit
// never sent HEADERS: it must not send RST_STREAM either (a strict peer treats
// RST_STREAM on an idle stream as a connection error).
TEST_F(Chttp2ConnectionErrorsTest, NoResetForAStreamWhoseHeadersNeverWentOut) {
  Start({}, 1);
  // MAX_CONCURRENT_STREAMS 0; the PING's ACK shows the SETTINGS was applied.
  Send(frame(4, 0, 0, setting(3, 0)) + frame(6, 0, 0, "settings"));
  Frame ack;
  ASSERT_TRUE(ReadUntil(6, &ack));

  ClientCall call(transport_);
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.send_initial_metadata = &call.initial;
  op.on_complete = &call.on_complete;
  call.Perform(&op);
  PollFor(100);
  memset(&op, 0, sizeof(op));
  op.cancel_with_status = KEST_STATUS_CANCELLED;
  call.Perform(&op);
  EXPECT_TRUE(PollUntil([&] { return call.completed; }));
  call.Release();
  EXPECT_TRUE(PollUntil([&] { return call.destroyed; }));
  // A PING round trip: everything the cancel wrote is in before its ACK.
  Send(frame(6, 0, 0, "syncsync"));
  Frame ping;
  ASSERT_TRUE(ReadUntil(6, &ping));
  for (const Frame &f : frames_) {
    EXPECT_NE(f.type, 1) << "HEADERS";
    EXPECT_NE(f.type, 3) << "RST_STREAM";
  }
  Stop();
}

// Once failed for good, a transport stays failed whatever comes later.
TEST_F(Chttp2ConnectionErrorsTest, FatalFailureIsFinal) {
  Start({});
  Send(std::string(kPreface, 24) + frame(4, 0, 0, "") + frame(7, 0, 0, u32(0) + u32(0)));
  Frame ack;
  ASSERT_TRUE(ReadUntil(4, &ack));  // our SETTINGS or its ACK: the frames were read
  kest_chttp2_transport *t = chttp2();
  ASSERT_TRUE(PollUntil([&] {
    zup_mu_lock(&t->mu);
    bool fatal = kest_connectivity_state_check(&t->state_tracker) == KEST_CHANNEL_FATAL_FAILURE;
    zup_mu_unlock(&t->mu);
    return fatal;
  }));
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  zup_mu_lock(&t->mu);
  kest_chttp2_set_connectivity(&exec_ctx, t, KEST_CHANNEL_TRANSIENT_FAILURE, "no_more_stream_ids");
  kest_chttp2_set_connectivity(&exec_ctx, t, KEST_CHANNEL_READY, "test");
  EXPECT_EQ(kest_connectivity_state_check(&t->state_tracker), KEST_CHANNEL_FATAL_FAILURE);
  zup_mu_unlock(&t->mu);
  kest_exec_ctx_finish(&exec_ctx);
  Stop();
}

// A client stream the peer refuses (RST_STREAM REFUSED_STREAM: not processed) ends the
// call with UNAVAILABLE, the status a channel may retry on.
TEST_F(Chttp2ConnectionErrorsTest, RefusedClientStreamFailsWithUnavailable) {
  Start({}, 1);
  Send(frame(4, 0, 0, "") + frame(6, 0, 0, "settings"));
  Frame ack;
  ASSERT_TRUE(ReadUntil(6, &ack));

  ClientCall call(transport_);
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.send_initial_metadata = &call.initial;
  op.recv_trailing_metadata = &call.trailing;
  op.on_complete = &call.on_complete;
  call.Perform(&op);
  Frame headers;
  ASSERT_TRUE(ReadUntil(1, &headers));
  Send(frame(3, 0, headers.stream_id, u32(KEST_CHTTP2_REFUSED_STREAM)));
  EXPECT_TRUE(PollUntil([&] { return call.completed; }));
  std::string status;
  for (kest_linked_mdelem *l = call.trailing.list.head; l != nullptr; l = l->next) {
    if (strcmp(kest_mdstr_as_c_string(l->md->key), "kest-status") == 0)
      status = kest_mdstr_as_c_string(l->md->value);
  }
  EXPECT_EQ(std::to_string(KEST_STATUS_UNAVAILABLE), status);
  call.Release();
  EXPECT_TRUE(PollUntil([&] { return call.destroyed; }));
  Stop();
}

}  // namespace
