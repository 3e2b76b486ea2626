/*
 * Runs the compress filter on a two-element channel stack, with a capture element beneath it that
 * records what comes down. CompressStack builds the channel, puts a fresh call on it on demand and
 * starts ops at the top; the capture element writes into the stack's Captured through g_cap, so
 * one stack is in use at a time. Op finishes its exec_ctx before it returns, so the record and
 * completions that are ready can be read straight after a send. Headers are checked in the
 * sender's own batch, which the filter edits in place, and message bytes are decompressed and
 * compared with the original.
 */
#include "src/core/channel/compress_filter.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "src/core/channel/channel_args.h"
#include "src/core/channel/channel_stack.h"
#include "src/core/compression/message_compress.h"
#include "src/core/transport/byte_stream.h"
#include "test/core/util/compression_util.h"
#include "test/core/util/hpack_util.h"
#include "test/core/util/log_capture.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using kest_test::ScopedLogCapture;
using kest_test::SliceBuffer;

// Walks the linked list from its head, so order and repeated keys survive into the vector. The
// strings are copied, which lets the result outlive the batch.
Headers headers_of(const kest_metadata_batch *batch) {
  Headers out;
  for (kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    out.emplace_back(kest_mdstr_as_c_string(l->md->key), kest_mdstr_as_c_string(l->md->value));
  }
  return out;
}

// What reached the element under the filter.
struct Captured {
  // Counts ops of all kinds, those carrying metadata or a cancel included. It runs on across
  // NewCall, because nothing resets it.
  int ops = 0;
  kest_byte_stream *stream = nullptr;  // the stream of the last send_message
  std::string bytes;                   // read from it at once
  uint32_t flags = 0;
  uint32_t length = 0;
};
// The capture filter has no call or channel data of its own, so it finds its record here.
// CompressStack sets the pointer before its first call and clears it on destruction.
Captured *g_cap = nullptr;

void capture_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *, kest_transport_stream_op *op) {
  g_cap->ops++;
  if (op->send_message != nullptr) {
    kest_byte_stream *s = op->send_message;
    g_cap->stream = s;
    g_cap->flags = s->flags;
    g_cap->length = s->length;
    // Cleared for each message, so bytes holds the last message alone while ops goes on counting.
    g_cap->bytes.clear();
    // The loop below makes at most length + 1 reads, so empty slices cannot keep it running; an
    // announced length of 0 reads nothing.
    zup_slice slice;
    // A stream made by the filter answers at once; bounded by the length it announced.
    for (uint32_t i = 0; g_cap->bytes.size() < s->length && i <= s->length; i++) {
      // With no closure to call back, the slice has to be ready now: a return of 1 says so, while
      // 0 would promise an answer that nobody could receive.
      EXPECT_EQ(kest_byte_stream_next(exec_ctx, s, &slice, SIZE_MAX, nullptr), 1);
      g_cap->bytes += kest_test::SliceText(slice);
      zup_slice_unref(slice);
    }
  }
  // Queued on exec_ctx rather than called, so the sender's closure runs after this function has
  // recorded everything. SendInitial passes no closure, hence the null test.
  if (op->on_complete != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_complete, true, nullptr);
}
void capture_init_call(kest_exec_ctx *, kest_call_element *, const kest_call_element_args *) {}
void capture_destroy_call(kest_exec_ctx *, kest_call_element *) {}
void capture_init_channel(kest_exec_ctx *, kest_channel_element *, kest_channel_element_args *) {}
void capture_destroy_channel(kest_exec_ctx *, kest_channel_element *) {}

// The entries are positional. The two zeros are the sizes of the call data and the channel data,
// which is why the functions above touch neither.
const kest_channel_filter kCaptureFilter = {
    capture_stream_op,
    kest_channel_next_op,
    0,
    capture_init_call,
    kest_call_stack_ignore_set_pollset,
    capture_destroy_call,
    0,
    capture_init_channel,
    capture_destroy_channel,
    kest_call_next_get_peer,
    "capture",
};

// Given as the destroy callback of both the channel and the call stack. Their blocks are freed by
// CompressStack itself.
void noop_destroy(kest_exec_ctx *, void *, bool) {}

// Writes 1 or 0 over the -1 that SendStream stored, so a completion that has not run stays
// distinct from one that failed.
void note_done(kest_exec_ctx *, void *arg, bool success) {
  *static_cast<int *>(arg) = success ? 1 : 0;
}

// Channel arguments by value: the algorithm and the state, each left out when absent.
struct ChannelConfig {
  // A separate flag is needed because no integer can stand for "absent": 0 and -1 are both values
  // that the cases pass or expect to see reported.
  bool has_algorithm = false;
  int algorithm = 0;
  bool has_state = false;
  // One bit per algorithm number: 7 is bits 0, 1 and 2, for identity, deflate and gzip. It reaches
  // the channel only when has_state is set.
  int state = 7;
};

ChannelConfig with_algorithm(int algorithm) { return {true, algorithm, false, 7}; }
ChannelConfig with_state(int state) { return {false, 0, true, state}; }
ChannelConfig with_both(int algorithm, int state) { return {true, algorithm, true, state}; }

// The compress filter over the capture filter, with calls made on demand.
class CompressStack {
 public:
  // The argument list lives in this constructor alone, so the channel can look at it during init
  // but not later. g_cap is set before NewCall so that the record is in place before a call
  // exists.
  explicit CompressStack(const ChannelConfig &config = {}) {
    std::vector<kest_arg> args;
    kest_arg a{};
    a.type = KEST_ARG_INTEGER;
    if (config.has_algorithm) {
      a.key = const_cast<char *>(KEST_COMPRESSION_ALGORITHM_ARG);
      a.value.integer = config.algorithm;
      args.push_back(a);
    }
    if (config.has_state) {
      a.key = const_cast<char *>(KEST_COMPRESSION_ALGORITHM_STATE_ARG);
      a.value.integer = config.state;
      args.push_back(a);
    }
    // The data pointer is taken after the last push_back, since growth could move the elements.
    const kest_channel_args channel_args = {args.size(), args.data()};
    const kest_channel_filter *filters[] = {&kest_compress_filter, &kCaptureFilter};
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    // The block is sized for these two filters and belongs to this object, which frees it in the
    // destructor.
    channel_ = static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(filters, 2)));
    kest_channel_stack_init(&exec_ctx, 1, noop_destroy, nullptr, filters, 2, &channel_args, "test",
                            channel_);
    kest_exec_ctx_finish(&exec_ctx);
    g_cap = &cap_;
    NewCall();
  }
  // The call goes before the channel it was made on, and the exec_ctx is finished before the
  // channel's block is freed, so that queued work still finds the channel's memory.
  ~CompressStack() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    DestroyCall(&exec_ctx);
    kest_channel_stack_destroy(&exec_ctx, channel_);
    kest_exec_ctx_finish(&exec_ctx);
    zup_free(channel_);
    g_cap = nullptr;
  }

  // Replaces the call with a fresh one.
  void NewCall() {
    // The channel stays, so work done once per channel, such as checking the default algorithm, is
    // not repeated. On the first use, from the constructor, there is no old call and DestroyCall
    // does nothing.
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    DestroyCall(&exec_ctx);
    call_ = static_cast<kest_call_stack *>(zup_malloc(channel_->call_stack_size));
    kest_call_stack_init(&exec_ctx, channel_, 1, noop_destroy, nullptr, nullptr, nullptr, call_);
    kest_exec_ctx_finish(&exec_ctx);
  }

  // Enters at element 0, the compress filter, which passes on what it wants the capture element to
  // see. Finishing the exec_ctx runs the queued closures before returning, including those that
  // are queued while it drains.
  void Op(kest_transport_stream_op *op) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_call_element *top = kest_call_stack_element(call_, 0);
    top->filter->start_transport_stream_op(&exec_ctx, top, op);
    kest_exec_ctx_finish(&exec_ctx);
  }

  // Sends initial metadata made of these headers; returns what went down.
  Headers SendInitial(const Headers &headers) {
    kest_metadata_batch batch;
    kest_metadata_batch_init(&batch);
    // Sized once and not grown afterwards: the batch links to these cells by address, so they have
    // to stay put until it is destroyed.
    std::vector<kest_linked_mdelem> cells(headers.size());
    for (size_t i = 0; i < headers.size(); i++) {
      kest_metadata_batch_add_tail(
          &batch, &cells[i],
          kest_mdelem_from_strings(headers[i].first.c_str(), headers[i].second.c_str()));
    }
    kest_transport_stream_op o = {};
    o.send_initial_metadata = &batch;
    Op(&o);
    // Read from the same batch that was sent, since the filter adds and removes headers in place.
    // This has to come before the batch is destroyed.
    Headers out = headers_of(&batch);
    kest_metadata_batch_destroy(&batch);
    return out;
  }

  // Sends message with flags over a slice-buffer stream; returns whether the op's
  // completion ran (1 success, 0 failure, -1 not yet).
  int SendMessage(const std::string &message, uint32_t flags, kest_byte_stream **stream_out) {
    // The buffer, the stream and done live in this frame, so the message has to complete inside
    // SendStream. A stream that answers later goes to SendStream directly, with a done that the
    // test owns.
    SliceBuffer sb;
    kest_test::AddPieces(sb.get(), message, 1000);
    kest_slice_buffer_stream stream;
    kest_slice_buffer_stream_init(&stream, sb.get(), flags);
    int done;
    SendStream(&stream.base, &done);
    // Good for comparing addresses only, because the stream ends with this function and must not
    // be read through the pointer.
    if (stream_out != nullptr) *stream_out = &stream.base;
    return done;
  }

  // Sends stream as an op's message; *done notes its completion (1 success, 0
  // failure, -1 not yet) and must outlive it.
  void SendStream(kest_byte_stream *stream, int *done) {
    *done = -1;
    // The closure is a member so that it is still there when a late stream completes after this
    // function has returned. One message can be pending at a time, as the next send initialises
    // the closure again.
    kest_closure_init(&on_complete_, note_done, done);
    kest_transport_stream_op o = {};
    o.send_message = stream;
    o.on_complete = &on_complete_;
    Op(&o);
  }

  Captured &cap() { return cap_; }

 private:
  // Works within the caller's exec_ctx. Setting call_ to null makes the function harmless when
  // there is no call, which both the constructor's path and the destructor rely on.
  void DestroyCall(kest_exec_ctx *exec_ctx) {
    if (call_ == nullptr) return;
    kest_call_stack_destroy(exec_ctx, call_);
    zup_free(call_);
    call_ = nullptr;
  }

  // g_cap points at this member, so the object must stay where it was built.
  Captured cap_;
  kest_closure on_complete_;
  kest_channel_stack *channel_ = nullptr;
  kest_call_stack *call_ = nullptr;
};

class CompressFilterTest : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of a test body, so the metadata context is still there
  // when a stack and its metadata are destroyed.
  kest_test::ScopedMetadataContext mdctx_;
};

// Undoes the compression of captured bytes. The wire text is cut anew into pieces, so the result
// does not depend on where the filter's own slices ended.
std::string Plain(kest_compression_algorithm algorithm, const std::string &wire) {
  SliceBuffer in, out;
  kest_test::AddPieces(in.get(), wire, 333);
  EXPECT_EQ(kest_msg_decompress(algorithm, in.get(), out.get(), KEST_MSG_DECOMPRESS_MAX_BYTES), 1);
  return kest_test::SliceBufferText(out.get());
}

// The application's headers keep their order and the two added ones follow at the tail. The second
// round uses a fresh call on the same channel, so the answer has to hold for more than the first
// call.
TEST_F(CompressFilterTest, EveryInitialMetadataEndsWithBothHeaders) {
  struct Case {
    const char *what;
    ChannelConfig config;
    const char *encoding;
    const char *accepted;
  };
  // The accept list follows the state's bits: 3 is bits 0 and 1, giving identity and deflate; 5 is
  // bits 0 and 2, giving identity and gzip; 6 leaves identity out. In 0xff the bits above 2 add no
  // name.
  const std::vector<Case> cases = {
      {"no arguments", {}, "identity", "identity,deflate,gzip"},
      {"gzip default", with_algorithm(2), "gzip", "identity,deflate,gzip"},
      {"deflate default, state 3", with_both(1, 3), "deflate", "identity,deflate"},
      {"state 5", with_state(5), "identity", "identity,gzip"},
      {"state 6 with gzip", with_both(2, 6), "gzip", "deflate,gzip"},
      {"bits past the named algorithms", with_state(0xff), "identity", "identity,deflate,gzip"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CompressStack stack(c.config);
    for (int call = 0; call < 2; call++) {
      const Headers sent = stack.SendInitial({{":path", "/svc/m"}, {"x-app", "1"}});
      const Headers want = {{":path", "/svc/m"},
                            {"x-app", "1"},
                            {"kest-encoding", c.encoding},
                            {"kest-accept-encoding", c.accepted}};
      EXPECT_EQ(sent, want);
      stack.NewCall();
    }
  }
}

TEST_F(CompressFilterTest, EncodingRequestDecidesTheCallsAlgorithm) {
  const char *const kUnknown = "Invalid compression algorithm: '%s' (unknown). Ignoring.";
  const char *const kDisabled =
      "Invalid compression algorithm: '%s' (previously disabled). Ignoring.";
  // Builds the expected log line from the same format and value as the filter's message, so the
  // cases need to state just the name.
  auto text = [](const char *format, const char *value) {
    char line[200];
    snprintf(line, sizeof(line), format, value);
    return std::string(line);
  };
  struct Case {
    const char *what;
    ChannelConfig config;
    std::vector<std::string> requests;
    const char *encoding;
    std::vector<std::string> errors;
  };
  // A rejected request falls back to identity, even on a gzip channel. With state 6, bit 0 is
  // clear, so the fallback itself is reported as disabled: "snappy" then logs two errors, and the
  // call still uses identity. State 5 lacks bit 1, which is why deflate is refused there.
  const std::vector<Case> cases = {
      {"gzip on an identity channel", {}, {"gzip"}, "gzip", {}},
      {"a prefix names gzip", {}, {"gz"}, "gzip", {}},
      {"identity on a gzip channel", with_algorithm(2), {"identity"}, "identity", {}},
      {"unknown", with_algorithm(2), {"snappy"}, "identity", {text(kUnknown, "snappy")}},
      {"a name with more letters", {}, {"gzipx"}, "identity", {text(kUnknown, "gzipx")}},
      {"disabled", with_state(5), {"deflate"}, "identity", {text(kDisabled, "deflate")}},
      {"unknown while identity is disabled",
       with_both(2, 6),
       {"snappy"},
       "identity",
       {text(kUnknown, "snappy"), text(kDisabled, "snappy")}},
      {"the last request decides", {}, {"gzip", "deflate"}, "deflate", {}},
      {"a bad last request", {}, {"gzip", "zip"}, "identity", {text(kUnknown, "zip")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CompressStack stack(c.config);
    Headers in = {{":path", "/m"}};
    // The requests stand between :path and x-after, so the comparison shows that taking them out
    // leaves the neighbours in order.
    for (const std::string &r : c.requests) in.emplace_back("kest-internal-encoding-request", r);
    in.emplace_back("x-after", "2");
    // Starts after the stack is built, so errors logged while the channel was set up are not
    // counted against the request.
    ScopedLogCapture capture;
    const Headers sent = stack.SendInitial(in);
    // The requests are taken out; every other header keeps its place.
    const Headers want = {{":path", "/m"},
                          {"x-after", "2"},
                          {"kest-encoding", c.encoding},
                          {"kest-accept-encoding", sent.back().second}};
    // The accept list in want is copied from sent, so for that header the comparison checks the
    // key and the position but not the value.
    EXPECT_EQ(sent, want);
    std::vector<std::string> errors;
    for (const auto &line : capture.lines()) {
      if (line.severity == ZUP_LOG_SEVERITY_ERROR) errors.push_back(line.message);
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(CompressFilterTest, WhichMessagesAreCompressed) {
  const std::string repetitive(10000, 'a');
  const std::string text = kest_test::WordText(20000, 5);
  struct Case {
    const char *what;
    ChannelConfig config;
    const char *request;  // NULL: none
    std::string message;
    uint32_t flags;
    kest_compression_algorithm compressed_with;  // identity: passes as it is
  };
  // The deflate case carries a flag of its own to show that the filter adds its bit to the flags
  // and does not replace them. The last three cases ask for compression but would gain nothing
  // from it.
  const std::vector<Case> cases = {
      {"repetitive, gzip channel", with_algorithm(2), nullptr, repetitive, 0, KEST_COMPRESS_GZIP},
      {"text, deflate channel", with_algorithm(1), nullptr, text, 0x1, KEST_COMPRESS_DEFLATE},
      {"requested gzip", {}, "gzip", text, 0, KEST_COMPRESS_GZIP},
      {"identity channel", {}, nullptr, repetitive, 0, KEST_COMPRESS_IDENTITY},
      {"requested identity", with_algorithm(2), "identity", repetitive, 0, KEST_COMPRESS_IDENTITY},
      {"no-compress flag", with_algorithm(2), nullptr, repetitive, KEST_WRITE_NO_COMPRESS,
       KEST_COMPRESS_IDENTITY},
      {"ten bytes do not shrink", with_algorithm(1), nullptr, "0123456789", 0,
       KEST_COMPRESS_IDENTITY},
      {"incompressible", with_algorithm(2), nullptr, kest_test::RandomBytes(5000, 6), 0,
       KEST_COMPRESS_IDENTITY},
      {"empty", with_algorithm(2), nullptr, "", 0, KEST_COMPRESS_IDENTITY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CompressStack stack(c.config);
    Headers initial = {{":path", "/m"}};
    if (c.request != nullptr) initial.emplace_back("kest-internal-encoding-request", c.request);
    stack.SendInitial(initial);
    kest_byte_stream *app_stream = nullptr;
    EXPECT_EQ(stack.SendMessage(c.message, c.flags, &app_stream), 1);
    const Captured &cap = stack.cap();
    // One op for the initial metadata and one for the message. It is an ASSERT because the checks
    // below read the record of that second op.
    ASSERT_EQ(cap.ops, 2);
    EXPECT_EQ(cap.length, cap.bytes.size());
    if (c.compressed_with == KEST_COMPRESS_IDENTITY) {
      // Flags pass unchanged, so the no-compress flag is still set when the op reaches the element
      // below.
      EXPECT_EQ(cap.flags, c.flags);
      EXPECT_TRUE(cap.bytes == c.message);
    } else {
      EXPECT_EQ(cap.flags, c.flags | KEST_WRITE_INTERNAL_COMPRESS);
      // A compressed message travels in a stream that the filter supplies in place of the
      // application's.
      EXPECT_NE(cap.stream, app_stream);
      EXPECT_LT(cap.bytes.size(), c.message.size());
      EXPECT_TRUE(Plain(c.compressed_with, cap.bytes) == c.message);
    }
  }
}

TEST_F(CompressFilterTest, AlgorithmIsTheDefaultUntilInitialMetadataSettlesIt) {
  // A message before any initial metadata goes with the channel's default; the first
  // initial metadata then fixes the call's algorithm for every later message.
  CompressStack stack(with_algorithm(2));
  const std::string message(4000, 'z');
  // No initial metadata has been sent on this call yet, so the channel's gzip default applies.
  EXPECT_EQ(stack.SendMessage(message, 0, nullptr), 1);
  EXPECT_EQ(stack.cap().flags, KEST_WRITE_INTERNAL_COMPRESS);
  EXPECT_TRUE(Plain(KEST_COMPRESS_GZIP, stack.cap().bytes) == message);
  // Same call, new algorithm: the request replaces the gzip default, and both messages in the loop
  // below have to come out as deflate.
  stack.SendInitial({{"kest-internal-encoding-request", "deflate"}});
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(stack.SendMessage(message, 0, nullptr), 1);
    EXPECT_EQ(stack.cap().flags, KEST_WRITE_INTERNAL_COMPRESS);
    EXPECT_TRUE(Plain(KEST_COMPRESS_DEFLATE, stack.cap().bytes) == message);
  }
}

// An application stream whose slices come later, one per answer.
struct LateStream {
  // Has to stay first, because late_next casts the stream pointer back to LateStream.
  kest_byte_stream base;
  std::vector<std::string> pieces;
  // Index of the next piece to hand out. Its parity decides whether late_next answers at once or
  // waits.
  size_t next = 0;
  kest_closure *pending = nullptr;
  zup_slice *target = nullptr;
  int asks = 0;
};

// An odd index returns 1 with the slice filled. An even one returns 0 and keeps the closure and
// the slice's address for Answer, so the asker has to keep that slot alive until then. The size
// hint is ignored: a whole piece is given each time.
int late_next(kest_exec_ctx *, kest_byte_stream *bs, zup_slice *slice, size_t,
              kest_closure *on_complete) {
  LateStream *s = reinterpret_cast<LateStream *>(bs);
  s->asks++;
  // Every other piece is there at once.
  if (s->next % 2 == 1) {
    const std::string &p = s->pieces[s->next++];
    *slice = zup_slice_from_copied_buffer(p.data(), p.size());
    return 1;
  }
  s->pending = on_complete;
  s->target = slice;
  return 0;
}
void late_destroy(kest_exec_ctx *, kest_byte_stream *) {}

// Answers the pending ask with the next piece, or with failure.
void Answer(LateStream *s, bool success) {
  ASSERT_NE(s->pending, nullptr);
  kest_closure *c = s->pending;
  // Cleared before the closure runs, because the filter may ask again while the exec_ctx is
  // finished and so store a new pending closure.
  s->pending = nullptr;
  if (success) {
    const std::string &p = s->pieces[s->next++];
    *s->target = zup_slice_from_copied_buffer(p.data(), p.size());
  }
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_exec_ctx_enqueue(&exec_ctx, c, success, nullptr);
  kest_exec_ctx_finish(&exec_ctx);
}

// For 9000 bytes, cuts of 1500 make six pieces. Pieces 0, 2 and 4 wait for Answer and 1, 3 and 5
// come at once, so three answers finish the message and the filter has to handle both ways of
// getting a slice.
TEST_F(CompressFilterTest, GathersAStreamThatAnswersLater) {
  CompressStack stack(with_algorithm(2));
  stack.SendInitial({});
  const std::string message = kest_test::WordText(9000, 12);
  LateStream s;
  for (size_t at = 0; at < message.size(); at += 1500) s.pieces.push_back(message.substr(at, 1500));
  s.base = {static_cast<uint32_t>(message.size()), 0, late_next, late_destroy};
  int done;
  stack.SendStream(&s.base, &done);
  // Held until the last piece: nothing went down yet.
  for (int answers = 0; s.next < s.pieces.size(); answers++) {
    // Ends the loop if the filter stops asking: the ASSERT inside Answer leaves only Answer, and
    // next would then stand still.
    ASSERT_LT(answers, 10);
    // The one op so far is the initial metadata.
    EXPECT_EQ(stack.cap().ops, 1);
    EXPECT_EQ(done, -1);
    Answer(&s, true);
  }
  // One ask per piece: the filter stops once it has the announced length, without a further ask to
  // find the end.
  EXPECT_EQ(s.asks, static_cast<int>(s.pieces.size()));
  EXPECT_EQ(stack.cap().ops, 2);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(stack.cap().flags, KEST_WRITE_INTERNAL_COMPRESS);
  EXPECT_TRUE(Plain(KEST_COMPRESS_GZIP, stack.cap().bytes) == message);
}

TEST_F(CompressFilterTest, AStreamThatFailsCancelsRatherThanHangs) {
  CompressStack stack(with_algorithm(2));
  stack.SendInitial({});
  LateStream s;
  s.pieces = {"first piece ", "second"};
  // Announces 100 bytes, more than the 18 in the pieces. The first ask already fails, so the
  // length is not reached.
  s.base = {100, 0, late_next, late_destroy};
  int done;
  stack.SendStream(&s.base, &done);
  Answer(&s, false);
  // A cancel, then the op without its message: both reach the element below.
  EXPECT_EQ(stack.cap().ops, 3);
  // The third op is the initial metadata sent before. The capture element sets stream only for an
  // op with a message, so null shows that no message went down.
  EXPECT_EQ(stack.cap().stream, nullptr);
  EXPECT_NE(done, -1);
}

TEST_F(CompressFilterTest, BadDefaultIsLoggedAndSendsIdentity) {
  struct Case {
    const char *what;
    ChannelConfig config;
    const char *error;
    const char *accepted;
  };
  // 3 is the first number past gzip. State 3 lacks bit 2, so default 2 is disabled; state 6 lacks
  // bit 0, so the implied default 0 is. With no bit set, identity is still announced.
  const std::vector<Case> cases = {
      {"-1", with_algorithm(-1), "Invalid default compression algorithm -1 (unknown)",
       "identity,deflate,gzip"},
      {"3", with_algorithm(3), "Invalid default compression algorithm 3 (unknown)",
       "identity,deflate,gzip"},
      {"99", with_algorithm(99), "Invalid default compression algorithm 99 (unknown)",
       "identity,deflate,gzip"},
      {"gzip disabled", with_both(2, 3), "Invalid default compression algorithm 2 (disabled)",
       "identity,deflate"},
      {"identity disabled", with_state(6), "Invalid default compression algorithm 0 (disabled)",
       "deflate,gzip"},
      {"nothing enabled", with_state(0), "Invalid default compression algorithm 0 (disabled)",
       "identity"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // In place before the stack is built, because the error is logged during channel init.
    ScopedLogCapture capture;
    CompressStack stack(c.config);
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, c.error), 1u);
    for (int call = 0; call < 2; call++) {
      const Headers sent = stack.SendInitial({});
      const Headers want = {{"kest-encoding", "identity"}, {"kest-accept-encoding", c.accepted}};
      EXPECT_EQ(sent, want);
      // Messages go as they are.
      const std::string message(3000, 'q');
      EXPECT_EQ(stack.SendMessage(message, 0, nullptr), 1);
      EXPECT_EQ(stack.cap().flags, 0u);
      EXPECT_TRUE(stack.cap().bytes == message);
      stack.NewCall();
    }
    // Once per channel, not per call.
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, "Invalid default compression"), 1u);
  }
}

}  // namespace
