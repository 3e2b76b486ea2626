/*
 * Tests the transport helpers: the text form of stream ops with credentials hidden, the combining
 * of close and cancellation, failure completion, stream refcounts and the dispatch through the
 * vtable. Callbacks do not run inside the calls that schedule them. They are queued on an
 * execution context and run when it is flushed or finished, so the tests check state before and
 * after that step. Tests that intern metadata or share the fixture also fail in teardown if an
 * element or string is left over. The structs that record callbacks are passed by address and must
 * stay in place until the context has run.
 */
#include "src/core/transport/transport.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/string_util.h>

#include "src/core/transport/header_redaction.h"
#include "src/core/transport/static_metadata.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_mdctx_global_init(); }
  // Batches are locals of the test body, so they have already given up their elements when this
  // runs. The capture starts before shutdown because the report is logged there.
  void TearDown() override {
    kest_test::ScopedLogCapture capture;
    kest_mdctx_global_shutdown();
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "were leaked"), 0u);
  }
};

using TransportDeathTest = TransportTest;

// The formatter returns an allocated string that the caller must free with zup_free. Copying it
// first lets the checks use it without any cleanup.
std::string op_string(kest_transport_stream_op *op) {
  char *text = kest_transport_stream_op_string(op);
  std::string out = text;
  zup_free(text);
  return out;
}

// One batch per test case: elements linked through the case's own cells.
struct Batch {
  Batch() { kest_metadata_batch_init(&batch); }
  ~Batch() { kest_metadata_batch_destroy(&batch); }
  // At most four calls for one batch, the size of cells. The batch links to the cells by address,
  // so the struct must not be copied or moved after the first call. Returning the struct allows
  // chained calls.
  Batch &Add(const char *key, const char *value) {
    // The new element's reference passes to the batch, whose destroy call releases it. An unref
    // here would be one too many.
    kest_metadata_batch_add_tail(&batch, &cells[used++], kest_mdelem_from_strings(key, value));
    return *this;
  }
  kest_metadata_batch batch;
  kest_linked_mdelem cells[4];
  int used = 0;
};

// Compares the exact text of ops from empty to full, so a change in the format, the order of the
// parts or the redaction shows up here.
TEST_F(TransportTest, OpStringFormats) {
  Batch initial;
  initial.Add(":path", "/a").Add("authorization", "Bearer s3cret");
  Batch trailing;
  trailing.Add("kest-status", "0");
  // Twelve seconds and five nanoseconds. The nanoseconds are padded to nine digits, which gives
  // "deadline=12.000000005" in the full case.
  trailing.batch.deadline = {12, 5, ZUP_CLOCK_MONOTONIC};
  Batch secrets;
  secrets.Add("x-ulva-iam-authorization-token", "tok")
      .Add("x-ulva-iam-authority-selector", "sel")
      .Add("Authorization", "Basic xyz");
  Batch empty;
  zup_slice_buffer sb;
  zup_slice_buffer_init(&sb);
  zup_slice_buffer_add(&sb, zup_slice_from_copied_string("hello"));
  kest_slice_buffer_stream message;
  // The stream reads from the slice buffer, so the buffer must live until the last op has been
  // formatted. Its five bytes and this flag appear as "flags=0x80000000:len=5".
  kest_slice_buffer_stream_init(&message, &sb, KEST_WRITE_INTERNAL_COMPRESS);
  kest_byte_stream *recv_message = nullptr;

  struct Case {
    const char *name;
    kest_transport_stream_op op;
    const char *expected;
  };
  // Clears the op before filling it, because fields left at zero count as absent and print
  // nothing. The ops keep pointers to the batches above, which outlive the cases.
  auto op = [](auto fill) {
    kest_transport_stream_op o;
    memset(&o, 0, sizeof(o));
    fill(o);
    return o;
  };
  // Keys and values print as hex bytes followed by quoted text, so ":path" becomes 3a 70 61 74 68
  // ':path'. For a credential header only the value is replaced, and the key stays readable.
  Case cases[] = {
      {"nothing", op([](kest_transport_stream_op &) {}), ""},
      {"cancel only",
       op([](kest_transport_stream_op &o) { o.cancel_with_status = KEST_STATUS_CANCELLED; }),
       "CANCEL:1"},
      {"close has no part",
       op([](kest_transport_stream_op &o) { o.close_with_status = KEST_STATUS_INTERNAL; }), ""},
      {"empty batch",
       op([&](kest_transport_stream_op &o) { o.send_initial_metadata = &empty.batch; }),
       "SEND_INITIAL_METADATA{}"},
      {"credentials redacted",
       op([&](kest_transport_stream_op &o) { o.send_initial_metadata = &initial.batch; }),
       "SEND_INITIAL_METADATA{key=3a 70 61 74 68 ':path' value=2f 61 '/a', "
       "key=61 75 74 68 6f 72 69 7a 61 74 69 6f 6e 'authorization' value=<redacted>}"},
      {"every secret header",
       op([&](kest_transport_stream_op &o) { o.send_trailing_metadata = &secrets.batch; }),
       "SEND_TRAILING_METADATA{"
       "key=78 2d 75 6c 76 61 2d 69 61 6d 2d 61 75 74 68 6f 72 69 7a 61 74 69 6f 6e 2d 74 6f 6b 65 "
       "6e "
       "'x-ulva-iam-authorization-token' value=<redacted>, "
       "key=78 2d 75 6c 76 61 2d 69 61 6d 2d 61 75 74 68 6f 72 69 74 79 2d 73 65 6c 65 63 74 6f 72 "
       "'x-ulva-iam-authority-selector' value=<redacted>, "
       "key=41 75 74 68 6f 72 69 7a 61 74 69 6f 6e 'Authorization' value=<redacted>}"},
      {"everything in order", op([&](kest_transport_stream_op &o) {
         o.send_initial_metadata = &empty.batch;
         o.send_message = &message.base;
         o.send_trailing_metadata = &trailing.batch;
         // The receiving parts print their name alone, since their contents are not there yet.
         // That is why one empty batch can stand in several fields.
         o.recv_initial_metadata = &empty.batch;
         o.recv_message = &recv_message;
         o.recv_trailing_metadata = &empty.batch;
         o.cancel_with_status = KEST_STATUS_DEADLINE_EXCEEDED;
       }),
       "SEND_INITIAL_METADATA{} SEND_MESSAGE:flags=0x80000000:len=5 "
       "SEND_TRAILING_METADATA{key=6b 65 73 74 2d 73 74 61 74 75 73 'kest-status' value=30 '0' "
       "deadline=12.000000005} RECV_INITIAL_METADATA RECV_MESSAGE RECV_TRAILING_METADATA CANCEL:4"},
      {"receive only", op([&](kest_transport_stream_op &o) { o.recv_message = &recv_message; }),
       "RECV_MESSAGE"},
  };
  // The name is streamed so that a failure tells which op was formatted wrongly.
  for (Case &c : cases) {
    EXPECT_EQ(op_string(&c.op), c.expected) << c.name;
  }

  // The log line carries the filter's name and the element's address.
  kest_test::ScopedLogCapture capture;
  // Only its address is used, so it needs no value.
  int element;
  // Index 4 is the case with redacted credentials, chosen so that the log line can be searched for
  // the secret. Inserting a case before it means changing the index.
  kest_transport_stream_op_log(__FILE__, __LINE__, ZUP_LOG_SEVERITY_INFO, "http-client", &element,
                               &cases[4].op);
  ASSERT_EQ(capture.lines().size(), 1u);
  char *prefix;
  // Formats the address with the same %p as the expected log line, because its look differs
  // between platforms.
  zup_asprintf(&prefix, "OP[http-client:%p]: SEND_INITIAL_METADATA{",
               static_cast<void *>(&element));
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(capture.lines()[0].message.rfind(prefix, 0), 0u);
  EXPECT_EQ(capture.lines()[0].message.find("s3cret"), std::string::npos);
  EXPECT_EQ(capture.lines()[0].severity, ZUP_LOG_SEVERITY_INFO);
  zup_free(prefix);
  zup_slice_buffer_destroy(&sb);
}

// A key counts as secret only if the whole name matches, in upper or lower case. One letter less,
// a suffix or a prefix such as "proxy-" makes it an ordinary header whose value is passed through.
TEST(HeaderRedaction, OnlyCredentialHeadersAreSecret) {
  const struct {
    const char *key;
    bool secret;
  } cases[] = {
      {"authorization", true},
      {"AUTHORIZATION", true},
      {"x-ulva-iam-authorization-token", true},
      {"x-ulva-iam-authority-selector", true},
      {"X-Ulva-Iam-Authority-Selector", true},
      {"authorization-x", false},
      {"authorizatio", false},
      {"proxy-authorization", false},
      {"", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kest_header_key_is_secret(c.key, strlen(c.key)), c.secret) << c.key;
    EXPECT_STREQ(kest_header_value_for_trace(c.key, "v"),
                 c.secret ? KEST_REDACTED_HEADER_VALUE : "v")
        << c.key;
  }
  // Length-delimited: a NUL inside the key is part of the name.
  EXPECT_FALSE(kest_header_key_is_secret("authorization\0x", 15));
}

// Records each run of a closure.
struct Recorder {
  // Keeps each run's success flag in order, so one comparison of the vector checks both how often
  // the closure ran and with what result.
  static void Run(kest_exec_ctx *, void *arg, bool success) {
    static_cast<Recorder *>(arg)->runs.push_back(success);
  }
  // The closure stores this object's address, so a recorder must not be copied or moved and must
  // outlive the context that runs it.
  Recorder() { kest_closure_init(&closure, Run, this); }
  kest_closure closure;
  std::vector<bool> runs;
};

// A close message long enough to be refcounted, with a destroy callback counting its
// release.
int g_message_releases;
zup_slice counted_message() {
  static char text[] = "a details text long enough to be refcounted";
  // The callback frees nothing because the bytes are in a static array. It only counts, so a
  // double release gives 2 and a lost one gives 0.
  return zup_slice_new(text, strlen(text), [](void *) { g_message_releases++; });
}

// All zero means an op with nothing to do: no parts, no closures and both statuses equal to
// KEST_STATUS_OK, which reads as no cancellation and no close.
kest_transport_stream_op zeroed_op() {
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  return op;
}

TEST_F(TransportTest, CloseMessageIsReleasedOnceBeforeOnCompleteRuns) {
  // Runs for both outcomes because the message has to be released, and the flag passed on
  // unchanged, whether the op succeeds or fails.
  for (bool success : {true, false}) {
    g_message_releases = 0;
    Recorder done;
    kest_transport_stream_op op = zeroed_op();
    op.on_complete = &done.closure;
    zup_slice message = counted_message();
    // The op takes over the message's reference, so the test never unrefs it. Comparing with the
    // local copy is fine only while the op still holds that reference.
    kest_transport_stream_op_add_close(&op, KEST_STATUS_UNAVAILABLE, &message);
    EXPECT_EQ(op.close_with_status, KEST_STATUS_UNAVAILABLE);
    ASSERT_NE(op.optional_close_message, nullptr);
    EXPECT_EQ(zup_slice_cmp(*op.optional_close_message, message), 0);
    // The caller's closure has been replaced by one that releases the message and then passes the
    // result on to it. Code that completes the op must therefore use op.on_complete and not a
    // pointer saved earlier.
    EXPECT_NE(op.on_complete, &done.closure);
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_exec_ctx_enqueue(&exec_ctx, op.on_complete, success, nullptr);
    kest_exec_ctx_finish(&exec_ctx);
    // No release happened before the closure ran, and exactly one did by now. A vector with one
    // entry shows that the original closure also ran once.
    EXPECT_EQ(g_message_releases, 1);
    EXPECT_EQ(done.runs, std::vector<bool>{success});
  }
}

TEST_F(TransportTest, CancellationAndCloseCombine) {
  // A cancellation drops an earlier close and its message, which is then released
  // exactly once although the close record still completes the op.
  {
    g_message_releases = 0;
    Recorder done;
    kest_transport_stream_op op = zeroed_op();
    op.on_complete = &done.closure;
    zup_slice message = counted_message();
    kest_transport_stream_op_add_close(&op, KEST_STATUS_UNAVAILABLE, &message);
    // Clears the close status and the message pointer and releases the message at once, but
    // on_complete still points to the replacement closure.
    kest_transport_stream_op_add_cancellation(&op, KEST_STATUS_CANCELLED);
    EXPECT_EQ(op.cancel_with_status, KEST_STATUS_CANCELLED);
    EXPECT_EQ(op.close_with_status, KEST_STATUS_OK);
    EXPECT_EQ(op.optional_close_message, nullptr);
    EXPECT_EQ(g_message_releases, 1);
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    // Runs that replacement closure although its message is already gone. It must skip the
    // release, so the count stays at 1, and still pass the failure on.
    kest_transport_stream_op_finish_with_failure(&exec_ctx, &op);
    kest_exec_ctx_finish(&exec_ctx);
    EXPECT_EQ(g_message_releases, 1);
    EXPECT_EQ(done.runs, std::vector<bool>{false});
  }
  // An earlier cancellation wins; a close added after it only releases its message.
  {
    g_message_releases = 0;
    Recorder done;
    kest_transport_stream_op op = zeroed_op();
    op.on_complete = &done.closure;
    kest_transport_stream_op_add_cancellation(&op, KEST_STATUS_DEADLINE_EXCEEDED);
    // The first status stays, so a later and more general cancellation cannot hide the earlier
    // deadline.
    kest_transport_stream_op_add_cancellation(&op, KEST_STATUS_CANCELLED);
    EXPECT_EQ(op.cancel_with_status, KEST_STATUS_DEADLINE_EXCEEDED);
    zup_slice message = counted_message();
    // The op is already cancelled, so the close is ignored. The message reference was still handed
    // over and must be released within the call, and on_complete is left alone because there is
    // nothing to clean up later.
    kest_transport_stream_op_add_close(&op, KEST_STATUS_UNAVAILABLE, &message);
    EXPECT_EQ(g_message_releases, 1);
    EXPECT_EQ(op.close_with_status, KEST_STATUS_OK);
    EXPECT_EQ(op.on_complete, &done.closure);
  }
  // A second close only releases its message; a close without message keeps on_complete.
  {
    g_message_releases = 0;
    Recorder done;
    kest_transport_stream_op op = zeroed_op();
    op.on_complete = &done.closure;
    // Without a message there is nothing to release at completion, so no replacement closure is
    // installed.
    kest_transport_stream_op_add_close(&op, KEST_STATUS_INTERNAL, nullptr);
    EXPECT_EQ(op.on_complete, &done.closure);
    EXPECT_EQ(op.optional_close_message, nullptr);
    zup_slice message = counted_message();
    // The first close wins even though it had no message: the status stays KEST_STATUS_INTERNAL
    // and the later message is released, not adopted.
    kest_transport_stream_op_add_close(&op, KEST_STATUS_UNAVAILABLE, &message);
    EXPECT_EQ(g_message_releases, 1);
    EXPECT_EQ(op.close_with_status, KEST_STATUS_INTERNAL);
  }
}

TEST_F(TransportTest, FinishWithFailureRunsBothClosuresInOrder) {
  std::vector<std::string> order;
  struct Named {
    kest_closure closure;
    std::vector<std::string> *order;
    const char *name;
    // Starts as true so that the final false proves that the closure was given a failure and not
    // merely left alone.
    bool success = true;
  };
  auto run = [](kest_exec_ctx *, void *arg, bool success) {
    auto *n = static_cast<Named *>(arg);
    n->order->push_back(n->name);
    n->success = success;
  };
  // The closures start empty and are initialized afterwards, since each needs the final address of
  // the struct that contains it.
  Named ready{{}, &order, "recv_message_ready"};
  Named complete{{}, &order, "on_complete"};
  kest_closure_init(&ready.closure, run, &ready);
  kest_closure_init(&complete.closure, run, &complete);
  kest_transport_stream_op op = zeroed_op();
  op.recv_message_ready = &ready.closure;
  op.on_complete = &complete.closure;
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_transport_stream_op_finish_with_failure(&exec_ctx, &op);
  EXPECT_TRUE(order.empty());  // queued, not run inside the call
  // Runs the queue in the order of insertion, so the receiver hears of the failure before the
  // whole op is reported complete.
  kest_exec_ctx_finish(&exec_ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"recv_message_ready", "on_complete"}));
  EXPECT_FALSE(ready.success);
  EXPECT_FALSE(complete.success);
  // Absent closures are skipped.
  kest_transport_stream_op nothing = zeroed_op();
  kest_transport_stream_op_finish_with_failure(&exec_ctx, &nothing);
  // A false result means that the flush found no work, so an op without closures queued nothing.
  EXPECT_FALSE(kest_exec_ctx_flush(&exec_ctx));
}

// KEST_STATUS_OK is the value that means no cancellation or close in the op, so passing it would
// be a request that cannot be told from none. Both assertions end a child process, and the op here
// stays zeroed.
TEST_F(TransportDeathTest, OkStatusCannotCancelOrClose) {
  kest_transport_stream_op op = zeroed_op();
  EXPECT_DEATH(kest_transport_stream_op_add_cancellation(&op, KEST_STATUS_OK),
               kest_test::AssertionRegex("status != KEST_STATUS_OK"));
  EXPECT_DEATH(kest_transport_stream_op_add_close(&op, KEST_STATUS_OK, nullptr),
               kest_test::AssertionRegex("status != KEST_STATUS_OK"));
}

TEST(StreamRefcount, LastUnrefSchedulesDestroy) {
  Recorder destroyed;
  kest_stream_refcount refcount;
  // The count goes from 1 to 2 with the extra ref, back to 1 at the first unref, where the flush
  // finds nothing, and to 0 at the second, which queues the callback.
  kest_stream_ref_init(&refcount, 1, Recorder::Run, &destroyed);
  kest_stream_ref(&refcount);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_stream_unref(&exec_ctx, &refcount);
  EXPECT_FALSE(kest_exec_ctx_flush(&exec_ctx));
  kest_stream_unref(&exec_ctx, &refcount);
  // The destroy callback is only queued at this point. That lets the caller of the last unref
  // finish its work before the stream is torn down.
  EXPECT_TRUE(destroyed.runs.empty());
  kest_exec_ctx_finish(&exec_ctx);
  EXPECT_EQ(destroyed.runs, std::vector<bool>{true});
}

// A transport kind that records which slot each dispatcher reached.
struct FakeTransport {
  // Must stay the first member: the dispatchers know only this base, and the cast below turns its
  // address back into the whole struct.
  kest_transport base;
  std::vector<std::string> calls;
  const void *server_data = nullptr;
};

FakeTransport *fake(kest_transport *t) { return reinterpret_cast<FakeTransport *>(t); }

// The slots are filled by position, so their order must follow the vtable's declaration. The first
// entry is the stream size in bytes, and get_peer comes after destroy here although the test calls
// them the other way round.
const kest_transport_vtable kFakeVtable = {
    48,
    [](kest_exec_ctx *, kest_transport *t, kest_stream *, kest_stream_refcount *,
       const void *server_data) {
      fake(t)->calls.push_back("init_stream");
      fake(t)->server_data = server_data;
      return 0;
    },
    [](kest_exec_ctx *, kest_transport *t, kest_stream *, kest_pollset *) {
      fake(t)->calls.push_back("set_pollset");
    },
    [](kest_exec_ctx *, kest_transport *t, kest_stream *, kest_transport_stream_op *) {
      fake(t)->calls.push_back("perform_stream_op");
    },
    [](kest_exec_ctx *, kest_transport *t, kest_transport_op *) {
      fake(t)->calls.push_back("perform_op");
    },
    [](kest_exec_ctx *, kest_transport *t, kest_stream *) {
      fake(t)->calls.push_back("destroy_stream");
    },
    [](kest_exec_ctx *, kest_transport *t) { fake(t)->calls.push_back("destroy"); },
    [](kest_exec_ctx *, kest_transport *t) {
      fake(t)->calls.push_back("get_peer");
      // Returns an allocated copy because the caller frees the result with zup_free. A plain
      // literal would break that.
      return zup_strdup("ipv4:127.0.0.1:1");
    },
};

TEST(TransportDispatch, EveryDispatcherReachesItsSlot) {
  FakeTransport t;
  t.base.vtable = &kFakeVtable;
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // Matches the 48 bytes that the vtable announces. No stream is ever built in it: the fake slots
  // ignore the stream, the refcount and the pollset, so only the addresses matter.
  alignas(16) char storage[48];
  auto *stream = reinterpret_cast<kest_stream *>(storage);
  kest_stream_refcount refcount;
  int server_data;
  kest_transport_stream_op op = zeroed_op();
  kest_transport_op top;
  memset(&top, 0, sizeof(top));

  EXPECT_EQ(kest_transport_stream_size(&t.base), 48u);
  EXPECT_EQ(kest_transport_init_stream(&exec_ctx, &t.base, stream, &refcount, &server_data), 0);
  // Shows that the dispatcher forwards the server data pointer unchanged. The integer behind it is
  // never read.
  EXPECT_EQ(t.server_data, &server_data);
  kest_transport_set_pollset(&exec_ctx, &t.base, stream, nullptr);
  kest_transport_perform_stream_op(&exec_ctx, &t.base, stream, &op);
  kest_transport_perform_op(&exec_ctx, &t.base, &top);
  kest_transport_destroy_stream(&exec_ctx, &t.base, stream);
  char *peer = kest_transport_get_peer(&exec_ctx, &t.base);
  EXPECT_STREQ(peer, "ipv4:127.0.0.1:1");
  zup_free(peer);
  // The fake destroy slot only records the call, so the transport on the stack can still be
  // inspected below.
  kest_transport_destroy(&exec_ctx, &t.base);
  kest_exec_ctx_finish(&exec_ctx);
  // Comparing the whole list catches a dispatcher that reaches a neighbouring slot, as well as one
  // that calls its slot twice or not at all.
  EXPECT_EQ(t.calls,
            (std::vector<std::string>{"init_stream", "set_pollset", "perform_stream_op",
                                      "perform_op", "destroy_stream", "get_peer", "destroy"}));
}

}  // namespace
