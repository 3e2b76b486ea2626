/*
 * Stands in for the transport at the bottom of a channel stack, so that a test decides when and
 * how each op ends. An op that reaches fake_stream_op is copied into the call's FakeCall; the test
 * takes it back with TakeOp, fills its receive batches with Fill, answers a pending message with
 * HandMessage and ends it with Finish. One mutex per call guards the held ops and the cancelled
 * flag, another per channel guards the cancel log. The lookups take the last element of the stack,
 * so this filter has to be installed last.
 */
#ifndef KEST_TEST_CORE_SURFACE_CALL_TEST_FIXTURE_H
#define KEST_TEST_CORE_SURFACE_CALL_TEST_FIXTURE_H

// White-box call tests: channels whose only filter plays the transport. It holds every
// stream op until the test fills its receive batches, hands over messages and
// completes it; cancel ops are logged per channel (they outlive the call) and fail
// every op still held or sent later. In auto-complete mode it finishes each op at once
// instead.

#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/channel/channel_args.h"
#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/surface/call.h"
#include "src/core/surface/channel.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/metadata_batch.h"
#include "test/core/surface/public_test_util.h"

namespace kest_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeChannel {
  std::mutex mu;
  // The call pointer only identifies the call: an entry can outlive it, so compare the pointer and
  // do not follow it.
  std::vector<std::pair<kest_call *, kest_status_code>> cancels;
  // Read by fake_stream_op without taking mu, so set it before ops start.
  bool auto_complete = false;
  kest_channel_args *args_copy = nullptr; /* kept as a filter that keeps its args would */
};

// One message handed to the call: its bytes behind a slice-buffer stream.
struct FakeMessage {
  zup_slice_buffer sb;
  // Points into sb and is itself handed out by address, so a message must not move. The deque in
  // FakeCall leaves existing elements in place when it grows at the back.
  kest_slice_buffer_stream stream;
  FakeMessage() { zup_slice_buffer_init(&sb); }
  ~FakeMessage() { zup_slice_buffer_destroy(&sb); }
};

// Built inside the call element's data. The cells and messages back memory that batches and
// streams point to, so they are kept until the call is destroyed rather than dropped after use.
struct FakeCall {
  FakeChannel *chand;
  kest_call *call;
  std::mutex mu;
  bool cancelled = false;
  std::deque<kest_transport_stream_op> held;
  std::deque<kest_linked_mdelem> cells;
  std::deque<FakeMessage> messages;
};

// Reports failure through whichever closures the op has. The message pointer is cleared before its
// closure is queued, so the receiver finds null and not an old value.
inline void fake_fail_op(kest_exec_ctx *exec_ctx, kest_transport_stream_op *op) {
  if (op->recv_message_ready != nullptr) {
    *op->recv_message = nullptr;
    kest_exec_ctx_enqueue(exec_ctx, op->recv_message_ready, false, nullptr);
  }
  if (op->on_complete != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_complete, false, nullptr);
}

inline void fake_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                           kest_transport_stream_op *op) {
  FakeCall *calld = static_cast<FakeCall *>(elem->call_data);
  FakeChannel *chand = calld->chand;
  // Tested first, so that a cancel is logged and acted on in auto-complete mode too.
  if (op->cancel_with_status != KEST_STATUS_OK) {
    {
      std::lock_guard<std::mutex> lock(chand->mu);
      chand->cancels.push_back({calld->call, op->cancel_with_status});
    }
    std::deque<kest_transport_stream_op> held;
    {
      std::lock_guard<std::mutex> lock(calld->mu);
      // Setting the flag and emptying the queue under one lock leaves no gap: a concurrent op is
      // either in the swapped-out queue or sees the flag and fails below. A second cancel finds
      // nothing held, so no op is failed twice.
      calld->cancelled = true;
      held.swap(calld->held);
    }
    for (kest_transport_stream_op &h : held) fake_fail_op(exec_ctx, &h);
    if (op->on_complete != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_complete, true, nullptr);
    return;
  }
  // A receive-message op succeeds with a null message, which is the end of the stream. Receive
  // batches are left as they came.
  if (chand->auto_complete) {
    if (op->recv_message_ready != nullptr) {
      *op->recv_message = nullptr;
      kest_exec_ctx_enqueue(exec_ctx, op->recv_message_ready, true, nullptr);
    }
    if (op->on_complete != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_complete, true, nullptr);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(calld->mu);
    if (!calld->cancelled) {
      // Copies the op struct only. The batches, closures and message pointer it refers to stay the
      // caller's and must live until the test has answered.
      calld->held.push_back(*op);
      return;
    }
  }
  // Reached only on a cancelled call, after the lock's scope has closed.
  fake_fail_op(exec_ctx, op);
}

inline void fake_transport_op(kest_exec_ctx *exec_ctx, kest_channel_element *,
                              kest_transport_op *op) {
  if (op->send_ping != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->send_ping, true, nullptr);
  if (op->on_consumed != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
}

inline void fake_init_call(kest_exec_ctx *, kest_call_element *elem,
                           const kest_call_element_args *args) {
  FakeCall *calld = new (elem->call_data) FakeCall();
  calld->chand = static_cast<FakeChannel *>(elem->channel_data);
  // The call is found from element 0, the top of the stack, because elem is the fake's own element
  // and may sit below other filters.
  calld->call = kest_call_from_top_element(kest_call_stack_element(args->call_stack, 0));
}

inline void fake_destroy_call(kest_exec_ctx *, kest_call_element *elem) {
  // The object was made by placement new in memory the stack owns, so only the destructor runs
  // here.
  static_cast<FakeCall *>(elem->call_data)->~FakeCall();
}

inline void fake_init_channel(kest_exec_ctx *, kest_channel_element *elem,
                              kest_channel_element_args *args) {
  FakeChannel *chand = new (elem->channel_data) FakeChannel();
  chand->args_copy = kest_channel_args_copy(args->channel_args);
}

inline void fake_destroy_channel(kest_exec_ctx *, kest_channel_element *elem) {
  FakeChannel *chand = static_cast<FakeChannel *>(elem->channel_data);
  // FakeChannel holds the copy as a raw pointer and has no destructor of its own to release it.
  kest_channel_args_destroy(chand->args_copy);
  chand->~FakeChannel();
}

inline char *fake_get_peer(kest_exec_ctx *, kest_call_element *) { return nullptr; }

// The entries are positional and must follow the field order of kest_channel_filter. The two sizes
// reserve the memory in which the init functions construct FakeCall and FakeChannel.
inline const kest_channel_filter kFakeTransportFilter = {fake_stream_op,
                                                         fake_transport_op,
                                                         sizeof(FakeCall),
                                                         fake_init_call,
                                                         kest_call_stack_ignore_set_pollset,
                                                         fake_destroy_call,
                                                         sizeof(FakeChannel),
                                                         fake_init_channel,
                                                         fake_destroy_channel,
                                                         fake_get_peer,
                                                         "fake-transport"};

// The fake is the last element, under whatever filters a test stacks on it.
inline FakeCall *Fake(kest_call *call) {
  kest_call_stack *stack = kest_call_get_call_stack(call);
  return static_cast<FakeCall *>(kest_call_stack_element(stack, stack->count - 1)->call_data);
}

inline FakeChannel *FakeOf(kest_channel *channel) {
  return static_cast<FakeChannel *>(
      kest_channel_stack_last_element(kest_channel_get_channel_stack(channel))->channel_data);
}

inline size_t HeldCount(kest_call *call) {
  FakeCall *f = Fake(call);
  // The count is a snapshot; another thread may change it once the lock is released.
  std::lock_guard<std::mutex> lock(f->mu);
  return f->held.size();
}

// The oldest held op, taken out of the fake transport.
inline kest_transport_stream_op TakeOp(kest_call *call) {
  FakeCall *f = Fake(call);
  std::lock_guard<std::mutex> lock(f->mu);
  EXPECT_FALSE(f->held.empty());
  // After the recorded failure, a zeroed op lets the test go on: Finish does nothing with its null
  // on_complete. HandMessage still needs a real receive-message op.
  if (f->held.empty()) return kest_transport_stream_op{};
  kest_transport_stream_op op = f->held.front();
  f->held.pop_front();
  return op;
}

// Adds received headers to a batch, as the transport's parser does.
inline void Fill(kest_call *call, kest_metadata_batch *batch, const Headers &headers) {
  FakeCall *f = Fake(call);
  for (const auto &[key, value] : headers) {
    // The cell is created first because the batch links it in place; it must stay at that address.
    f->cells.emplace_back();
    kest_metadata_batch_add_tail(
        batch, &f->cells.back(),
        kest_mdelem_from_string_and_buffer(
            key.c_str(), reinterpret_cast<const uint8_t *>(value.data()), value.size()));
  }
}

inline void Finish(const kest_transport_stream_op &op, bool success) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  if (op.on_complete != nullptr) kest_exec_ctx_enqueue(&exec_ctx, op.on_complete, success, nullptr);
  // Runs the queued closure before returning, so the test can look at its effects straight away.
  kest_exec_ctx_finish(&exec_ctx);
}

// Hands over a message made of pieces (or, with no pieces and end set, the end of the
// stream) to a held receive-message op.
inline void HandMessage(kest_call *call, const kest_transport_stream_op &op,
                        const std::vector<std::string> &pieces, uint32_t flags = 0,
                        bool end = false) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // With end set, pieces and flags are ignored. No pieces without end gives an empty message,
  // which is a non-null stream.
  if (end) {
    *op.recv_message = nullptr;
  } else {
    FakeCall *f = Fake(call);
    f->messages.emplace_back();
    FakeMessage &m = f->messages.back();
    for (const std::string &p : pieces) {
      zup_slice_buffer_add(&m.sb, zup_slice_from_copied_buffer(p.data(), p.size()));
    }
    kest_slice_buffer_stream_init(&m.stream, &m.sb, flags);
    *op.recv_message = &m.stream.base;
  }
  // Success is true for the end of the stream as well. The op's on_complete is not touched, so the
  // test still has to call Finish.
  kest_exec_ctx_enqueue(&exec_ctx, op.recv_message_ready, true, nullptr);
  kest_exec_ctx_finish(&exec_ctx);
}

// The headers of a sent batch, in order.
inline Headers HeadersOf(const kest_metadata_batch *batch) {
  Headers out;
  for (const kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    // Copies key and value, so the result stays usable after the batch is gone. The explicit
    // length keeps zero bytes in a value.
    out.emplace_back(
        kest_mdstr_as_c_string(l->md->key),
        std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(l->md->value->slice)),
                    ZUP_SLICE_LENGTH(l->md->value->slice)));
  }
  return out;
}

using kest_public_test::FinalStatus;
using kest_public_test::Op;

// Gives the application's metadata array the same form as HeadersOf, so both can be compared with
// a plain list.
inline Headers Published(const kest_metadata_array &array) {
  Headers out;
  for (size_t i = 0; i < array.count; i++) {
    out.emplace_back(array.metadata[i].key,
                     std::string(array.metadata[i].value, array.metadata[i].value_length));
  }
  return out;
}

}  // namespace kest_test

#endif
