// test-labels: threaded
// The main road through the public interface: a client channel and a server on
// loopback, unary calls of six-operation client batches that the server reads, answers
// and ends with its status; on one thread and with a thread per server queue.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "test/core/surface/public_test_util.h"
#include "test/core/surface/server_test_util.h"

namespace kest_test {
namespace {

constexpr char kEcho[] = "/kest.Test/Echo";
constexpr char kEchoPayload[] = "/kest.Test/EchoPayload";

std::string Text(kest_byte_buffer *bb) {
  if (bb == nullptr) return "<none>";
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, bb);
  zup_slice s = kest_byte_buffer_reader_readall(&reader);
  // Copied out by length before the slice is released, so the text may hold zero bytes.
  std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
  zup_slice_unref(s);
  kest_byte_buffer_reader_destroy(&reader);
  return out;
}

// The local slice reference is dropped once the buffer exists, which leaves the caller one thing
// to release: the returned buffer, with kest_byte_buffer_destroy.
kest_byte_buffer *Buffer(const std::string &text) {
  zup_slice s = zup_slice_from_copied_buffer(text.data(), text.size());
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(&s, 1);
  zup_slice_unref(s);
  return bb;
}

std::string Value(const kest_metadata &md) { return std::string(md.value, md.value_length); }

// What the server saw of one call.
struct Seen {
  std::string method;
  // A count rather than a flag, so that a header delivered twice shows as 2 and fails the check
  // for exactly 1.
  int user_agents = 0;
  std::string user_agent;
  int pseudo_headers = 0;
};

// The server side: registered methods answered from a queue. serve_one takes one call
// of either method and answers it: the echo of its message with status 0, or, for a
// message "fail", status 5 "nope" with the trailer "x-k: v".
class EchoServer {
 public:
  // Methods, queues and the port are all set up before the server starts. Each queue is registered
  // with the server, since ServeOne files its requests on them.
  EchoServer(size_t queues) {
    server_ = kest_server_create(nullptr, nullptr);
    echo_ = kest_server_register_method(server_, kEcho, nullptr);
    echo_payload_ = kest_server_register_method(server_, kEchoPayload, nullptr);
    for (size_t i = 0; i < queues; i++) {
      cqs_.push_back(kest_completion_queue_create(nullptr));
      kest_server_register_completion_queue(server_, cqs_.back(), nullptr);
    }
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen number
    // is kept for the client's target.
    port_ = kest_server_add_insecure_http2_port(server_, "127.0.0.1:0");
    kest_server_start(server_);
  }

  int port() const { return port_; }
  kest_server *server() { return server_; }
  kest_completion_queue *cq(size_t i) { return cqs_[i]; }

  // One call of method on queue i; false when the request failed (shutdown).
  bool ServeOne(size_t i, bool with_payload, Seen *seen) {
    kest_completion_queue *cq = cqs_[i];
    kest_call *call = nullptr;
    zup_timespec deadline;
    kest_metadata_array md;
    kest_metadata_array_init(&md);
    kest_byte_buffer *payload = nullptr;
    // Tags in this class are addresses of locals, which makes them distinct within a call; the
    // numbers stored in them are not read.
    int tag_request = 1;
    // With a payload pointer the message arrives together with the request. Without one, payload
    // stays null here and a batch of its own reads it below, so both ways meet at Text(payload).
    EXPECT_EQ(KEST_CALL_OK, kest_server_request_registered_call(
                                server_, with_payload ? echo_payload_ : echo_, &call, &deadline,
                                &md, with_payload ? &payload : nullptr, cq, cq, &tag_request));
    kest_event ev = kest_completion_queue_pluck(cq, &tag_request, MillisFromNow(kWaitMs), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    if (ev.type != KEST_OP_COMPLETE || !ev.success) {
      kest_metadata_array_destroy(&md);
      return false;
    }
    for (size_t k = 0; k < md.count; k++) {
      std::string key = md.metadata[k].key;
      if (key == "user-agent") {
        seen->user_agents++;
        seen->user_agent = Value(md.metadata[k]);
      }
      if (!key.empty() && key[0] == ':') seen->pseudo_headers++;
    }
    int tag_read = 2;
    if (!with_payload) {
      kest_op read;
      memset(&read, 0, sizeof(read));
      read.op = KEST_OP_RECV_MESSAGE;
      read.data.recv_message = &payload;
      EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, &read, 1, &tag_read, nullptr));
      ev = kest_completion_queue_pluck(cq, &tag_read, MillisFromNow(kWaitMs), nullptr);
      EXPECT_EQ(1, ev.success);
    }
    std::string text = Text(payload);
    // "message 7" gives an OK status and four ops, the last echoing the text. "fail" gives
    // NOT_FOUND, "nope", one trailer and three ops, with no reply.
    bool fail = text == "fail";
    kest_metadata trailer;
    memset(&trailer, 0, sizeof(trailer));
    trailer.key = "x-k";
    trailer.value = "v";
    trailer.value_length = 1;
    // Starts at a value that is neither 0 nor 1, so the check below also fails if the close op
    // never writes it.
    int cancelled = -1;
    kest_op ops[4];
    memset(ops, 0, sizeof(ops));
    ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
    ops[1].op = KEST_OP_SEND_STATUS_FROM_SERVER;
    ops[1].data.send_status_from_server.status = fail ? KEST_STATUS_NOT_FOUND : KEST_STATUS_OK;
    ops[1].data.send_status_from_server.status_details = fail ? "nope" : nullptr;
    ops[1].data.send_status_from_server.trailing_metadata_count = fail ? 1 : 0;
    ops[1].data.send_status_from_server.trailing_metadata = fail ? &trailer : nullptr;
    ops[2].op = KEST_OP_RECV_CLOSE_ON_SERVER;
    ops[2].data.recv_close_on_server.cancelled = &cancelled;
    // The reply op sits last so that nops can leave it out on failure. It comes after the status
    // op in the array, yet the client expects both the text and the status, so array position does
    // not decide what is sent first.
    kest_byte_buffer *reply = fail ? nullptr : Buffer(text);
    size_t nops = 3;
    if (!fail) {
      ops[3].op = KEST_OP_SEND_MESSAGE;
      ops[3].data.send_message = reply;
      nops = 4;
    }
    int tag_answer = 3;
    EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops, nops, &tag_answer, nullptr));
    // The ops point at trailer, cancelled and reply, so the batch has to finish before these are
    // released or go out of scope.
    ev = kest_completion_queue_pluck(cq, &tag_answer, MillisFromNow(kWaitMs), nullptr);
    EXPECT_EQ(1, ev.success);
    // The server's own non-OK status counts as the call's end by cancellation.
    EXPECT_EQ(fail ? 1 : 0, cancelled);
    kest_byte_buffer_destroy(reply);
    kest_byte_buffer_destroy(payload);
    kest_metadata_array_destroy(&md);
    kest_call_destroy(call);
    return true;
  }

  // A request still waiting fails with the shutdown.
  void Shutdown() {
    kest_call *call = nullptr;
    zup_timespec deadline;
    kest_metadata_array md;
    kest_metadata_array_init(&md);
    int tag_pending = 4;
    // Filed before the shutdown so that there is a waiting request for it to fail.
    EXPECT_EQ(KEST_CALL_OK,
              kest_server_request_registered_call(server_, echo_, &call, &deadline, &md, nullptr,
                                                  cqs_[0], cqs_[0], &tag_pending));
    // The shutdown is announced on a queue of its own, not registered with the server, which keeps
    // its event apart from the failed request on the first queue.
    kest_completion_queue *cq = kest_completion_queue_create(nullptr);
    int tag = 0;
    kest_server_shutdown_and_notify(server_, cq, &tag);
    kest_event ev = kest_completion_queue_pluck(cq, &tag, MillisFromNow(kWaitMs), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    ev = kest_completion_queue_pluck(cqs_[0], &tag_pending, MillisFromNow(kWaitMs), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_EQ(0, ev.success);
    // A failed request hands out no call, so there is nothing to destroy but the metadata array.
    EXPECT_EQ(nullptr, call);
    kest_metadata_array_destroy(&md);
    // The server goes only after its shutdown event was plucked, and before the queues it was
    // registered with.
    kest_server_destroy(server_);
    DrainAndDestroy(cq);
    for (kest_completion_queue *q : cqs_) DrainAndDestroy(q);
  }

 private:
  kest_server *server_;
  void *echo_;
  void *echo_payload_;
  // Owned by this object but released in Shutdown, not by a destructor, so a test ends with
  // exactly one Shutdown and does not use the server afterwards.
  std::vector<kest_completion_queue *> cqs_;
  int port_;
};

// One client call with its six operations in one batch.
struct ClientCall {
  kest_call *call = nullptr;
  kest_byte_buffer *request = nullptr;
  kest_byte_buffer *response = nullptr;
  kest_metadata_array initial;
  kest_public_test::FinalStatus final;

  // Starts the batch at once. The ops hold addresses of initial, response and final, so the object
  // must stay in place until the caller has plucked tag.
  ClientCall(kest_channel *channel, kest_completion_queue *cq, const char *method,
             const std::string &message, void *tag) {
    using kest_public_test::Op;
    kest_metadata_array_init(&initial);
    // The call itself has no deadline; a stuck call is noticed by the bounded pluck in the test.
    call = kest_channel_create_call(channel, nullptr, 0, cq, method, nullptr,
                                    zup_inf_future(ZUP_CLOCK_REALTIME), nullptr);
    request = Buffer(message);
    kest_op ops[6] = {Op(KEST_OP_SEND_INITIAL_METADATA),  Op(KEST_OP_SEND_MESSAGE),
                      Op(KEST_OP_SEND_CLOSE_FROM_CLIENT), Op(KEST_OP_RECV_INITIAL_METADATA),
                      Op(KEST_OP_RECV_MESSAGE),           final.op()};
    ops[1].data.send_message = request;
    ops[3].data.recv_initial_metadata = &initial;
    ops[4].data.recv_message = &response;
    EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops, 6, tag, nullptr));
  }
  // The call is destroyed before the buffers and arrays its batch pointed at. The final member is
  // destroyed after this body, which frees the trailers and details last.
  ~ClientCall() {
    kest_call_destroy(call);
    kest_byte_buffer_destroy(request);
    kest_byte_buffer_destroy(response);
    kest_metadata_array_destroy(&initial);
  }
};

class MainRoad : public ::testing::TestWithParam<bool> {};  // a thread per server queue?

TEST_P(MainRoad, UnaryCallsStatusTrailersAndShutdown) {
  bool threaded = GetParam();
  kest_init();
  EchoServer server(threaded ? 2 : 1);
  ASSERT_GT(server.port(), 0);
  std::string target = "127.0.0.1:" + std::to_string(server.port());
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
  ASSERT_NE(nullptr, channel);
  kest_completion_queue *client_cq = kest_completion_queue_create(nullptr);

  struct Step {
    const char *method;
    bool with_payload;
  };
  // Indexed by i % 2 on both sides: call 6 is kEcho with a separate read, call 7 is kEchoPayload
  // with the message in the request.
  const Step steps[] = {{kEcho, false}, {kEchoPayload, true}};
  // One slot per call, so the two server threads write to different elements and need no lock.
  Seen seen[100];
  std::vector<std::thread> servers;
  std::atomic<int> served{0};
  if (threaded) {
    // Each queue's thread serves its share; requests of both methods alternate.
    for (size_t q = 0; q < 2; q++) {
      // q is captured by value because the loop changes it while the thread runs.
      servers.emplace_back([&, q] {
        // Queue 0 takes calls 0, 2 to 98 and queue 1 takes 1, 3 to 99. The client sends the calls
        // one after another, so slot i describes the client's call i.
        for (int i = static_cast<int>(q); i < 100; i += 2) {
          if (server.ServeOne(q, steps[i % 2].with_payload, &seen[i])) served++;
        }
      });
    }
  }
  for (int i = 0; i < 100; i++) {
    SCOPED_TRACE(i);
    const Step &step = steps[i % 2];
    std::string message = "message " + std::to_string(i);
    ClientCall c(channel, client_cq, step.method, message, Tag(i + 1));
    if (!threaded) {
      // One thread: the server takes its call while the client's batch is pending.
      ASSERT_TRUE(server.ServeOne(0, step.with_payload, &seen[i]));
    }
    kest_event ev =
        kest_completion_queue_pluck(client_cq, Tag(i + 1), MillisFromNow(kWaitMs), nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_EQ(1, ev.success);
    EXPECT_EQ(KEST_STATUS_OK, c.final.code);
    EXPECT_EQ(message, Text(c.response));
  }
  // Joining makes the threads' writes to seen visible before they are read below; without threads
  // the vector is empty.
  for (std::thread &t : servers) t.join();
  if (threaded) {
    EXPECT_EQ(100, served.load());
  }
  for (const Seen &s : seen) {
    EXPECT_EQ(1, s.user_agents);
    EXPECT_EQ("kest-c/0.13.0.0 (linux)", s.user_agent);
    EXPECT_EQ(0, s.pseudo_headers);
  }

  // A status with details and a trailer arrives intact.
  {
    ClientCall c(channel, client_cq, kEcho, "fail", Tag(200));
    // Served from a helper thread in both modes. The per-queue threads have been joined, so queue
    // 0 is free, and seen[0] can be reused because its checks are done.
    std::thread serve([&] { server.ServeOne(0, false, &seen[0]); });
    kest_event ev =
        kest_completion_queue_pluck(client_cq, Tag(200), MillisFromNow(kWaitMs), nullptr);
    serve.join();
    // The batch succeeds although the call ended with NOT_FOUND: success tells that the ops
    // completed, while the call's outcome is in final.code.
    EXPECT_EQ(1, ev.success);
    EXPECT_EQ(KEST_STATUS_NOT_FOUND, c.final.code);
    EXPECT_STREQ("nope", c.final.details);
    ASSERT_EQ(1u, c.final.trailing.count);
    EXPECT_STREQ("x-k", c.final.trailing.metadata[0].key);
    EXPECT_EQ("v", Value(c.final.trailing.metadata[0]));
  }

  server.Shutdown();
  // The client's channel leaves READY once the server has gone.
  zup_timespec deadline = MillisFromNow(kWaitMs);
  kest_connectivity_state state;
  while ((state = kest_channel_check_connectivity_state(channel, 0)) == KEST_CHANNEL_READY &&
         !Passed(deadline)) {
    // No batch is pending on this queue, so the wait only paces the loop in steps of 10 ms.
    kest_completion_queue_next(client_cq, MillisFromNow(10), nullptr);
  }
  EXPECT_NE(KEST_CHANNEL_READY, state);
  kest_channel_destroy(channel);
  DrainAndDestroy(client_cq);
  // All objects are released by now, and the elapsed time of kest_shutdown alone is compared with
  // two seconds; a negative result from zup_time_cmp means it was shorter.
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_shutdown();
  EXPECT_LT(zup_time_cmp(zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start),
                         zup_time_from_seconds(2, ZUP_TIMESPAN)),
            0)
      << "kest_shutdown waited for objects still alive";
}

// The name generator replaces the default suffixes 0 and 1, so a run appears as
// Threads/MainRoad.UnaryCallsStatusTrailersAndShutdown/OneThread.
INSTANTIATE_TEST_SUITE_P(Threads, MainRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("ThreadPerQueue")
                                             : std::string("OneThread");
                         });

}  // namespace
}  // namespace kest_test
