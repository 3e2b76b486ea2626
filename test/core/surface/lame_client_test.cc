// test-link: shared
// Calls on a lame channel, through the exported interface alone: every batch check,
// the slot limit and the final status, with no network.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "public_test_util.h"

namespace {

using kest_public_test::FinalStatus;
using kest_public_test::LogSink;
using kest_public_test::Md;
using kest_public_test::NextNow;
using kest_public_test::NextWithin;
using kest_public_test::Op;
using kest_public_test::SendMetadata;
using kest_public_test::Tag;

// Drives calls on a channel that never connects and checks the error returned for each batch, the
// event that follows and the final status. SetUp starts the library and makes one queue and one
// lame channel; tests obtain calls from NewCall, start batches with Start and read the results
// with ExpectEvent, which takes events strictly in queue order. An accepted batch owes exactly one
// event and a refused one owes none, so tests follow a refusal with ExpectNoEvent or account for
// every remaining event. TearDown destroys the calls, then the channel, and drains the queue
// before destroying it.
class LameClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogSink::Install(); }

  void SetUp() override {
    kest_init();
    cq_ = kest_completion_queue_create(nullptr);
    channel_ = kest_lame_client_channel_create("lame-target", KEST_STATUS_UNAVAILABLE, "M");
  }

  void TearDown() override {
    for (kest_call *call : calls_) kest_call_destroy(call);
    kest_channel_destroy(channel_);
    kest_completion_queue_shutdown(cq_);
    kest_event ev;
    // Takes whatever events a test left behind, for instance after a failed assertion, because the
    // queue reports shutdown only once they are gone.
    do {
      ev = NextWithin(cq_, 5000);
    } while (ev.type == KEST_OP_COMPLETE);
    EXPECT_EQ(ev.type, KEST_QUEUE_SHUTDOWN);
    kest_completion_queue_destroy(cq_);
    kest_tracer_set_enabled("api", 0);
    kest_shutdown();
  }

  // The fixture keeps the call and destroys it in TearDown, so a test must not destroy it. The
  // deadline is endless, which leaves the channel's status or a cancellation as the only ways for
  // the call to end.
  kest_call *NewCall(kest_channel *channel = nullptr) {
    kest_call *call = kest_channel_create_call(channel != nullptr ? channel : channel_, nullptr, 0,
                                               cq_, "/svc/Method", nullptr,
                                               zup_inf_future(ZUP_CLOCK_REALTIME), nullptr);
    calls_.push_back(call);
    return call;
  }

  // An empty list is a valid batch of no ops.
  kest_call_error Start(kest_call *call, const std::vector<kest_op> &ops, intptr_t tag) {
    return kest_call_start_batch(call, ops.data(), ops.size(), Tag(tag), nullptr);
  }

  // The next event, which must be the batch tag's.
  void ExpectEvent(intptr_t tag, int success) {
    kest_event ev = NextWithin(cq_, 5000);
    EXPECT_EQ(ev.type, KEST_OP_COMPLETE);
    EXPECT_EQ(ev.tag, Tag(tag));
    EXPECT_EQ(ev.success, success);
  }

  void ExpectNoEvent() { EXPECT_EQ(NextNow(cq_).type, KEST_QUEUE_TIMEOUT); }

  kest_completion_queue *cq_ = nullptr;
  kest_channel *channel_ = nullptr;
  std::vector<kest_call *> calls_;
};

TEST_F(LameClientTest, BatchChecks) {
  kest_byte_buffer *message = kest_raw_byte_buffer_create(nullptr, 0);
  kest_byte_buffer *received = nullptr;
  int cancelled = 0;
  kest_metadata bad_key = Md("Content-Type", "text/plain");
  // The length is passed explicitly because the value starts with a NUL. Such bytes are accepted
  // here because the key ends in "-bin".
  kest_metadata binary_value = Md("a-bin", "\x00\xff", 2);
  // "-bin" is too short to be binary, so its value must be text.
  kest_metadata short_bin = Md("-bin", "\x00", 1);

  auto with_reserved = [] {
    kest_op op = Op(KEST_OP_SEND_CLOSE_FROM_CLIENT);
    op.reserved = Tag(1);
    return op;
  };
  auto send_md = [](kest_metadata *md) { return SendMetadata(md, 1); };
  auto send_message = [](kest_byte_buffer *bb, uint32_t flags) {
    kest_op op = Op(KEST_OP_SEND_MESSAGE, flags);
    op.data.send_message = bb;
    return op;
  };
  auto recv_message = [&received] {
    kest_op op = Op(KEST_OP_RECV_MESSAGE);
    op.data.recv_message = &received;
    return op;
  };
  kest_op close_on_server = Op(KEST_OP_RECV_CLOSE_ON_SERVER);
  close_on_server.data.recv_close_on_server.cancelled = &cancelled;
  kest_op status_from_server = Op(KEST_OP_SEND_STATUS_FROM_SERVER);
  status_from_server.data.send_status_from_server.status = KEST_STATUS_OK;

  struct Case {
    const char *name;
    std::vector<kest_op> ops;
    kest_call_error want;
  };
  // Rows whose ops are legal still end in a failed event, since acceptance only means that the
  // batch passed the checks. The flag rows belong together: 0x1, 0x2 and 0x80000000 are accepted
  // all at once, while 0x4 alone is refused.
  const std::vector<Case> cases = {
      {"op reserved", {with_reserved()}, KEST_CALL_ERROR},
      {"send status on a client", {status_from_server}, KEST_CALL_ERROR_NOT_ON_CLIENT},
      {"close on server on a client", {close_on_server}, KEST_CALL_ERROR_NOT_ON_CLIENT},
      {"two initial metadata",
       {send_md(&binary_value), send_md(&binary_value)},
       KEST_CALL_ERROR_TOO_MANY_OPERATIONS},
      {"two receive messages",
       {recv_message(), recv_message()},
       KEST_CALL_ERROR_TOO_MANY_OPERATIONS},
      {"message flag 0x4", {send_message(message, 0x4)}, KEST_CALL_ERROR_INVALID_FLAGS},
      {"close with flags", {Op(KEST_OP_SEND_CLOSE_FROM_CLIENT, 1)}, KEST_CALL_ERROR_INVALID_FLAGS},
      {"receive with flags", {Op(KEST_OP_RECV_INITIAL_METADATA, 1)}, KEST_CALL_ERROR_INVALID_FLAGS},
      {"upper-case key", {send_md(&bad_key)}, KEST_CALL_ERROR_INVALID_METADATA},
      {"short -bin key with a NUL", {send_md(&short_bin)}, KEST_CALL_ERROR_INVALID_METADATA},
      {"no message", {send_message(nullptr, 0)}, KEST_CALL_ERROR_INVALID_MESSAGE},
      {"all message flags", {send_message(message, 0x1 | 0x2 | 0x80000000u)}, KEST_CALL_OK},
      {"binary value", {send_md(&binary_value)}, KEST_CALL_OK},
      {"type 9 is skipped", {Op(static_cast<kest_op_type>(9))}, KEST_CALL_OK},
  };
  LogSink::Start();
  // Each case gets a tag of its own, from 101 upwards, so an event left over from an earlier case
  // cannot pass for the current one.
  intptr_t tag = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh call each time, because an op accepted in one case would count as a duplicate in the
    // next.
    kest_call *call = NewCall();
    EXPECT_EQ(Start(call, c.ops, ++tag), c.want);
    if (c.want == KEST_CALL_OK) {
      // Nothing is sent on a lame channel, so the batch fails.
      ExpectEvent(tag, 0);
    } else {
      ExpectNoEvent();
    }
  }
  const auto lines = LogSink::Stop();
  // Only the upper-case row may log a bad key, and below only the short "-bin" row a bad value;
  // the accepted binary value logs neither.
  EXPECT_EQ(LogSink::Count(lines, ZUP_LOG_SEVERITY_ERROR,
                           "attempt to send invalid metadata key: Content-Type"),
            1u);
  EXPECT_EQ(LogSink::Count(lines, ZUP_LOG_SEVERITY_ERROR, "attempt to send invalid metadata value"),
            1u);
  // A reserved batch is refused before any op is looked at.
  kest_call *call = NewCall();
  kest_op close = Op(KEST_OP_SEND_CLOSE_FROM_CLIENT);
  // The op itself is valid, so the non-null last argument is the only reason to refuse the batch.
  EXPECT_EQ(kest_call_start_batch(call, &close, 1, Tag(1), Tag(2)), KEST_CALL_ERROR);
  ExpectNoEvent();
  // Sending did not hand the buffer over, so the test still owns it after both message rows.
  kest_byte_buffer_destroy(message);
}

TEST_F(LameClientTest, RefusedBatchLeavesNoTrace) {
  kest_call *call = NewCall();
  kest_metadata md[] = {Md("x-first", "1"), Md("x-second", "2")};
  kest_op send = SendMetadata(md, 2);
  kest_op no_message = Op(KEST_OP_SEND_MESSAGE);
  kest_op close = Op(KEST_OP_SEND_CLOSE_FROM_CLIENT);
  // The faulty op stands last, so the two before it have already been looked at when the batch is
  // refused.
  EXPECT_EQ(Start(call, {send, close, no_message}, 1), KEST_CALL_ERROR_INVALID_MESSAGE);
  ExpectNoEvent();
  // Neither earlier op took effect: both are accepted again.
  EXPECT_EQ(Start(call, {send, close}, 2), KEST_CALL_OK);
  ExpectEvent(2, 0);

  // A batch without ops has nothing that could fail, so it succeeds even on a lame channel.
  EXPECT_EQ(Start(call, {}, 3), KEST_CALL_OK);
  ExpectEvent(3, 1);
  ExpectNoEvent();
}

TEST_F(LameClientTest, UnreadEventsHoldTheSixSlots) {
  kest_call *call = NewCall();
  // Empty batches finish immediately, yet each holds its slot until its event is read from the
  // queue, so six of them fill the call.
  for (intptr_t tag = 1; tag <= 6; tag++) EXPECT_EQ(Start(call, {}, tag), KEST_CALL_OK);
  EXPECT_EQ(Start(call, {}, 7), KEST_CALL_ERROR_TOO_MANY_OPERATIONS);
  // Reading one event frees exactly one slot: batch 8 takes it and batch 9 is refused again.
  ExpectEvent(1, 1);
  EXPECT_EQ(Start(call, {}, 8), KEST_CALL_OK);
  EXPECT_EQ(Start(call, {}, 9), KEST_CALL_ERROR_TOO_MANY_OPERATIONS);
  // The refused batches announced nothing: exactly the six accepted events remain.
  for (intptr_t tag : {2, 3, 4, 5, 6, 8}) ExpectEvent(tag, 1);
  ExpectNoEvent();
}

TEST_F(LameClientTest, HeaderLegalityOfEveryByte) {
  for (int b = 0; b < 256; b++) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    // Upper-case letters are missing on purpose. Where char is signed, bytes from 128 up become
    // negative and fall outside both ranges, as they should.
    const bool key = c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    EXPECT_EQ(kest_header_key_is_legal(&c, 1), key ? 1 : 0);
    // Compares b and not c, so the result does not depend on whether char is signed. Space (0x20)
    // and tilde (0x7e) are the first and last legal bytes.
    EXPECT_EQ(kest_header_nonbin_value_is_legal(&c, 1), b >= 0x20 && b <= 0x7e ? 1 : 0);
  }
  // The two checks differ on empty input: a key needs at least one byte, a value does not.
  EXPECT_EQ(kest_header_key_is_legal("", 0), 0);
  EXPECT_EQ(kest_header_nonbin_value_is_legal("", 0), 1);
  // The length bounds the check, not a NUL.
  EXPECT_EQ(kest_header_key_is_legal("ok\0X", 2), 1);
  // Length 4 takes in the NUL and the upper-case X, both illegal in a key.
  EXPECT_EQ(kest_header_key_is_legal("ok\0X", 4), 0);
}

TEST_F(LameClientTest, BatchTraceLinesRedactCredentials) {
  kest_call *call = NewCall();
  kest_metadata md[] = {Md("x-k", "v"), Md("authorization", "Bearer secret-token")};
  kest_op send = SendMetadata(md, 2);
  kest_byte_buffer *received = nullptr;
  kest_op recv = Op(KEST_OP_RECV_MESSAGE);
  recv.data.recv_message = &received;
  // A named array, because the trace prints its address and the expected line below needs the same
  // one.
  const kest_op ops[] = {send, recv};
  // The tracer is on for this one call only, so the captured lines start with the batch line,
  // followed by one line for each op.
  kest_tracer_set_enabled("api", 1);
  LogSink::Start();
  EXPECT_EQ(kest_call_start_batch(call, ops, 2, Tag(1), nullptr), KEST_CALL_OK);
  const auto lines = LogSink::Stop();
  kest_tracer_set_enabled("api", 0);
  ExpectEvent(1, 0);

  char start[256];
  snprintf(start, sizeof(start),
           "kest_call_start_batch(call=%p, ops=%p, nops=2, tag=%p, reserved=%p)",
           static_cast<void *>(call), static_cast<const void *>(ops), Tag(1), nullptr);
  char recv_line[128];
  snprintf(recv_line, sizeof(recv_line), "ops[1]: RECV_MESSAGE ptr=%p",
           static_cast<void *>(&received));
  // Stops the test here if lines are missing, since the checks below index up to lines[2].
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, start);
  EXPECT_EQ(lines[0].severity, ZUP_LOG_SEVERITY_INFO);
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix
  // and leaves the form of the printed value open.
  EXPECT_EQ(lines[1].message.rfind("ops[0]: SEND_INITIAL_METADATA\nkey=x-k value=", 0), 0u)
      << lines[1].message;
  EXPECT_NE(lines[1].message.find("'v'"), std::string::npos) << lines[1].message;
  EXPECT_NE(lines[1].message.find("\nkey=authorization value=<redacted>"), std::string::npos)
      << lines[1].message;
  // Looks for a fragment of the token, so a partly printed credential fails as well.
  EXPECT_EQ(lines[1].message.find("secret"), std::string::npos) << lines[1].message;
  EXPECT_EQ(lines[2].message, recv_line);
}

TEST_F(LameClientTest, EveryCallEndsWithTheChannelStatus) {
  // Whichever receive op comes first, the status is the channel's; the batches that
  // receive nothing but the status fail.
  kest_metadata_array initial;
  // A non-null marker that must never be followed. It lets the last check tell that the receive op
  // really wrote nullptr, and did not just leave the variable alone.
  kest_byte_buffer *received = reinterpret_cast<kest_byte_buffer *>(Tag(1));
  struct Case {
    const char *name;
    std::function<kest_op()> first;
  };
  const std::vector<Case> cases = {
      {"initial metadata first",
       [&] {
         kest_op op = Op(KEST_OP_RECV_INITIAL_METADATA);
         op.data.recv_initial_metadata = &initial;
         return op;
       }},
      {"message first",
       [&] {
         kest_op op = Op(KEST_OP_RECV_MESSAGE);
         op.data.recv_message = &received;
         return op;
       }},
      {"close first", [] { return Op(KEST_OP_SEND_CLOSE_FROM_CLIENT); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set up afresh for each case and destroyed at its end, also in the cases that never receive
    // into it.
    kest_metadata_array_init(&initial);
    kest_call *call = NewCall();
    ASSERT_EQ(Start(call, {c.first()}, 1), KEST_CALL_OK);
    ExpectEvent(1, 0);
    // A second batch on the same call. It succeeds although the first one failed, because the
    // status is always there to be received.
    FinalStatus status;
    ASSERT_EQ(Start(call, {status.op()}, 2), KEST_CALL_OK);
    ExpectEvent(2, 1);
    EXPECT_EQ(status.code, KEST_STATUS_UNAVAILABLE);
    EXPECT_STREQ(status.details, "M");
    EXPECT_EQ(initial.count, 0u) << "status headers are not published";
    kest_metadata_array_destroy(&initial);
  }
  EXPECT_EQ(received, nullptr);
}

TEST_F(LameClientTest, CancellationComesBeforeTheChannelStatus) {
  struct Case {
    const char *name;
    std::function<void(kest_call *)> cancel;
    kest_status_code code;
    const char *details;
  };
  // The second row cancels twice: the code stays NOT_FOUND from the first call while the details
  // become "b" from the second, so the two are kept separately.
  const std::vector<Case> cases = {
      {"one cancel",
       [](kest_call *c) {
         kest_call_cancel_with_status(c, KEST_STATUS_FAILED_PRECONDITION, "x", nullptr);
       },
       KEST_STATUS_FAILED_PRECONDITION, "x"},
      {"first code, last details",
       [](kest_call *c) {
         kest_call_cancel_with_status(c, KEST_STATUS_NOT_FOUND, "a", nullptr);
         kest_call_cancel_with_status(c, KEST_STATUS_PERMISSION_DENIED, "b", nullptr);
       },
       KEST_STATUS_NOT_FOUND, "b"},
      {"plain cancel", [](kest_call *c) { kest_call_cancel(c, nullptr); }, KEST_STATUS_CANCELLED,
       "Cancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_call *call = NewCall();
    // Cancels before any batch is started, so the call already has a status of its own when the
    // channel's UNAVAILABLE and "M" could apply.
    c.cancel(call);
    FinalStatus status;
    ASSERT_EQ(Start(call, {status.op()}, 1), KEST_CALL_OK);
    ExpectEvent(1, 1);
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.details, c.details);
  }
}

TEST_F(LameClientTest, PeerTargetAndMessageCopy) {
  kest_call *call = NewCall();
  char *peer = kest_call_get_peer(call);
  // No connection exists, so the peer is simply the target that the channel was created with.
  EXPECT_STREQ(peer, "lame-target");
  zup_free(peer);
  char *target = kest_channel_get_target(channel_);
  EXPECT_STREQ(target, "lame-target");
  zup_free(target);

  // The channel keeps its own copy of the message; a NULL message becomes "".
  char *message = strdup("freed right away");
  kest_channel *copied = kest_lame_client_channel_create("t", KEST_STATUS_INTERNAL, message);
  free(message);
  kest_channel *empty = kest_lame_client_channel_create("t", KEST_STATUS_INTERNAL, nullptr);
  for (auto [channel, want] : {std::pair{copied, "freed right away"}, std::pair{empty, ""}}) {
    SCOPED_TRACE(want);
    // This call lives until TearDown, after both channels have been destroyed below, so it must
    // hold its own reference to its channel.
    kest_call *c = NewCall(channel);
    FinalStatus status;
    ASSERT_EQ(Start(c, {status.op()}, 1), KEST_CALL_OK);
    ExpectEvent(1, 1);
    EXPECT_EQ(status.code, KEST_STATUS_INTERNAL);
    EXPECT_STREQ(status.details, want);
  }
  // Calls keep their channel alive.
  kest_channel_destroy(copied);
  kest_channel_destroy(empty);
}

TEST_F(LameClientTest, PingFailsAtOnce) {
  kest_channel_ping(channel_, cq_, Tag(7), nullptr);
  ExpectEvent(7, 0);
}

TEST_F(LameClientTest, ConnectivityIsFatalAndWatchesEndAtTheirDeadline) {
  LogSink::Start();
  EXPECT_EQ(kest_channel_check_connectivity_state(channel_, 1), KEST_CHANNEL_FATAL_FAILURE);
  const auto lines = LogSink::Stop();
  EXPECT_EQ(LogSink::Count(lines, ZUP_LOG_SEVERITY_ERROR,
                           "kest_channel_check_connectivity_state called on something that is "
                           "not a (u)client channel, but 'lame-client'"),
            1u);

  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  // The state given differs from the fatal one reported above, yet the watch must not end early
  // because of that; it runs to its deadline and then fails.
  kest_channel_watch_connectivity_state(channel_, KEST_CHANNEL_IDLE,
                                        kest_public_test::MillisFromNow(50), cq_, Tag(8));
  // A past deadline, on the realtime clock.
  kest_channel_watch_connectivity_state(channel_, KEST_CHANNEL_IDLE,
                                        zup_inf_past(ZUP_CLOCK_REALTIME), cq_, Tag(9));
  // Tag 9 was started second but comes first, since its deadline had already passed while tag 8
  // has 50 ms to run.
  ExpectEvent(9, 0);
  ExpectEvent(8, 0);
  const zup_timespec waited = zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start);
  // 45 and not 50 leaves 5 ms for rounding and timer granularity, and still shows that the watch
  // really waited.
  EXPECT_GE(zup_time_to_millis(waited), 45);
}

}  // namespace
