/*
 * Provides both ends of a unary call for tests that run client and server on one thread. A test
 * creates an EchoServer, opens a channel to its target and constructs a ClientCall, which starts
 * its batch at once; ServeOne() then answers and reports what the server saw in a ServedCall. Only
 * after that can the client's tag be plucked, and it must be before the ClientCall is destroyed.
 * Text() and Buffer() convert between strings and message buffers, and IntArgs builds the channel
 * arguments. Waits for events are bounded by kWaitMs, so a lost event becomes a test failure.
 */
#ifndef KEST_TEST_CORE_COMPRESSION_COMPRESSION_END2END_UTIL_H
#define KEST_TEST_CORE_COMPRESSION_COMPRESSION_END2END_UTIL_H

// A library server on loopback that answers each call with the message it received,
// and a client call of one batch, for the compression tests over real connections.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/surface/call.h"
#include "test/core/surface/public_test_util.h"
#include "test/core/surface/server_test_util.h"

namespace kest_test {

inline std::string Text(kest_byte_buffer *bb) {
  if (bb == nullptr) return "<none>";
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, bb);
  zup_slice s = kest_byte_buffer_reader_readall(&reader);
  std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
  zup_slice_unref(s);
  kest_byte_buffer_reader_destroy(&reader);
  return out;
}

inline kest_byte_buffer *Buffer(const std::string &text) {
  zup_slice s = zup_slice_from_copied_buffer(text.data(), text.size());
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(&s, 1);
  // Drops only this function's reference; the buffer keeps the bytes alive. The caller destroys
  // the returned buffer.
  zup_slice_unref(s);
  return bb;
}

// Integer channel arguments that outlive the list made of them.
class IntArgs {
 public:
  IntArgs(std::initializer_list<std::pair<const char *, int>> entries) {
    for (const auto &[key, value] : entries) {
      kest_arg a{};
      a.type = KEST_ARG_INTEGER;
      // Only the pointer is stored, so a key must outlive this object; string literals do. The
      // cast is there because the field is not const.
      a.key = const_cast<char *>(key);
      a.value.integer = value;
      args_.push_back(a);
    }
    // Set after the loop, because push_back may move the array and leave an earlier pointer
    // dangling.
    list_ = {args_.size(), args_.data()};
  }
  // No entries give null, the same as passing no arguments. Otherwise the pointer is valid for as
  // long as this object lives.
  const kest_channel_args *get() const { return args_.empty() ? nullptr : &list_; }

 private:
  std::vector<kest_arg> args_;
  kest_channel_args list_;
};

inline const char *FilterName(kest_call *call, size_t i) {
  kest_call_stack *stack = kest_call_get_call_stack(call);
  return i < stack->count ? kest_call_stack_element(stack, i)->filter->name : "<none>";
}

// What the server saw of one call.
struct ServedCall {
  // Stays false when no call came in time; the other fields then hold only their defaults.
  bool served = false;
  std::string message;  // "<none>" when no message arrived
  uint32_t flags = 0;   // of the received message
  kest_compression_algorithm algorithm = KEST_COMPRESS_IDENTITY;
  // One bit per algorithm: 7 means all three, 5 means identity and gzip without deflate.
  uint32_t accepted_by_peer = 0;
  std::string stack_element_1;
  kest_status_code status_sent = KEST_STATUS_OK;
};

class EchoServer {
 public:
  explicit EchoServer(const kest_channel_args *args = nullptr) {
    server_ = kest_server_create(args, nullptr);
    cq_ = kest_completion_queue_create(nullptr);
    kest_server_register_completion_queue(server_, cq_, nullptr);
    // Port 0 lets the system pick a free one, so tests running side by side do not collide. The
    // call returns the port chosen, which target() passes to clients. The queue is registered
    // before the server starts.
    port_ = kest_server_add_insecure_http2_port(server_, "127.0.0.1:0");
    kest_server_start(server_);
  }
  ~EchoServer() {
    // The shutdown event gets a queue of its own, apart from events still due on cq_. Cancelling
    // the open calls lets the shutdown finish without waiting for them, and the server is
    // destroyed only after that event.
    kest_completion_queue *cq = kest_completion_queue_create(nullptr);
    kest_server_shutdown_and_notify(server_, cq, Tag(999));
    kest_server_cancel_all_calls(server_);
    kest_completion_queue_pluck(cq, Tag(999), MillisFromNow(kWaitMs), nullptr);
    kest_server_destroy(server_);
    DrainAndDestroy(cq);
    DrainAndDestroy(cq_);
  }

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes one call and answers it: the echo of its message with status 0, or, when no
  // message arrived, no message and whatever status the call ended with.
  ServedCall ServeOne() {
    ServedCall seen;
    kest_call *call = nullptr;
    kest_call_details details;
    kest_call_details_init(&details);
    kest_metadata_array md;
    kest_metadata_array_init(&md);
    // cq_ is passed twice: for the new call's own events and for the notice that it arrived.
    // Distinct tags (100 to 102) tell the steps apart.
    EXPECT_EQ(KEST_CALL_OK,
              kest_server_request_call(server_, &call, &details, &md, cq_, cq_, Tag(100)));
    kest_event ev = kest_completion_queue_pluck(cq_, Tag(100), MillisFromNow(kWaitMs), nullptr);
    kest_call_details_destroy(&details);
    kest_metadata_array_destroy(&md);
    if (ev.type != KEST_OP_COMPLETE || !ev.success) {
      ADD_FAILURE() << "no call to serve";
      return seen;
    }
    seen.served = true;
    seen.stack_element_1 = FilterName(call, 1);
    kest_byte_buffer *payload = nullptr;
    kest_op read;
    memset(&read, 0, sizeof(read));
    read.op = KEST_OP_RECV_MESSAGE;
    read.data.recv_message = &payload;
    // The read is a batch of its own because its result decides whether the reply carries a
    // message.
    EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, &read, 1, Tag(101), nullptr));
    ev = kest_completion_queue_pluck(cq_, Tag(101), MillisFromNow(kWaitMs), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    seen.message = Text(payload);
    // These values are read from the call, so they must be taken before it is destroyed below.
    seen.flags = kest_call_test_only_get_message_flags(call);
    seen.algorithm = kest_call_test_only_get_compression_algorithm(call);
    seen.accepted_by_peer = kest_call_test_only_get_encodings_accepted_by_peer(call);
    if (payload != nullptr) {
      // Plain whatever the wire carried.
      EXPECT_EQ(kest_byte_buffer_length(payload), seen.message.size());
    }
    // The library writes here when the reply batch completes, so it must live until tag 102 is
    // plucked.
    int cancelled = -1;
    kest_op ops[4];
    memset(ops, 0, sizeof(ops));
    ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
    ops[1].op = KEST_OP_SEND_STATUS_FROM_SERVER;
    ops[1].data.send_status_from_server.status = KEST_STATUS_OK;
    ops[2].op = KEST_OP_RECV_CLOSE_ON_SERVER;
    ops[2].data.recv_close_on_server.cancelled = &cancelled;
    // The message operation sits last in the array so that it can be dropped by the count alone: 3
    // without a message, 4 with one.
    size_t nops = 3;
    if (payload != nullptr) {
      ops[3].op = KEST_OP_SEND_MESSAGE;
      ops[3].data.send_message = payload;
      nops = 4;
    }
    EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops, nops, Tag(102), nullptr));
    ev = kest_completion_queue_pluck(cq_, Tag(102), MillisFromNow(kWaitMs), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    // Released only after the pluck, since the reply batch sends this same buffer.
    kest_byte_buffer_destroy(payload);
    kest_call_destroy(call);
    return seen;
  }

 private:
  kest_server *server_;
  kest_completion_queue *cq_;
  int port_;
};

// One client call: every operation a unary call needs, in one batch.
struct ClientCall {
  kest_call *call = nullptr;
  kest_byte_buffer *request = nullptr;
  kest_byte_buffer *response = nullptr;
  kest_metadata_array initial;
  kest_public_test::FinalStatus final_status;
  // An alias for the code inside final_status, which the batch fills in; it means nothing before
  // the tag completes.
  kest_status_code &status = final_status.code;
  std::vector<kest_metadata> metadata;  // the batch's until it completes

  ClientCall(kest_channel *channel, kest_completion_queue *cq, const std::string &message,
             void *tag, std::vector<kest_metadata> to_send = {})
      : metadata(std::move(to_send)) {
    kest_metadata_array_init(&initial);
    // The deadline is infinite, so a call never ends by timing out; the limit is the caller's wait
    // on the tag.
    call = kest_channel_create_call(channel, nullptr, 0, cq, "/kest.Test/Echo", nullptr,
                                    zup_inf_future(ZUP_CLOCK_REALTIME), nullptr);
    request = Buffer(message);
    using kest_public_test::Op;
    // The positions matter: the lines below fill entries 1, 3 and 4 by index. The vector itself is
    // gone when the constructor returns, but the members its entries point at have to last until
    // the batch completes.
    std::vector<kest_op> ops = {kest_public_test::SendMetadata(metadata.data(), metadata.size()),
                                Op(KEST_OP_SEND_MESSAGE),
                                Op(KEST_OP_SEND_CLOSE_FROM_CLIENT),
                                Op(KEST_OP_RECV_INITIAL_METADATA),
                                Op(KEST_OP_RECV_MESSAGE),
                                final_status.op()};
    ops[1].data.send_message = request;
    ops[3].data.recv_initial_metadata = &initial;
    ops[4].data.recv_message = &response;
    EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops.data(), ops.size(), tag, nullptr));
  }
  // Run this only after the tag was plucked, because until then the batch may still write to
  // response, initial and final_status.
  ~ClientCall() {
    kest_call_destroy(call);
    kest_byte_buffer_destroy(request);
    kest_byte_buffer_destroy(response);
    kest_metadata_array_destroy(&initial);
  }
  // A copy would destroy the same handles twice, and the running batch points at this object's own
  // members.
  ClientCall(const ClientCall &) = delete;
  ClientCall &operator=(const ClientCall &) = delete;
};

}  // namespace kest_test

#endif
