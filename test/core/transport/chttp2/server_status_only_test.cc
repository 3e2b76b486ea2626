// A server stream that ends before any of its initial metadata went out: a status sent
// alone leaves as one header block that ends the stream (response headers and trailers
// together), and a cancel or close still ends the stream on the wire and completes every
// op that waits. The transport runs over a memory endpoint; the peer is the test.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>

#include "src/core/transport/byte_stream.h"
#include "src/core/transport/chttp2/frame.h"
#include "src/core/transport/chttp2/hpack_parser.h"
#include "src/core/transport/chttp2/internal.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/metadata_batch.h"
#include "test/core/util/h2_frame_util.h"
#include "test/core/util/hpack_util.h"
#include "test/core/util/iomgr_test_fixture.h"
#include "test/core/util/memory_endpoint.h"

namespace {

using kest_test::Frame;
using kest_test::Headers;

constexpr uint8_t kHeaders = 1, kRstStream = 3, kData = 0;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

using kest_test::frame;
using kest_test::literal;

// Completion of one op part: how often and with what.
struct Done {
  kest_closure closure;
  int calls = 0;
  bool success = false;
  Done() {
    kest_closure_init(
        &closure,
        [](kest_exec_ctx *, void *arg, bool ok) {
          auto *d = static_cast<Done *>(arg);
          d->calls++;
          d->success = ok;
        },
        this);
  }
};

// One accepted stream, held by the test until it drops its reference.
struct Stream {
  kest_transport *transport = nullptr;
  kest_stream *storage = nullptr;
  kest_stream_refcount refcount;
  bool destroyed = false;
};

class ServerStatusOnlyTest : public kest_test::IomgrTest {
 protected:
  void SetUp() override {
    kest_mdctx_global_init();
    IomgrTest::SetUp();
  }

  void TearDown() override {
    IomgrTest::TearDown();
    kest_mdctx_global_shutdown();
  }

  // A server transport with the peer's request on stream 1 accepted.
  void Start(bool request_ends_stream) {
    stream_ = Stream();
    ep_ = kest_test::memory_endpoint_create();
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    transport_ = kest_create_chttp2_transport(&exec_ctx, nullptr, ep_, 0);
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.set_accept_stream = Accept;
    op.set_accept_stream_user_data = this;
    kest_transport_perform_op(&exec_ctx, transport_, &op);
    kest_chttp2_transport_start_reading(&exec_ctx, transport_, nullptr, 0);
    kest_exec_ctx_finish(&exec_ctx);
    std::string block =
        literal(":path", "/kest.Echo/Missing") + literal("content-type", "application/kest");
    Feed(std::string(KEST_CHTTP2_CLIENT_PREFACE) + frame(4, 0, 0, "") +
         frame(kHeaders, kEndHeaders | (request_ends_stream ? kEndStream : 0), 1, block));
    ASSERT_NE(stream_.storage, nullptr) << "no stream accepted";
    StreamFrames();
  }

  // Drops the test's hold on the stream, which must then be gone, and the transport.
  void Stop() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_stream_unref(&exec_ctx, &stream_.refcount);
    kest_exec_ctx_finish(&exec_ctx);
    EXPECT_TRUE(stream_.destroyed) << "the stream was not closed both ways";
    kest_test::memory_endpoint_close_input(&exec_ctx, ep_);
    kest_transport_destroy(&exec_ctx, transport_);
    kest_exec_ctx_finish(&exec_ctx);
  }

  static void Accept(kest_exec_ctx *exec_ctx, void *user_data, kest_transport *transport,
                     const void *server_data) {
    auto *self = static_cast<ServerStatusOnlyTest *>(user_data);
    Stream *s = &self->stream_;
    s->transport = transport;
    s->storage = static_cast<kest_stream *>(zup_malloc(kest_transport_stream_size(transport)));
    kest_stream_ref_init(
        &s->refcount, 1,
        [](kest_exec_ctx *ctx, void *arg, bool) {
          auto *st = static_cast<Stream *>(arg);
          kest_transport_destroy_stream(ctx, st->transport, st->storage);
          zup_free(st->storage);
          st->destroyed = true;
        },
        s);
    kest_transport_init_stream(exec_ctx, transport, s->storage, &s->refcount, server_data);
  }

  void Feed(const std::string &bytes) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_test::memory_endpoint_feed(&exec_ctx, ep_, bytes);
    kest_exec_ctx_finish(&exec_ctx);
  }

  void Perform(kest_transport_stream_op *op) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_transport_perform_stream_op(&exec_ctx, transport_, stream_.storage, op);
    kest_exec_ctx_finish(&exec_ctx);
  }

  // The frames written for stream 1 since the last call.
  std::vector<Frame> StreamFrames() {
    std::vector<Frame> out;
    for (Frame &f : kest_test::SplitFrames(kest_test::memory_endpoint_take_output(ep_))) {
      if (f.stream_id == 1) out.push_back(std::move(f));
    }
    return out;
  }

  kest_endpoint *ep_ = nullptr;
  kest_transport *transport_ = nullptr;
  Stream stream_;
};

Headers decode(const std::string &block) {
  kest_chttp2_hpack_parser parser;
  kest_chttp2_hpack_parser_init(&parser);
  Headers got;
  EXPECT_TRUE(kest_test::ParseHeaderBlock(&parser, block, 0, &got));
  kest_chttp2_hpack_parser_destroy(&parser);
  return got;
}

uint32_t rst_code(const Frame &f) {
  EXPECT_EQ(f.payload.size(), 4u);
  return f.payload.size() == 4 ? kest_test::get_u32(f.payload, 0) : 0;
}

// The stream's frames are one HEADERS with END_STREAM holding the response headers and
// then `trailers`, followed by RST_STREAM NO_ERROR when the peer was still sending.
void expect_trailers_only(const std::vector<Frame> &frames, const Headers &trailers,
                          bool with_reset) {
  ASSERT_EQ(frames.size(), with_reset ? 2u : 1u);
  EXPECT_EQ(frames[0].type, kHeaders);
  EXPECT_EQ(frames[0].flags, kEndStream | kEndHeaders);
  Headers expected = {{":status", "200"}, {"content-type", "application/kest"}};
  expected.insert(expected.end(), trailers.begin(), trailers.end());
  EXPECT_EQ(decode(frames[0].payload), expected);
  if (with_reset) {
    EXPECT_EQ(frames[1].type, kRstStream);
    EXPECT_EQ(rst_code(frames[1]), KEST_CHTTP2_NO_ERROR);
  }
}

// A status sent before (and without) initial metadata is the whole response: one HEADERS
// with END_STREAM carrying ":status", "content-type" and every trailer, nothing else but
// the reset that tells a peer still sending to stop.
TEST_F(ServerStatusOnlyTest, StatusAloneIsOneHeaderBlockThatEndsTheStream) {
  struct Case {
    const char *name;
    bool request_ends_stream;
    Headers trailers;
  };
  const std::vector<Case> cases = {
      {"peer done, status and message",
       true,
       {{"kest-status", "12"}, {"kest-message", "no such method"}}},
      {"peer still sending, application trailer",
       false,
       {{"kest-status", "5"}, {"kest-message", "gone"}, {"x-trailer", "kept"}}},
      {"status 0 alone", true, {{"kest-status", "0"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.request_ends_stream);
    kest_test::TestBatch trailers(c.trailers);
    Done done;
    kest_transport_stream_op op;
    memset(&op, 0, sizeof(op));
    op.send_trailing_metadata = trailers.get();
    op.on_complete = &done.closure;
    Perform(&op);
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.success);

    expect_trailers_only(StreamFrames(), c.trailers, !c.request_ends_stream);
    Stop();
  }
}

// Response headers sent first keep the two-block form: trailers without ":status".
TEST_F(ServerStatusOnlyTest, StatusAfterInitialMetadataIsASecondBlock) {
  Start(true);
  kest_test::TestBatch initial(Headers{{":status", "200"}, {"content-type", "application/kest"}});
  kest_test::TestBatch trailers(Headers{{"kest-status", "12"}});
  Done done;
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.send_initial_metadata = initial.get();
  op.send_trailing_metadata = trailers.get();
  op.on_complete = &done.closure;
  Perform(&op);
  EXPECT_EQ(done.calls, 1);
  EXPECT_TRUE(done.success);
  std::vector<Frame> frames = StreamFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, kHeaders);
  EXPECT_EQ(frames[0].flags, kEndHeaders);
  EXPECT_EQ(frames[1].type, kHeaders);
  EXPECT_EQ(frames[1].flags, kEndStream | kEndHeaders);
  kest_chttp2_hpack_parser parser;
  kest_chttp2_hpack_parser_init(&parser);
  Headers first, second;
  EXPECT_TRUE(kest_test::ParseHeaderBlock(&parser, frames[0].payload, 0, &first));
  EXPECT_TRUE(kest_test::ParseHeaderBlock(&parser, frames[1].payload, 0, &second));
  kest_chttp2_hpack_parser_destroy(&parser);
  EXPECT_EQ(first, (Headers{{":status", "200"}, {"content-type", "application/kest"}}));
  EXPECT_EQ(second, (Headers{{"kest-status", "12"}}));
  Stop();
}

// Ended before any initial metadata went out, with a message stuck behind the missing
// headers and receives waiting: the stream still ends on the wire (a reset for a cancel,
// a trailers-only block for a close), the send fails, the receives complete and learn
// the status, and the stream is freed.
TEST_F(ServerStatusOnlyTest, CancelOrCloseBeforeHeadersEndsTheStreamAndCompletesOps) {
  struct Case {
    const char *name;
    bool close;  // close_with_status, else cancel_with_status
    kest_status_code status;
    const char *status_text;
  };
  const std::vector<Case> cases = {
      {"cancel", false, KEST_STATUS_CANCELLED, "1"},
      {"deadline", false, KEST_STATUS_DEADLINE_EXCEEDED, "4"},
      {"close", true, KEST_STATUS_UNIMPLEMENTED, "12"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(false);

    // A message without initial metadata waits for headers; receives wait for the peer.
    zup_slice_buffer payload;
    zup_slice_buffer_init(&payload);
    zup_slice_buffer_add(&payload, zup_slice_from_copied_string("reply"));
    kest_slice_buffer_stream message;
    kest_slice_buffer_stream_init(&message, &payload, 0);
    Done sent;
    kest_transport_stream_op send;
    memset(&send, 0, sizeof(send));
    send.send_message = &message.base;
    send.on_complete = &sent.closure;
    Perform(&send);

    kest_metadata_batch recv_trailing;
    kest_metadata_batch_init(&recv_trailing);
    kest_byte_stream *incoming = reinterpret_cast<kest_byte_stream *>(1);
    Done received, message_ready;
    kest_transport_stream_op recv;
    memset(&recv, 0, sizeof(recv));
    recv.recv_message = &incoming;
    recv.recv_message_ready = &message_ready.closure;
    recv.recv_trailing_metadata = &recv_trailing;
    recv.on_complete = &received.closure;
    Perform(&recv);
    EXPECT_EQ(sent.calls, 0);
    EXPECT_EQ(received.calls, 0);
    EXPECT_EQ(message_ready.calls, 0);
    for (const Frame &f : StreamFrames()) EXPECT_NE(f.type, kData) << "DATA before any HEADERS";

    zup_slice close_message = zup_slice_from_copied_string("no such method");
    Done ended;
    kest_transport_stream_op end;
    memset(&end, 0, sizeof(end));
    if (c.close) {
      end.close_with_status = c.status;
      end.optional_close_message = &close_message;
    } else {
      end.cancel_with_status = c.status;
    }
    end.on_complete = &ended.closure;
    Perform(&end);
    zup_slice_unref(close_message);

    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(sent.calls, 1);
    EXPECT_FALSE(sent.success);
    EXPECT_EQ(message_ready.calls, 1);
    EXPECT_EQ(incoming, nullptr);
    EXPECT_EQ(received.calls, 1);
    Headers got;
    for (kest_linked_mdelem *l = recv_trailing.list.head; l != nullptr; l = l->next) {
      got.emplace_back(kest_test::MdstrText(l->md->key), kest_test::MdstrText(l->md->value));
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (kest_test::Header{"kest-status", c.status_text}));

    std::vector<Frame> frames = StreamFrames();
    ASSERT_FALSE(frames.empty()) << "the stream never ended on the wire";
    if (c.close) {
      expect_trailers_only(frames, {{"kest-status", "12"}, {"kest-message", "no such method"}},
                           true);
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].type, kRstStream);
      EXPECT_EQ(rst_code(frames[0]), kest_chttp2_kest_status_to_http2_error(c.status));
    }
    kest_metadata_batch_destroy(&recv_trailing);
    zup_slice_buffer_destroy(&payload);
    Stop();
  }
}

}  // namespace
