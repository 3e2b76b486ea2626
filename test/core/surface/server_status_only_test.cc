// test-link: shared
// test-labels: threaded
// A server that answers a call of a method it does not have with its status alone (one
// batch, no initial metadata): the answer reaches our own client as status 12 with its
// text, whether or not the call asks for initial metadata, and a standard HTTP/2 client
// (Python's h2) sees it as one HEADERS frame that ends the stream. The server's batch
// completes either way.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "public_test_util.h"
#include "server_test_util.h"

namespace kest_test {
namespace {

using kest_public_test::FinalStatus;
using kest_public_test::Op;

constexpr char kMissing[] = "/kest.Test/Missing";

// Answers every call with status 12 "no such method" in a batch of that op alone, until
// told to stop; counts the batches that completed and how.
class StatusOnlyServer {
 public:
  StatusOnlyServer() {
    server_ = kest_server_create(nullptr, nullptr);
    cq_ = kest_completion_queue_create(nullptr);
    kest_server_register_completion_queue(server_, cq_, nullptr);
    port_ = kest_server_add_insecure_http2_port(server_, "127.0.0.1:0");
    kest_server_start(server_);
    thread_ = std::thread([this] { Serve(); });
  }

  ~StatusOnlyServer() {
    kest_completion_queue *cq = kest_completion_queue_create(nullptr);
    int tag = 0;
    kest_server_shutdown_and_notify(server_, cq, &tag);
    kest_server_cancel_all_calls(server_);
    thread_.join();
    EXPECT_EQ(KEST_OP_COMPLETE,
              kest_completion_queue_pluck(cq, &tag, MillisFromNow(kWaitMs), nullptr).type);
    kest_server_destroy(server_);
    DrainAndDestroy(cq);
    DrainAndDestroy(cq_);
  }

  int port() const { return port_; }
  int failed() const { return failed_.load(); }

  // Whether n batches completed with success within the usual wait (the client may
  // see the status before the server's write completes).
  bool Answered(int n) {
    zup_timespec deadline = MillisFromNow(kWaitMs);
    while (answered_.load() < n && !Passed(deadline)) usleep(1000);
    return answered_.load() == n;
  }

 private:
  void Serve() {
    for (;;) {
      kest_call *call = nullptr;
      kest_call_details details;
      kest_call_details_init(&details);
      kest_metadata_array md;
      kest_metadata_array_init(&md);
      int request_tag = 1;
      EXPECT_EQ(KEST_CALL_OK,
                kest_server_request_call(server_, &call, &details, &md, cq_, cq_, &request_tag));
      kest_event ev = kest_completion_queue_pluck(cq_, &request_tag, MillisFromNow(60000), nullptr);
      bool served = ev.type == KEST_OP_COMPLETE && ev.success;
      if (served) {
        kest_op status = Op(KEST_OP_SEND_STATUS_FROM_SERVER);
        status.data.send_status_from_server.status = KEST_STATUS_UNIMPLEMENTED;
        status.data.send_status_from_server.status_details = "no such method";
        int answer_tag = 2;
        EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, &status, 1, &answer_tag, nullptr));
        ev = kest_completion_queue_pluck(cq_, &answer_tag, MillisFromNow(kWaitMs), nullptr);
        EXPECT_EQ(KEST_OP_COMPLETE, ev.type) << "the status-only batch never completed";
        (ev.type == KEST_OP_COMPLETE && ev.success ? answered_ : failed_)++;
      }
      if (call != nullptr) kest_call_destroy(call);
      kest_call_details_destroy(&details);
      kest_metadata_array_destroy(&md);
      if (!served) break;
    }
  }

  kest_server *server_;
  kest_completion_queue *cq_;
  int port_;
  std::thread thread_;
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
};

// One request on a fresh connection; prints each frame the server sent on the stream
// ("HEADERS END_HEADERS,END_STREAM") and then the decoded response headers.
constexpr const char *kH2Client = R"PY(
import socket, sys
import h2.config, h2.connection, h2.events
from hyperframe.frame import Frame
port = int(sys.argv[1])
sock = socket.create_connection(('127.0.0.1', port), timeout=10)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding='utf-8'))
conn.initiate_connection()
sid = conn.get_next_available_stream_id()
conn.send_headers(sid, [(':method', 'POST'), (':scheme', 'http'), (':path', '/kest.Test/Missing'),
                        (':authority', '127.0.0.1'), ('content-type', 'application/kest'), ('te', 'trailers')],
                  end_stream=True)
sock.sendall(conn.data_to_send())
raw = b''
headers = None
done = False
while not done:
    data = sock.recv(65536)
    if not data:
        break
    raw += data
    for ev in conn.receive_data(data):
        if isinstance(ev, h2.events.ResponseReceived):
            headers = ev.headers
        if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
            done = True
    sock.sendall(conn.data_to_send())
sock.close()
while len(raw) >= 9:
    f, length = Frame.parse_frame_header(memoryview(raw[:9]))
    if f.stream_id == sid:
        print('%s %s' % (type(f).__name__.replace('Frame', '').upper(), ','.join(sorted(f.flags))))
    raw = raw[9 + length:]
for k, v in headers or []:
    print('%s: %s' % (k, v))
)PY";

std::string RunH2Client(int port) {
  char script[] = "/tmp/kest_status_only_XXXXXX";
  int fd = mkstemp(script);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  fputs(kH2Client, f);
  fclose(f);
  std::string cmd =
      "timeout 30 /usr/bin/python3 " + std::string(script) + " " + std::to_string(port) + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[512];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p != nullptr) {
    EXPECT_EQ(0, pclose(p)) << out;
  }
  unlink(script);
  return out;
}

TEST(ServerStatusOnly, OurClientAndAStandardClientGetTheStatusAlone) {
  kest_init();
  {
    StatusOnlyServer server;
    ASSERT_GT(server.port(), 0);
    std::string target = "127.0.0.1:" + std::to_string(server.port());
    kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
    ASSERT_NE(nullptr, channel);
    kest_completion_queue *cq = kest_completion_queue_create(nullptr);

    // Our client, with the usual unary batch.
    kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq, kMissing, nullptr,
                                               MillisFromNow(kWaitMs), nullptr);
    ASSERT_NE(nullptr, call);
    kest_metadata_array initial;
    kest_metadata_array_init(&initial);
    kest_byte_buffer *response = nullptr;
    FinalStatus final;
    kest_op ops[5] = {Op(KEST_OP_SEND_INITIAL_METADATA), Op(KEST_OP_SEND_CLOSE_FROM_CLIENT),
                      Op(KEST_OP_RECV_INITIAL_METADATA), Op(KEST_OP_RECV_MESSAGE), final.op()};
    ops[2].data.recv_initial_metadata = &initial;
    ops[3].data.recv_message = &response;
    ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops, 5, Tag(1), nullptr));
    kest_event ev = kest_completion_queue_pluck(cq, Tag(1), MillisFromNow(kWaitMs), nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_EQ(1, ev.success);
    EXPECT_EQ(KEST_STATUS_UNIMPLEMENTED, final.code);
    EXPECT_STREQ("no such method", final.details);
    EXPECT_EQ(nullptr, response);
    EXPECT_EQ(0u, initial.count);
    EXPECT_EQ(0u, final.trailing.count);
    kest_call_destroy(call);
    kest_metadata_array_destroy(&initial);

    // Our client, asking for the status alone: the one header block is the trailers, and
    // the HTTP response headers in it stay out of the trailing metadata.
    call = kest_channel_create_call(channel, nullptr, 0, cq, kMissing, nullptr,
                                    MillisFromNow(kWaitMs), nullptr);
    ASSERT_NE(nullptr, call);
    FinalStatus status_only;
    kest_op status_ops[3] = {Op(KEST_OP_SEND_INITIAL_METADATA), Op(KEST_OP_SEND_CLOSE_FROM_CLIENT),
                             status_only.op()};
    ASSERT_EQ(KEST_CALL_OK, kest_call_start_batch(call, status_ops, 3, Tag(2), nullptr));
    ev = kest_completion_queue_pluck(cq, Tag(2), MillisFromNow(kWaitMs), nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_EQ(1, ev.success);
    EXPECT_EQ(KEST_STATUS_UNIMPLEMENTED, status_only.code);
    EXPECT_STREQ("no such method", status_only.details);
    EXPECT_EQ(0u, status_only.trailing.count);
    kest_call_destroy(call);

    std::string frames = RunH2Client(server.port());
    EXPECT_EQ(frames,
              "HEADERS END_HEADERS,END_STREAM\n"
              ":status: 200\n"
              "content-type: application/kest\n"
              "kest-status: 12\n"
              "kest-message: no such method\n");

    EXPECT_TRUE(server.Answered(3));
    EXPECT_EQ(0, server.failed());
    kest_channel_destroy(channel);
    DrainAndDestroy(cq);
  }
  kest_shutdown();
}

}  // namespace
}  // namespace kest_test
