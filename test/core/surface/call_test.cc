// Calls over a filter that plays the transport: the receive path, final status,
// batch bookkeeping that needs a server call, propagation and deadlines.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/surface/call.h"
#include "src/core/surface/channel.h"
#include "test/core/surface/call_test_fixture.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/compression_util.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

using kest_test::Fake;
using kest_test::FakeOf;
using kest_test::FinalStatus;
using kest_test::Finish;
using kest_test::HandMessage;
using kest_test::Headers;
using kest_test::HeadersOf;
using kest_test::Op;
using kest_test::Published;
using kest_test::ScopedLogCapture;
using kest_test::TakeOp;

// Makes distinct opaque pointers out of small numbers. They are compared or printed, never
// dereferenced.
void *Tag(intptr_t n) { return reinterpret_cast<void *>(n); }

zup_timespec MillisFromNow(long ms, zup_clock_type clock = ZUP_CLOCK_MONOTONIC) {
  return zup_time_add(zup_now(clock), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

// Only the address is used, as an argument Server() passes to kest_call_create. Nothing here reads
// the value.
const int kServerData = 0;

// Fixture for calls that share one completion queue. The fake filter holds each batch that a call
// sends down, so a test usually runs Start, then TakeOp to get the held batch, then Fill or
// HandMessage to supply what the peer would send, then Finish, and last ExpectEvent for the tag.
// Calls and channels made through the helpers are recorded and destroyed in TearDown.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    cq_ = kest_completion_queue_create(nullptr);
  }

  // Calls go before the channels they run on, and the queue goes last, once it has been shut down
  // and drained.
  void TearDown() override {
    for (kest_call *call : calls_) kest_call_destroy(call);
    for (kest_channel *channel : channels_) kest_channel_destroy(channel);
    kest_completion_queue_shutdown(cq_);
    kest_event ev;
    do {
      // Leftover completions are skipped until the shutdown event. If that never comes, the wait
      // ends after five seconds with another event type and the check below fails instead of
      // hanging.
      ev = kest_completion_queue_next(cq_, MillisFromNow(5000), nullptr);
    } while (ev.type == KEST_OP_COMPLETE);
    EXPECT_EQ(ev.type, KEST_QUEUE_SHUTDOWN);
    kest_completion_queue_destroy(cq_);
    kest_shutdown();
  }

  // Builds a channel whose only filter is the fake transport, so whatever a call sends down stops
  // there. The channel belongs to the fixture.
  kest_channel *Channel(const kest_channel_args *args = nullptr, int is_client = 1) {
    static const kest_channel_filter *filters[] = {&kest_test::kFakeTransportFilter};
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_channel *channel =
        kest_channel_create_from_filters(&exec_ctx, "fake-target", filters, 1, args, is_client);
    // Runs the closures that were queued while the channel was created.
    kest_exec_ctx_finish(&exec_ctx);
    channels_.push_back(channel);
    return channel;
  }

  // Without a channel argument the call goes on the shared client channel. Only path and queue are
  // fixed; host, deadline, parent and propagation mask default to none.
  kest_call *Client(kest_channel *channel = nullptr, const char *host = nullptr,
                    zup_timespec deadline = zup_inf_future(ZUP_CLOCK_MONOTONIC),
                    kest_call *parent = nullptr, uint32_t mask = 0) {
    if (channel == nullptr) channel = client_channel();
    kest_call *call = kest_channel_create_call(channel, parent, mask, cq_, "/svc/Method", host,
                                               deadline, nullptr);
    calls_.push_back(call);
    return call;
  }

  // Server calls share one channel, made on first use with is_client set to 0. They are created
  // directly, since a server call has no path or host to send.
  kest_call *Server(zup_timespec deadline = zup_inf_future(ZUP_CLOCK_MONOTONIC)) {
    if (server_channel_ == nullptr) server_channel_ = Channel(nullptr, 0);
    kest_call *call =
        kest_call_create(server_channel_, nullptr, 0, cq_, &kServerData, nullptr, 0, deadline);
    calls_.push_back(call);
    return call;
  }

  // Destroys the call now rather than at the end of the test.
  void Destroy(kest_call *call) {
    // Taken off the list first, or TearDown would destroy the call a second time.
    std::erase(calls_, call);
    kest_call_destroy(call);
  }

  // Created on first use, so a test that brings its own channel does not pay for this one. Later
  // callers get the same channel, which is what lets cached elements be shared between calls.
  kest_channel *client_channel() {
    if (client_channel_ == nullptr) client_channel_ = Channel();
    return client_channel_;
  }

  // Returns the error instead of checking it, so tests can also pass batches that must be refused.
  // A refused batch leaves no event for its tag, and the tag can be used again.
  kest_call_error Start(kest_call *call, const std::vector<kest_op> &ops, intptr_t tag) {
    return kest_call_start_batch(call, ops.data(), ops.size(), Tag(tag), nullptr);
  }

  // Takes whatever event comes next, so when several batches are open the calls to this must
  // follow the order in which they complete.
  void ExpectEvent(intptr_t tag, int success) {
    kest_event ev = kest_completion_queue_next(cq_, MillisFromNow(5000), nullptr);
    EXPECT_EQ(ev.type, KEST_OP_COMPLETE);
    EXPECT_EQ(ev.tag, Tag(tag));
    EXPECT_EQ(ev.success, success);
  }

  void ExpectNoEvent() {
    // A deadline in the past turns the wait into a single look at the queue.
    EXPECT_EQ(kest_completion_queue_next(cq_, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr).type,
              KEST_QUEUE_TIMEOUT);
  }

  // Receives trailers on a new client call; the fake reports failure, which a final
  // receive ignores.
  void ReceiveTrailers(kest_call *call, FinalStatus *status, const Headers &trailers) {
    // The tags 50 and 51 of these two helpers stay clear of the small numbers the tests use. A
    // failed ASSERT returns from the helper only, and the calling test goes on.
    ASSERT_EQ(Start(call, {status->op()}, 50), KEST_CALL_OK);
    kest_transport_stream_op op = TakeOp(call);
    // The trailers have to be in place before Finish, because the status is worked out when the
    // batch completes.
    kest_test::Fill(call, op.recv_trailing_metadata, trailers);
    Finish(op, false);
    ExpectEvent(50, 1);
  }

  // Receives initial metadata into array on call.
  void ReceiveInitial(kest_call *call, kest_metadata_array *array, const Headers &headers) {
    // The caller initializes array beforehand and destroys it afterwards; this only lets the call
    // fill it.
    kest_op op = Op(KEST_OP_RECV_INITIAL_METADATA);
    op.data.recv_initial_metadata = array;
    ASSERT_EQ(Start(call, {op}, 51), KEST_CALL_OK);
    kest_transport_stream_op held = TakeOp(call);
    kest_test::Fill(call, held.recv_initial_metadata, headers);
    Finish(held, true);
    ExpectEvent(51, 1);
  }

  // Lists the statuses with which this call was cancelled towards the transport, in order. The
  // pointer is only compared, so a call that has been destroyed can still be looked up.
  std::vector<kest_status_code> Cancels(kest_channel *channel, kest_call *call) {
    kest_test::FakeChannel *f = FakeOf(channel);
    // The list is shared with the fake filter and guarded by its mutex.
    std::lock_guard<std::mutex> lock(f->mu);
    std::vector<kest_status_code> out;
    for (const auto &[c, status] : f->cancels) {
      if (c == call) out.push_back(status);
    }
    return out;
  }

  kest_completion_queue *cq_ = nullptr;
  // Shortcuts to the shared channels. They are also in channels_, and it is that list which
  // destroys them.
  kest_channel *client_channel_ = nullptr;
  kest_channel *server_channel_ = nullptr;
  std::vector<kest_call *> calls_;
  std::vector<kest_channel *> channels_;
};

TEST_F(CallTest, StatusFromTrailers) {
  // trailers is what the peer sends, and published is what should be left for the application once
  // the status and message elements have been taken out.
  struct Case {
    const char *name;
    Headers trailers;
    int code;
    const char *details;
    Headers published;
  };
  // A status that is not a plain 32-bit number counts as unknown. The value 4294967296 is 2 to the
  // 32nd, which would wrap to 0 and look like success if it were cut to 32 bits.
  const std::vector<Case> cases = {
      {"status and message",
       {{"kest-status", "5"}, {"kest-message", "gone"}, {"x-t", "1"}},
       5,
       "gone",
       {{"x-t", "1"}}},
      {"static status", {{"kest-status", "0"}}, 0, "", {}},
      {"letter in the status", {{"kest-status", "5x"}}, KEST_STATUS_UNKNOWN, "", {}},
      {"status beyond 32 bits", {{"kest-status", "4294967296"}}, KEST_STATUS_UNKNOWN, "", {}},
      {"first status wins, last message wins",
       {{"kest-status", "5"}, {"kest-message", "a"}, {"kest-status", "7"}, {"kest-message", "b"}},
       5,
       "b",
       {}},
      {"no status", {{"x-only", "v"}}, KEST_STATUS_UNKNOWN, "", {{"x-only", "v"}}},
  };
  // Each twice: the second time the parse comes from the element's cache.
  for (int round = 0; round < 2; round++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh call for every case, since a call has only one final status. The cache the second
      // round relies on therefore lies outside the call.
      kest_call *call = Client();
      FinalStatus status;
      ReceiveTrailers(call, &status, c.trailers);
      EXPECT_EQ(static_cast<int>(status.code), c.code);
      EXPECT_STREQ(status.details, c.details);
      EXPECT_EQ(Published(status.trailing), c.published);
    }
  }
}

TEST_F(CallTest, APIStatusComesBeforeTheWire) {
  kest_call *call = Client();
  FinalStatus status;
  ASSERT_EQ(Start(call, {status.op()}, 1), KEST_CALL_OK);
  kest_transport_stream_op op = TakeOp(call);
  // The batch was already taken from the fake, so this cancel cannot finish it. The test does that
  // below, with trailers that disagree with the cancel.
  kest_call_cancel_with_status(call, KEST_STATUS_ABORTED, "mine", nullptr);
  kest_test::Fill(call, op.recv_trailing_metadata,
                  {{"kest-status", "3"}, {"kest-message", "theirs"}});
  Finish(op, true);
  ExpectEvent(1, 1);
  EXPECT_EQ(status.code, KEST_STATUS_ABORTED);
  EXPECT_STREQ(status.details, "mine");
  // One entry only: the cancel goes down once, with the status the application chose.
  EXPECT_EQ(Cancels(client_channel(), call), std::vector<kest_status_code>{KEST_STATUS_ABORTED});
  // A cancel after the final status changes nothing the application sees.
  kest_call_cancel(call, nullptr);
  EXPECT_EQ(status.code, KEST_STATUS_ABORTED);
}

TEST_F(CallTest, EncodingHeaders) {
  // accepted is a bit set with one bit for each algorithm and stays 0 when the peer sent no
  // accept-encoding header.
  struct Case {
    const char *name;
    Headers headers;
    uint32_t accepted;
    kest_compression_algorithm algorithm;
    const char *error;
  };
  // Identity counts even when the peer does not list it: "gzip,deflate" gives 1 + 2 + 4 = 7. In
  // "identity, gzip" the second entry starts with a blank and is dropped, which leaves 1. An
  // unknown encoding is recorded as the algorithm count, a value no real algorithm has.
  const std::vector<Case> cases = {
      {"bare comma",
       {{"kest-accept-encoding", "gzip,deflate"}},
       7,
       KEST_COMPRESS_IDENTITY,
       nullptr},
      {"blank is not trimmed",
       {{"kest-accept-encoding", "identity, gzip"}},
       1,
       KEST_COMPRESS_IDENTITY,
       "Invalid entry in accept encoding metadata: ' gzip'. Ignoring."},
      {"encoding gzip", {{"kest-encoding", "gzip"}}, 0, KEST_COMPRESS_GZIP, nullptr},
      {"unknown encoding",
       {{"kest-encoding", "snappy"}},
       0,
       KEST_COMPRESS_ALGORITHMS_COUNT,
       "Invalid compression algorithm: 'snappy'"},
  };
  for (int round = 0; round < 2; round++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      kest_call *call = Client();
      kest_metadata_array array;
      kest_metadata_array_init(&array);
      Headers headers = c.headers;
      // An ordinary header next to the encoding ones: it must reach the application while the
      // others are taken out.
      headers.push_back({"x-kept", "1"});
      ScopedLogCapture log;
      ReceiveInitial(call, &array, headers);
      EXPECT_EQ(kest_call_test_only_get_encodings_accepted_by_peer(call), c.accepted);
      EXPECT_EQ(kest_call_test_only_get_compression_algorithm(call), c.algorithm);
      // A cached accept-encoding value is not parsed, so not logged, again.
      const bool logs = c.error != nullptr && (round == 0 || c.accepted == 0);
      // The cases with accepted equal to 0 are those with kest-encoding, and the unknown one there
      // logs in both rounds. The accept-encoding error is expected in round 0 only. Cases without
      // an error look for "Invalid" and must find none.
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.error != nullptr ? c.error : "Invalid"),
                logs ? 1u : 0u);
      EXPECT_EQ(Published(array), Headers({{"x-kept", "1"}}));
      kest_metadata_array_destroy(&array);
    }
  }
}

TEST_F(CallTest, ArraysAndDetailsGrow) {
  struct Case {
    size_t elements;
    size_t capacity;
  };
  // Each count is one more than the previous capacity, so the steps are 0 to 8, 8 to 16, 16 to 32
  // and 32 to 64. With no elements nothing is allocated.
  for (const Case &c : {Case{0, 0}, Case{1, 8}, Case{9, 16}, Case{17, 32}, Case{33, 64}}) {
    SCOPED_TRACE(c.elements);
    kest_call *call = Client();
    kest_metadata_array array;
    kest_metadata_array_init(&array);
    Headers headers;
    for (size_t i = 0; i < c.elements; i++) headers.push_back({"x-" + std::to_string(i), "v"});
    ReceiveInitial(call, &array, headers);
    EXPECT_EQ(array.count, c.elements);
    EXPECT_EQ(array.capacity, c.capacity);
    EXPECT_EQ(Published(array), headers);
    kest_metadata_array_destroy(&array);
  }

  struct DetailsCase {
    const char *name;
    size_t capacity;
    Headers trailers;
    size_t want_capacity;
    const char *want;
  };
  const std::string twenty(20, 'd');
  // The capacity includes the terminator: 20 bytes need 21, which is also more than twice the old
  // 8. An absent message still needs room for an empty string, so 0 becomes 8, and a buffer that
  // is large enough keeps its 40.
  for (const DetailsCase &c : {
           DetailsCase{"none into nothing", 0, {{"kest-status", "3"}}, 8, ""},
           DetailsCase{"20 bytes into 8",
                       8,
                       {{"kest-status", "3"}, {"kest-message", twenty}},
                       21,
                       twenty.c_str()},
           DetailsCase{"fits", 40, {{"kest-status", "3"}, {"kest-message", "short"}}, 40, "short"},
       }) {
    SCOPED_TRACE(c.name);
    kest_call *call = Client();
    FinalStatus status;
    if (c.capacity > 0) {
      status.details = static_cast<char *>(zup_malloc(c.capacity));
      status.capacity = c.capacity;
    }
    ReceiveTrailers(call, &status, c.trailers);
    EXPECT_EQ(status.capacity, c.want_capacity);
    EXPECT_STREQ(status.details, c.want);
  }
}

TEST_F(CallTest, MessagesUpToTheLimit) {
  kest_arg arg;
  arg.type = KEST_ARG_INTEGER;
  arg.key = const_cast<char *>(KEST_ARG_MAX_MESSAGE_LENGTH);
  // Ten bytes is still accepted, and the eleventh is refused further down.
  arg.value.integer = 10;
  kest_channel_args args = {1, &arg};
  kest_channel *channel = Channel(&args);
  kest_call *call = Client(channel);
  kest_byte_buffer *received = nullptr;
  kest_op recv = Op(KEST_OP_RECV_MESSAGE);
  recv.data.recv_message = &received;

  // At the limit, in two pieces.
  ASSERT_EQ(Start(call, {recv}, 1), KEST_CALL_OK);
  kest_transport_stream_op op = TakeOp(call);
  // The transport part of the batch finishes before the message is there. No event may come until
  // both are done.
  Finish(op, true);
  ExpectNoEvent();
  HandMessage(call, op, {"01234", "56789"}, 0x1);
  ExpectEvent(1, 1);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(kest_byte_buffer_length(received), 10u);
  EXPECT_EQ(kest_call_test_only_get_message_flags(call), 0x1u);
  kest_byte_buffer_destroy(received);

  // The end of the stream, twice.
  for (intptr_t tag : {2, 3}) {
    // A pointer that is not null, so the check below proves that the call wrote null at the end of
    // the stream.
    received = reinterpret_cast<kest_byte_buffer *>(Tag(1));
    ASSERT_EQ(Start(call, {recv}, tag), KEST_CALL_OK);
    op = TakeOp(call);
    HandMessage(call, op, {}, 0, true);
    Finish(op, true);
    ExpectEvent(tag, 1);
    EXPECT_EQ(received, nullptr);
  }

  // One byte more cancels the call.
  ASSERT_EQ(Start(call, {recv}, 4), KEST_CALL_OK);
  op = TakeOp(call);
  // Eleven bytes, one past the limit.
  HandMessage(call, op, {"0123456789A"});
  Finish(op, true);
  // The receive still completes with success; the refusal shows as a null message and in the
  // status of the call.
  ExpectEvent(4, 1);
  EXPECT_EQ(received, nullptr);
  EXPECT_EQ(Cancels(channel, call), std::vector<kest_status_code>{KEST_STATUS_INTERNAL});

  // The cancelled stream fails the final receive at once.
  FinalStatus status;
  ASSERT_EQ(Start(call, {status.op()}, 5), KEST_CALL_OK);
  // No TakeOp or Finish in between: the batch fails in the fake because the stream is already
  // cancelled, and the status comes from the cancel.
  ExpectEvent(5, 1);
  EXPECT_EQ(status.code, KEST_STATUS_INTERNAL);
  EXPECT_STREQ(status.details, "Max message size exceeded");
}

// A stream that has nothing at first: its slices arrive later through on_complete.
struct LateStream {
  // Must stay the first member: the two functions below cast the base pointer back to LateStream.
  kest_byte_stream base;
  kest_closure *pending = nullptr;
  zup_slice *target = nullptr;
  bool destroyed = false;
};
// Returning 0 says that no slice is ready yet. The test later writes the slice to target and runs
// pending with success, or runs pending with failure. Every call replaces both fields, so only the
// latest request can be answered.
int late_next(kest_exec_ctx *, kest_byte_stream *bs, zup_slice *slice, size_t,
              kest_closure *on_complete) {
  LateStream *s = reinterpret_cast<LateStream *>(bs);
  s->pending = on_complete;
  s->target = slice;
  return 0;
}
// The stream lives on the test's stack, so there is nothing to free, only the call to record.
void late_destroy(kest_exec_ctx *, kest_byte_stream *bs) {
  reinterpret_cast<LateStream *>(bs)->destroyed = true;
}

TEST_F(CallTest, SlicesThatArriveLater) {
  kest_call *call = Client();
  kest_byte_buffer *received = nullptr;
  kest_op recv = Op(KEST_OP_RECV_MESSAGE);
  recv.data.recv_message = &received;
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "stream fails" : "slices arrive");
    ASSERT_EQ(Start(call, {recv}, 1), KEST_CALL_OK);
    kest_transport_stream_op op = TakeOp(call);
    LateStream stream;
    // The promised length is 6, so after the first three bytes the call has to ask again.
    stream.base = {6, 0, late_next, late_destroy};
    *op.recv_message = &stream.base;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    // Done by hand instead of with HandMessage, because the call must be given this particular
    // stream.
    kest_exec_ctx_enqueue(&exec_ctx, op.recv_message_ready, true, nullptr);
    kest_exec_ctx_finish(&exec_ctx);
    Finish(op, true);
    // Finishing the context above ran the ready closure, which made the call ask for a slice and
    // left its closure in the stream.
    ASSERT_NE(stream.pending, nullptr);
    // The first three bytes, then a failure or the rest.
    *stream.target = zup_slice_from_copied_string("abc");
    // The slice has to be written before the closure runs. Running it makes the call store "abc"
    // and ask for more, which sets pending and target anew for the next step.
    kest_exec_ctx_enqueue(&exec_ctx, stream.pending, true, nullptr);
    kest_exec_ctx_finish(&exec_ctx);
    ExpectNoEvent();
    if (!fail) *stream.target = zup_slice_from_copied_string("def");
    // In the failing round no slice is written. The three bytes received earlier are dropped, and
    // the application gets null instead of a partial message.
    kest_exec_ctx_enqueue(&exec_ctx, stream.pending, !fail, nullptr);
    kest_exec_ctx_finish(&exec_ctx);
    ExpectEvent(1, 1);
    // The call must destroy the stream whether the message was completed or not.
    EXPECT_TRUE(stream.destroyed);
    if (fail) {
      EXPECT_EQ(received, nullptr);
      continue;
    }
    ASSERT_NE(received, nullptr);
    kest_byte_buffer_reader reader;
    kest_byte_buffer_reader_init(&reader, received);
    zup_slice all = kest_byte_buffer_reader_readall(&reader);
    EXPECT_EQ(kest_test::SliceText(all), "abcdef");
    zup_slice_unref(all);
    kest_byte_buffer_reader_destroy(&reader);
    kest_byte_buffer_destroy(received);
  }
}

TEST_F(CallTest, CompressedMessages) {
  const std::string plain = kest_test::WordText(3000, 1);
  const std::string gzipped = kest_test::ZlibCompress(KEST_COMPRESS_GZIP, plain);
  const std::string deflated = kest_test::ZlibCompress(KEST_COMPRESS_DEFLATE, plain);
  std::string corrupt = gzipped;
  // Flips one bit in the middle, so the length stays the same and only decompression can notice.
  corrupt[corrupt.size() / 2] ^= 0x10;
  // The plain form passes this limit, the compressed one does not.
  kest_arg limit{};
  limit.type = KEST_ARG_INTEGER;
  limit.key = const_cast<char *>(KEST_ARG_MAX_MESSAGE_LENGTH);
  limit.value.integer = static_cast<int>(plain.size()) - 1;
  const kest_channel_args limited_args = {1, &limit};
  kest_channel *limited = Channel(&limited_args);
  // The same argument is changed after the first channel was made. That channel keeps the lower
  // limit, since the value was read at creation.
  limit.value.integer = static_cast<int>(plain.size());
  const kest_channel_args exact_args = {1, &limit};
  kest_channel *exact = Channel(&exact_args);
  struct Case {
    const char *name;
    kest_channel *channel;
    Headers initial;
    std::vector<std::string> pieces;
    const char *details;  // NULL: delivered as plain bytes
  };
  // The pieces of the second case are bytes 0 to 6, 7 to 106 and the rest, so the cuts do not
  // follow any structure of the data. The two limit cases differ by one byte in the limit, which
  // shows that the length after decompression is what counts.
  const std::vector<Case> cases = {
      {"gzip", nullptr, {{"kest-encoding", "gzip"}}, {gzipped}, nullptr},
      {"deflate in pieces",
       nullptr,
       {{"kest-encoding", "deflate"}},
       {deflated.substr(0, 7), deflated.substr(7, 100), deflated.substr(107)},
       nullptr},
      {"plain form exactly at the limit", exact, {{"kest-encoding", "gzip"}}, {gzipped}, nullptr},
      {"under identity", nullptr, {}, {gzipped}, "Unexpected compressed message"},
      {"under an unknown encoding",
       nullptr,
       {{"kest-encoding", "snappy"}},
       {gzipped},
       "Unexpected compressed message"},
      {"corrupt", nullptr, {{"kest-encoding", "gzip"}}, {corrupt}, "Failed to decompress message"},
      {"truncated",
       nullptr,
       {{"kest-encoding", "gzip"}},
       {gzipped.substr(0, gzipped.size() - 5)},
       "Failed to decompress message"},
      {"the wrong algorithm",
       nullptr,
       {{"kest-encoding", "deflate"}},
       {gzipped},
       "Failed to decompress message"},
      {"plain form past the limit",
       limited,
       {{"kest-encoding", "gzip"}},
       {gzipped},
       "Max message size exceeded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_channel *channel = c.channel != nullptr ? c.channel : client_channel();
    kest_call *call = Client(channel);
    kest_metadata_array initial;
    kest_metadata_array_init(&initial);
    // Keeps the errors that the failing cases are expected to log out of the test output.
    ScopedLogCapture quiet;
    ReceiveInitial(call, &initial, c.initial);
    kest_metadata_array_destroy(&initial);
    kest_byte_buffer *received = nullptr;
    kest_op recv = Op(KEST_OP_RECV_MESSAGE);
    recv.data.recv_message = &received;
    ASSERT_EQ(Start(call, {recv}, 1), KEST_CALL_OK);
    kest_transport_stream_op op = TakeOp(call);
    // The flag says that the message is compressed, and the encoding header received before says
    // how. Without a matching header the message is refused.
    HandMessage(call, op, c.pieces, KEST_WRITE_INTERNAL_COMPRESS);
    Finish(op, true);
    ExpectEvent(1, 1);
    // The flag stays as it arrived, even when the message has been handed over in plain form.
    EXPECT_EQ(kest_call_test_only_get_message_flags(call), KEST_WRITE_INTERNAL_COMPRESS);
    FinalStatus status;
    // Started before the outcome is looked at. A good message leaves it held until the test
    // finishes it, and a refused one has it failed by the cancel.
    ASSERT_EQ(Start(call, {status.op()}, 2), KEST_CALL_OK);
    if (c.details == nullptr) {
      ASSERT_NE(received, nullptr);
      // Handed over plain: no reader needed to see the message's own length.
      EXPECT_EQ(received->data.raw.compression, KEST_COMPRESS_IDENTITY);
      EXPECT_EQ(kest_byte_buffer_length(received), plain.size());
      kest_byte_buffer_reader reader;
      kest_byte_buffer_reader_init(&reader, received);
      zup_slice all = kest_byte_buffer_reader_readall(&reader);
      EXPECT_TRUE(kest_test::SliceText(all) == plain);
      zup_slice_unref(all);
      kest_byte_buffer_reader_destroy(&reader);
      kest_byte_buffer_destroy(received);
      EXPECT_TRUE(Cancels(channel, call).empty());
      Finish(TakeOp(call), true);
      ExpectEvent(2, 1);
      // Finished without any trailers, so there is no status to report.
      EXPECT_EQ(status.code, KEST_STATUS_UNKNOWN);
    } else {
      EXPECT_EQ(received, nullptr);
      EXPECT_EQ(Cancels(channel, call), std::vector<kest_status_code>{KEST_STATUS_INTERNAL});
      ExpectEvent(2, 1);  // the cancel failed the held op
      EXPECT_EQ(status.code, KEST_STATUS_INTERNAL);
      EXPECT_STREQ(status.details, c.details);
    }
  }
}

TEST_F(CallTest, CompressedMessageInTheBatchThatReceivesItsEncoding) {
  // The message is ready before the batch completes and its headers are processed.
  const std::string plain = kest_test::WordText(2000, 2);
  kest_call *call = Client();
  kest_metadata_array initial;
  kest_metadata_array_init(&initial);
  kest_byte_buffer *received = nullptr;
  kest_op recv_initial = Op(KEST_OP_RECV_INITIAL_METADATA);
  recv_initial.data.recv_initial_metadata = &initial;
  kest_op recv = Op(KEST_OP_RECV_MESSAGE);
  recv.data.recv_message = &received;
  ASSERT_EQ(Start(call, {recv_initial, recv}, 1), KEST_CALL_OK);
  kest_transport_stream_op op = TakeOp(call);
  // Headers and message are both handed over before Finish. The encoding is known only once the
  // headers are processed, so the call has to keep the compressed message until then.
  kest_test::Fill(call, op.recv_initial_metadata, {{"kest-encoding", "deflate"}, {"x-a", "1"}});
  HandMessage(call, op, {kest_test::ZlibCompress(KEST_COMPRESS_DEFLATE, plain)},
              KEST_WRITE_INTERNAL_COMPRESS);
  ExpectNoEvent();
  Finish(op, true);
  ExpectEvent(1, 1);
  ASSERT_NE(received, nullptr);
  // Looks at the slices directly, without a reader that might decompress them, so the stored bytes
  // themselves must be plain.
  EXPECT_TRUE(kest_test::SliceBufferText(&received->data.raw.slice_buffer) == plain);
  EXPECT_EQ(Published(initial), (Headers{{"x-a", "1"}}));
  EXPECT_EQ(kest_call_test_only_get_compression_algorithm(call), KEST_COMPRESS_DEFLATE);
  kest_byte_buffer_destroy(received);
  kest_metadata_array_destroy(&initial);
}

TEST_F(CallTest, ServerCallBatches) {
  kest_call *call = Server();
  FinalStatus client_status;
  // Receiving a status and closing the sending side belong to clients, so a server call refuses
  // them.
  EXPECT_EQ(Start(call, {client_status.op()}, 1), KEST_CALL_ERROR_NOT_ON_SERVER);
  EXPECT_EQ(Start(call, {Op(KEST_OP_SEND_CLOSE_FROM_CLIENT)}, 1), KEST_CALL_ERROR_NOT_ON_SERVER);

  // Refused for its trailing metadata: the status is not recorded.
  kest_metadata bad;
  memset(&bad, 0, sizeof(bad));
  // The capital letters make the key invalid, which refuses the whole batch.
  bad.key = "Bad-Key";
  bad.value = "v";
  bad.value_length = 1;
  kest_op send_status = Op(KEST_OP_SEND_STATUS_FROM_SERVER);
  send_status.data.send_status_from_server.status = KEST_STATUS_NOT_FOUND;
  send_status.data.send_status_from_server.status_details = "no such thing";
  send_status.data.send_status_from_server.trailing_metadata_count = 1;
  send_status.data.send_status_from_server.trailing_metadata = &bad;
  {
    ScopedLogCapture quiet;
    EXPECT_EQ(Start(call, {send_status}, 1), KEST_CALL_ERROR_INVALID_METADATA);
  }
  ExpectNoEvent();

  // Starts at a value the call never writes, so a 0 afterwards is known to come from the call.
  int cancelled = -1;
  kest_op close = Op(KEST_OP_RECV_CLOSE_ON_SERVER);
  close.data.recv_close_on_server.cancelled = &cancelled;
  // A second server call is needed because the first one uses up its final receive below.
  kest_call *other = Server();
  ASSERT_EQ(Start(call, {close}, 2), KEST_CALL_OK);
  // Reported as failed by the transport, yet the event is a success, since a final receive ignores
  // that.
  Finish(TakeOp(call), false);
  ExpectEvent(2, 1);
  EXPECT_EQ(cancelled, 0) << "the refused status must not count";

  // An accepted status goes out first in the trailers, and marks the call cancelled.
  kest_metadata good = bad;
  good.key = "x-trailer";
  send_status.data.send_status_from_server.trailing_metadata = &good;
  ASSERT_EQ(Start(other, {send_status}, 3), KEST_CALL_OK);
  kest_transport_stream_op sent = TakeOp(other);
  // Status 5 is the not-found code set above. The call's own elements come before the
  // application's trailer.
  EXPECT_EQ(HeadersOf(sent.send_trailing_metadata),
            Headers({{"kest-status", "5"}, {"kest-message", "no such thing"}, {"x-trailer", "v"}}));
  Finish(sent, true);
  ExpectEvent(3, 1);
  ASSERT_EQ(Start(other, {close}, 4), KEST_CALL_OK);
  Finish(TakeOp(other), true);
  ExpectEvent(4, 1);
  EXPECT_EQ(cancelled, 1);
}

#if SIZE_MAX > UINT32_MAX  // a 32-bit size_t cannot count past 4 GiB
TEST_F(CallTest, MessageBeyond32BitsIsRefusedWithoutAllocating) {
  // One large slice over a static byte, added three times: 6 GiB that nobody reads.
  zup_slice big = zup_slice_from_static_string("x");
  // The size_t operand matters: 2 shifted by 30 does not fit an int. Three slices make 6442450944
  // bytes, more than 4294967295, and a length cut to 32 bits would come out as a harmless-looking
  // 2 GiB.
  big.data.refcounted.length = size_t{2} << 30;
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(nullptr, 0);
  for (int i = 0; i < 3; i++) zup_slice_buffer_add(&bb->data.raw.slice_buffer, big);
  kest_call *call = Client();
  kest_op send = Op(KEST_OP_SEND_MESSAGE);
  send.data.send_message = bb;
  // Starts only after the call and the buffer exist, so it sees nothing but the refused batch.
  kest_test::ScopedAllocCounter allocations;
  EXPECT_EQ(Start(call, {send}, 1), KEST_CALL_ERROR_INVALID_MESSAGE);
  EXPECT_EQ(allocations.mallocs(), 0u);
  ExpectNoEvent();
  kest_byte_buffer_destroy(bb);
}
#endif

TEST_F(CallTest, ChildrenOfAServerCall) {
  // The parent's 60 seconds lie between the 120 and the 30 that the two children below ask for.
  const zup_timespec parent_deadline = MillisFromNow(60000);
  kest_call *parent = Server(parent_deadline);
  const uint32_t stats = KEST_PROPAGATE_STALVO_STATS_CONTEXT;

  // The earlier deadline wins.
  auto sent_deadline = [this](kest_call *call) {
    // Sends initial metadata only to read the deadline that goes down with it, converted so that
    // it can be compared with monotonic times.
    EXPECT_EQ(Start(call, {Op(KEST_OP_SEND_INITIAL_METADATA)}, 9), KEST_CALL_OK);
    kest_transport_stream_op op = TakeOp(call);
    const zup_timespec d =
        zup_convert_clock_type(op.send_initial_metadata->deadline, ZUP_CLOCK_MONOTONIC);
    Finish(op, true);
    ExpectEvent(9, 1);
    return d;
  };
  const zup_timespec slack = zup_time_from_millis(50, ZUP_TIMESPAN);
  // Asks for 120 seconds but gets the parent's 60.
  kest_call *later =
      Client(nullptr, nullptr, MillisFromNow(120000), parent, stats | KEST_PROPAGATE_DEADLINE);
  EXPECT_TRUE(zup_time_similar(sent_deadline(later), parent_deadline, slack));
  // Given on the realtime clock, so the comparison of the two deadlines must convert one of them
  // first. The slack of 50 ms absorbs the difference between two conversions.
  const zup_timespec own = MillisFromNow(30000, ZUP_CLOCK_REALTIME);
  kest_call *earlier = Client(nullptr, nullptr, own, parent, stats | KEST_PROPAGATE_DEADLINE);
  EXPECT_TRUE(zup_time_similar(sent_deadline(earlier),
                               zup_convert_clock_type(own, ZUP_CLOCK_MONOTONIC), slack));

  // Inherited cancellation, with the middle child of three destroyed first.
  const uint32_t cancel = stats | KEST_PROPAGATE_CANCELLATION;
  kest_call *first = Client(nullptr, nullptr, zup_inf_future(ZUP_CLOCK_MONOTONIC), parent, cancel);
  kest_call *middle = Client(nullptr, nullptr, zup_inf_future(ZUP_CLOCK_MONOTONIC), parent, cancel);
  kest_call *last = Client(nullptr, nullptr, zup_inf_future(ZUP_CLOCK_MONOTONIC), parent, cancel);
  // Destroying an unfinished call cancels it. Its neighbours must stay linked to the parent, or
  // one of them would miss the cancel below.
  Destroy(middle);
  EXPECT_EQ(Cancels(client_channel(), middle),
            std::vector<kest_status_code>{KEST_STATUS_CANCELLED});
  int cancelled = -1;
  kest_op close = Op(KEST_OP_RECV_CLOSE_ON_SERVER);
  close.data.recv_close_on_server.cancelled = &cancelled;
  ASSERT_EQ(Start(parent, {close}, 1), KEST_CALL_OK);
  EXPECT_TRUE(Cancels(client_channel(), first).empty()) << "not before the final receive";
  // Completing the parent's final receive is what passes the cancellation on to the children.
  Finish(TakeOp(parent), true);
  ExpectEvent(1, 1);
  for (kest_call *child : {first, last}) {
    EXPECT_EQ(Cancels(client_channel(), child),
              std::vector<kest_status_code>{KEST_STATUS_CANCELLED});
    FinalStatus status;
    ASSERT_EQ(Start(child, {status.op()}, 2), KEST_CALL_OK);
    // The children's streams are already cancelled, so their final receive completes without
    // Finish.
    ExpectEvent(2, 1);
    EXPECT_EQ(status.code, KEST_STATUS_CANCELLED);
    EXPECT_STREQ(status.details, "Cancelled");
  }
  // These two took only the stats context and the deadline, so the parent's end must not reach
  // them.
  for (kest_call *child : {later, earlier}) EXPECT_TRUE(Cancels(client_channel(), child).empty());
}

using CallDeathTest = CallTest;

TEST_F(CallDeathTest, ChildrenMustTakeTheStatsContext) {
  kest_call *parent = Server();
  // The statement runs in a child process, so the fixture's lists here stay as they were and
  // TearDown has nothing extra to destroy.
  EXPECT_DEATH(Client(nullptr, nullptr, zup_inf_future(ZUP_CLOCK_MONOTONIC), parent,
                      KEST_PROPAGATE_DEADLINE),
               kest_test::AssertionRegex("propagation_mask & KEST_PROPAGATE_STALVO_STATS_CONTEXT"));
  EXPECT_DEATH(kest_channel_create_call(Channel(nullptr, 0), nullptr, 0, cq_, "/m", nullptr,
                                        zup_inf_future(ZUP_CLOCK_MONOTONIC), nullptr),
               kest_test::AssertionRegex("channel->is_client"));
}

TEST_F(CallTest, DeadlineCancelsAHeldCallOnce) {
  // Taken before the deadline is computed, so the time measured below covers the full 200 ms. The
  // check allows 5 ms for clock differences.
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_call *call = Client(nullptr, nullptr, MillisFromNow(200));
  FinalStatus status;
  // The batch is never taken from the fake or finished, so only the deadline can end it.
  ASSERT_EQ(Start(call, {status.op()}, 1), KEST_CALL_OK);
  kest_event ev = kest_completion_queue_next(cq_, MillisFromNow(2000), nullptr);
  const long waited = zup_time_to_millis(zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start));
  EXPECT_EQ(ev.type, KEST_OP_COMPLETE);
  EXPECT_EQ(ev.success, 1);
  EXPECT_GE(waited, 195);
  EXPECT_LT(waited, 2000);
  EXPECT_EQ(status.code, KEST_STATUS_DEADLINE_EXCEEDED);
  EXPECT_STREQ(status.details, "Deadline Exceeded");
  EXPECT_EQ(Cancels(client_channel(), call),
            std::vector<kest_status_code>{KEST_STATUS_DEADLINE_EXCEEDED});
}

TEST_F(CallTest, DestroyBeforeTheDeadlineCancelsOnce) {
  kest_call *call = Client(nullptr, nullptr, MillisFromNow(100));
  // The trace is on only around the destroy, so the line counted below can come from nowhere else.
  kest_tracer_set_enabled("api", 1);
  ScopedLogCapture log;
  Destroy(call);
  kest_tracer_set_enabled("api", 0);
  // Past the deadline: the alarm was cancelled, so nothing more goes down.
  EXPECT_EQ(kest_completion_queue_next(cq_, MillisFromNow(300), nullptr).type, KEST_QUEUE_TIMEOUT);
  EXPECT_EQ(Cancels(client_channel(), call), std::vector<kest_status_code>{KEST_STATUS_CANCELLED});
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO, "status=1, description=Cancelled"), 1u);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, ""), 0u);
}

TEST_F(CallTest, ChannelArguments) {
  // The cast only satisfies the type of the field; the string itself is not written to.
  auto integer = [](const char *key, int value) {
    kest_arg a;
    a.type = KEST_ARG_INTEGER;
    a.key = const_cast<char *>(key);
    a.value.integer = value;
    return a;
  };
  auto string = [](const char *key, const char *value) {
    kest_arg a;
    a.type = KEST_ARG_STRING;
    a.key = const_cast<char *>(key);
    a.value.string = const_cast<char *>(value);
    return a;
  };
  // A null authority means that the target's own is expected, and a null error means that nothing
  // may be logged.
  struct Case {
    const char *name;
    std::vector<kest_arg> args;
    uint32_t max_length;
    const char *authority;
    const char *error;
  };
  // An argument of the wrong type or range is logged and the default stays. The default authority
  // beats the name override in either order, but the override is logged as ignored only when it
  // comes second.
  const std::vector<Case> cases = {
      {"later length wins",
       {integer(KEST_ARG_MAX_MESSAGE_LENGTH, 10), integer(KEST_ARG_MAX_MESSAGE_LENGTH, 20)},
       20,
       nullptr,
       nullptr},
      {"negative length",
       {integer(KEST_ARG_MAX_MESSAGE_LENGTH, -1)},
       KEST_DEFAULT_MAX_MESSAGE_LENGTH,
       nullptr,
       "kest.max_message_length ignored: it must be >= 0"},
      {"length as a string",
       {string(KEST_ARG_MAX_MESSAGE_LENGTH, "10")},
       KEST_DEFAULT_MAX_MESSAGE_LENGTH,
       nullptr,
       "kest.max_message_length ignored: it must be an integer"},
      {"override after the authority",
       {string(KEST_ARG_DEFAULT_AUTHORITY, "auth.test"),
        string(KEST_SSL_TARGET_NAME_OVERRIDE_ARG, "override.test")},
       KEST_DEFAULT_MAX_MESSAGE_LENGTH,
       "auth.test",
       "kest.ssl_target_name_override ignored: default host already set some other way"},
      {"authority after the override",
       {string(KEST_SSL_TARGET_NAME_OVERRIDE_ARG, "override.test"),
        string(KEST_ARG_DEFAULT_AUTHORITY, "auth.test")},
       KEST_DEFAULT_MAX_MESSAGE_LENGTH,
       "auth.test",
       nullptr},
      {"authority as an integer",
       {integer(KEST_ARG_DEFAULT_AUTHORITY, 1)},
       KEST_DEFAULT_MAX_MESSAGE_LENGTH,
       nullptr,
       "kest.default_authority ignored: it must be a string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_channel_args args = {c.args.size(), const_cast<kest_arg *>(c.args.data())};
    // Must exist before the channel, because the arguments are read and logged while it is
    // created.
    ScopedLogCapture log;
    kest_channel *channel = Channel(&args);
    EXPECT_EQ(kest_channel_get_max_message_length(channel), c.max_length);
    kest_mdelem *authority = kest_channel_get_default_authority(channel);
    // Without an argument that sets it, the authority is the target's own (the dns
    // resolver's default for "fake-target").
    ASSERT_NE(authority, nullptr);
    EXPECT_STREQ(kest_mdstr_as_c_string(authority->value),
                 c.authority != nullptr ? c.authority : "fake-target");
    if (c.error != nullptr) {
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.error), 1u);
    }
    // Each expected error contains "ignored", so this also catches a second complaint that the
    // check above would not see.
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "ignored"), c.error != nullptr ? 1u : 0u);
  }
}

TEST_F(CallTest, PathAndAuthorityOfCalls) {
  kest_arg arg;
  arg.type = KEST_ARG_STRING;
  arg.key = const_cast<char *>(KEST_ARG_DEFAULT_AUTHORITY);
  arg.value.string = const_cast<char *>("default.test");
  kest_channel_args args = {1, &arg};
  kest_channel *channel = Channel(&args);
  kest_registered_call *handle =
      kest_channel_register_call(channel, "/svc/Registered", "handle.test", nullptr);
  kest_registered_call *no_host =
      kest_channel_register_call(channel, "/svc/NoHost", nullptr, nullptr);

  // Returns the headers a call sends along with the address of the first element, the path, which
  // shows whether two calls share it.
  auto sent = [this](kest_call *call) {
    EXPECT_EQ(Start(call, {Op(KEST_OP_SEND_INITIAL_METADATA)}, 1), KEST_CALL_OK);
    kest_transport_stream_op op = TakeOp(call);
    Headers headers = HeadersOf(op.send_initial_metadata);
    kest_mdelem *first = op.send_initial_metadata->list.head->md;
    Finish(op, true);
    ExpectEvent(1, 1);
    return std::make_pair(headers, first);
  };
  auto registered = [&](kest_registered_call *h) {
    kest_call *call = kest_channel_create_registered_call(
        channel, nullptr, 0, cq_, h, zup_inf_future(ZUP_CLOCK_MONOTONIC), nullptr);
    // Created without the Client helper, so it is recorded by hand. The call then lives until
    // TearDown and keeps its path element alive while the addresses are compared.
    calls_.push_back(call);
    return call;
  };
  // The authority comes from the host given for the call or the handle. Only when that is null
  // does the channel's default apply.
  EXPECT_EQ(sent(Client(channel, "host.test")).first,
            Headers({{":path", "/svc/Method"}, {":authority", "host.test"}}));
  EXPECT_EQ(sent(Client(channel)).first,
            Headers({{":path", "/svc/Method"}, {":authority", "default.test"}}));
  auto [headers1, path1] = sent(registered(handle));
  auto [headers2, path2] = sent(registered(handle));
  EXPECT_EQ(headers1, Headers({{":path", "/svc/Registered"}, {":authority", "handle.test"}}));
  EXPECT_EQ(headers2, headers1);
  EXPECT_EQ(path1, path2) << "both calls send the handle's element";
  EXPECT_EQ(sent(registered(no_host)).first,
            Headers({{":path", "/svc/NoHost"}, {":authority", "default.test"}}));
}

// A pointer argument without a copy function, counted as it is destroyed.
int g_pointer_destroys = 0;
void count_pointer_destroy(void *) { g_pointer_destroys++; }

TEST_F(CallTest, SharedPointerArgumentOutlivesTheCallersList) {
  g_pointer_destroys = 0;
  static int object;
  kest_arg arg;
  arg.type = KEST_ARG_POINTER;
  arg.key = const_cast<char *>("kest.test.shared");
  // The middle entry, the copy function, is null, so copies of the list have to share one holder
  // of the pointer.
  arg.value.pointer = {&object, nullptr, count_pointer_destroy};
  kest_channel_args *callers = kest_channel_args_copy_and_add(nullptr, &arg, 1);
  kest_channel *channel = Channel(callers);
  // After this only the channel's own list refers to the pointer.
  kest_channel_args_destroy(callers);
  EXPECT_EQ(g_pointer_destroys, 0) << "the channel's filter still holds it";
  // Destroyed here to observe the count, so it must be off the fixture's list.
  std::erase(channels_, channel);
  kest_channel_destroy(channel);
  // One destroy although two lists held the pointer: the holder is released with its last user.
  EXPECT_EQ(g_pointer_destroys, 1);
}

TEST(OpStringTest, EveryOpType) {
  // How %p prints is up to the platform, so the expected text is made with the same format instead
  // of being spelled out.
  auto ptr = [](const void *p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return std::string(text);
  };
  // Just an address to print. The variables below likewise stay uninitialized, since only their
  // addresses go into the text.
  kest_byte_buffer *bb = reinterpret_cast<kest_byte_buffer *>(Tag(0x10));
  kest_metadata_array array;
  kest_status_code code;
  char *details;
  size_t capacity;
  int cancelled;
  kest_byte_buffer *received;
  kest_metadata trailing = kest_public_test::Md("x-t", "v");

  kest_op send_message = Op(KEST_OP_SEND_MESSAGE);
  send_message.data.send_message = bb;
  kest_op status = Op(KEST_OP_SEND_STATUS_FROM_SERVER);
  status.data.send_status_from_server.status = KEST_STATUS_NOT_FOUND;
  kest_op status_with_details = status;
  status_with_details.data.send_status_from_server.status_details = "why";
  status_with_details.data.send_status_from_server.trailing_metadata_count = 1;
  status_with_details.data.send_status_from_server.trailing_metadata = &trailing;
  kest_op recv_initial = Op(KEST_OP_RECV_INITIAL_METADATA);
  recv_initial.data.recv_initial_metadata = &array;
  kest_op recv_message = Op(KEST_OP_RECV_MESSAGE);
  recv_message.data.recv_message = &received;
  kest_op recv_status = Op(KEST_OP_RECV_STATUS_ON_CLIENT);
  recv_status.data.recv_status_on_client = {&array, &code, &details, &capacity};
  kest_op close = Op(KEST_OP_RECV_CLOSE_ON_SERVER);
  close.data.recv_close_on_server.cancelled = &cancelled;

  // With an empty want_suffix the whole text must equal want_prefix. Otherwise only the two ends
  // are checked, which leaves the middle of the printed metadata value open.
  struct Case {
    kest_op op;
    std::string want_prefix;
    std::string want_suffix;
  };
  const std::vector<Case> cases = {
      {Op(KEST_OP_SEND_INITIAL_METADATA), "SEND_INITIAL_METADATA", ""},
      {send_message, "SEND_MESSAGE ptr=" + ptr(bb), ""},
      {Op(KEST_OP_SEND_CLOSE_FROM_CLIENT), "SEND_CLOSE_FROM_CLIENT", ""},
      {status, "SEND_STATUS_FROM_SERVER status=5 details=(null)", ""},
      {status_with_details, "SEND_STATUS_FROM_SERVER status=5 details=why\nkey=x-t value=", "'v'"},
      {recv_initial, "RECV_INITIAL_METADATA ptr=" + ptr(&array), ""},
      {recv_message, "RECV_MESSAGE ptr=" + ptr(&received), ""},
      {recv_status,
       "RECV_STATUS_ON_CLIENT metadata=" + ptr(&array) + " status=" + ptr(&code) +
           " details=" + ptr(&details),
       ""},
      {close, "RECV_CLOSE_ON_SERVER cancelled=" + ptr(&cancelled), ""},
      {Op(static_cast<kest_op_type>(8)), "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want_prefix);
    // The string belongs to the caller, so it is copied and freed before any check.
    char *text = kest_op_string(&c.op);
    const std::string got = text;
    zup_free(text);
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
    if (c.want_suffix.empty()) {
      EXPECT_EQ(got, c.want_prefix);
    } else {
      EXPECT_EQ(got.substr(got.size() - c.want_suffix.size()), c.want_suffix) << got;
    }
  }
}

TEST_F(CallTest, PingAndPeer) {
  kest_channel *channel = client_channel();
  // A ping reports through the completion queue like a batch, but needs no call.
  kest_channel_ping(channel, cq_, Tag(3), nullptr);
  ExpectEvent(3, 1);
  kest_call *call = Client();
  // The peer name is a string the caller has to free.
  char *peer = kest_call_get_peer(call);
  EXPECT_STREQ(peer, "fake-target");
  zup_free(peer);
}

}  // namespace
