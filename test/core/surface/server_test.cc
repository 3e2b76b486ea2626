// The server through its public interface, with raw HTTP/2 peers: routing of calls to
// registered methods and requests, bad requests, request slots, shutdown with its
// waiters and GOAWAY, cancel-all, the progress line, and ports.

#include <netdb.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "test/core/surface/server_test_util.h"
#include "test/core/util/log_capture.h"

namespace kest_test {
namespace {

// One filed request and what it receives.
struct Request {
  // The starting value is neither null nor a real call, so a later check for nullptr after a
  // failed request shows that the server stored null and did not just leave the field alone.
  kest_call *call = reinterpret_cast<kest_call *>(1);  // the request must overwrite it
  kest_call_details details;
  kest_metadata_array metadata;
  // Filled for requests filed with RequestMethod; a request filed with RequestAny gets its
  // deadline in details.deadline instead.
  zup_timespec deadline;
  Request() {
    kest_call_details_init(&details);
    kest_metadata_array_init(&metadata);
  }
  // Frees the details and metadata but not the call, which each test destroys itself once it has
  // been published.
  ~Request() {
    kest_call_details_destroy(&details);
    kest_metadata_array_destroy(&metadata);
  }
  // The null check matters because building a std::string from a null pointer is undefined; an
  // unfilled host reads as empty.
  std::string host() const { return details.host ? details.host : ""; }
  std::string method() const { return details.method ? details.method : ""; }
};

// The server's end of a call: its event comes when the call is over.
kest_call_error StartRecvClose(kest_call *call, int *cancelled, void *tag) {
  kest_op op;
  // Zeroes the members that are not set below, so the batch does not start with stack garbage.
  memset(&op, 0, sizeof(op));
  op.op = KEST_OP_RECV_CLOSE_ON_SERVER;
  // The server side writes through this pointer later, so the caller's int has to stay alive until
  // the event for tag has arrived.
  op.data.recv_close_on_server.cancelled = cancelled;
  return kest_call_start_batch(call, &op, 1, tag, nullptr);
}

// Gives each test a new server whose requests, calls and shutdown all report to the one queue cq_.
// Most tests read it through events_, and rely on being able to wait for tags in another order
// than they arrived; a few read cq_ directly to see what is there at that moment.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    cq_ = kest_completion_queue_create(nullptr);
    server_ = kest_server_create(nullptr, nullptr);
    // Makes cq_ one of the server's own queues; requests that name a queue not registered this way
    // are refused.
    kest_server_register_completion_queue(server_, cq_, nullptr);
    events_ = std::make_unique<EventLog>(cq_);
  }

  // The order matters: the shutdown needs both events_ and cq_ to deliver its event, events_ works
  // on cq_ and so goes before the queue is destroyed, and the library goes down last.
  void TearDown() override {
    if (server_ != nullptr) ShutdownAndDestroy();
    events_.reset();
    DrainAndDestroy(cq_);
    kest_shutdown();
  }

  // Port 0 in the address lets the system pick a free port, and the number returned is the one
  // peers must connect to. Methods that a peer should reach have to be registered before it
  // connects.
  int StartWithPort() {
    int port = kest_server_add_insecure_http2_port(server_, "127.0.0.1:0");
    EXPECT_GT(port, 0);
    kest_server_start(server_);
    return port;
  }

  // A peer whose waits drive the server through the test's queue.
  std::unique_ptr<RawPeer> Peer(int port) {
    auto peer = std::make_unique<RawPeer>(port);
    // The lambda reaches events_ through the fixture, so a peer must not wait after events_ is
    // reset. Peers are locals of the test bodies and are gone before TearDown runs.
    peer->set_pump([this] { events_->Pump(10); });
    return peer;
  }

  // The server keeps pointers into *r until the event for tag arrives, so r must neither move nor
  // die before that. A failed ASSERT_EQ here returns from this helper only; the test itself runs
  // on.
  void RequestAny(Request *r, void *tag) {
    ASSERT_EQ(KEST_CALL_OK, kest_server_request_call(server_, &r->call, &r->details, &r->metadata,
                                                     cq_, cq_, tag));
  }

  // Takes a handle from kest_server_register_method. No details are passed, so method() and host()
  // tell nothing about such a request; the deadline has its own field.
  void RequestMethod(void *rm, Request *r, void *tag) {
    ASSERT_EQ(KEST_CALL_OK,
              kest_server_request_registered_call(server_, rm, &r->call, &r->deadline, &r->metadata,
                                                  nullptr, cq_, cq_, tag));
  }

  // Shuts down, expecting the calls still open to have been destroyed by the test.
  void ShutdownAndDestroy() {
    // The tag lies outside those of the tests that use this helper, so its event cannot be
    // mistaken for a request's.
    kest_server_shutdown_and_notify(server_, cq_, Tag(9999));
    kest_event ev = events_->Wait(Tag(9999));
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type) << "shutdown did not complete";
    // Destroying has to wait for the shutdown event, because the server asserts that its listeners
    // have ended.
    kest_server_destroy(server_);
    server_ = nullptr;
  }

  kest_completion_queue *cq_ = nullptr;
  // Null once a test has destroyed the server itself, which tells TearDown to leave it alone.
  kest_server *server_ = nullptr;
  std::unique_ptr<EventLog> events_;
};

// All three requests wait while each call comes in, so a call routed wrongly would complete
// another tag than the expected one.
TEST_F(ServerTest, RoutesByPathThenHostBoundRegistrationsFirst) {
  void *any_host = kest_server_register_method(server_, "/a", nullptr);
  void *host_h = kest_server_register_method(server_, "/a", "h");
  ASSERT_NE(nullptr, any_host);
  ASSERT_NE(nullptr, host_h);
  auto peer = Peer(StartWithPort());
  ASSERT_TRUE(peer->connected());

  // Each value serves both as the request's tag and as its index in requests; element 0 is unused
  // because the values start at 1.
  enum Target { ANY_HOST = 1, HOST_H = 2, UNREGISTERED = 3 };
  // Paths must match exactly: "/a/" with host "h" goes to the unregistered request although "/a"
  // is registered for that host.
  struct Case {
    const char *path;
    const char *authority;
    Target target;
  } cases[] = {
      {"/a", "h", HOST_H},       {"/a", "x", ANY_HOST},
      {"/a", "h:80", ANY_HOST},  // a port makes it another host
      {"/b", "x", UNREGISTERED}, {"/a/", "h", UNREGISTERED},
  };
  Request requests[4];
  RequestMethod(any_host, &requests[ANY_HOST], Tag(ANY_HOST));
  RequestMethod(host_h, &requests[HOST_H], Tag(HOST_H));
  RequestAny(&requests[UNREGISTERED], Tag(UNREGISTERED));
  uint32_t stream_id = 1;
  // Streams opened by a client have odd, rising ids, so the five cases use 1, 3, 5, 7 and 9 on the
  // one connection.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + "@" + c.authority);
    peer->SendHeaders(stream_id, RequestHeaders(c.path, c.authority), true);
    stream_id += 2;
    kest_event ev = events_->Wait(Tag(c.target));
    ASSERT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_EQ(1, ev.success);
    Request &r = requests[c.target];
    ASSERT_NE(nullptr, r.call);
    if (c.target == UNREGISTERED) {
      EXPECT_EQ(c.path, r.method());
      EXPECT_EQ(c.authority, r.host());
    }
    // The default deadline: the infinite future of the realtime clock.
    zup_timespec deadline = c.target == UNREGISTERED ? r.details.deadline : r.deadline;
    EXPECT_EQ(0, zup_time_cmp(zup_inf_future(ZUP_CLOCK_REALTIME), deadline));
    EXPECT_EQ(ZUP_CLOCK_REALTIME, deadline.clock_type);
    EXPECT_EQ(0u, events_->pending()) << "another request took a call too";
    kest_call_destroy(r.call);
    // Rebuilds the request in place, which frees its buffers and restores the marker in call while
    // the address stays the same. Assigning a new Request would copy raw pointers that the
    // temporary's destructor then frees.
    r.~Request();
    new (&r) Request();
    if (c.target == UNREGISTERED) {
      RequestAny(&r, Tag(c.target));
    } else {
      RequestMethod(c.target == ANY_HOST ? any_host : host_h, &r, Tag(c.target));
    }
  }
  // Three requests are filed again by now and point into the local array, so the server must let
  // go of them before the test returns.
  ShutdownAndDestroy();
  for (int t : {1, 2, 3}) {
    kest_event ev = events_->Wait(Tag(t));
    EXPECT_EQ(0, ev.success) << "request " << t;
    EXPECT_EQ(nullptr, requests[t].call);
  }
}

// Each transport matches with the table built when it was set up.
TEST_F(ServerTest, MethodsRegisteredLaterServeOnlyLaterConnections) {
  int port = StartWithPort();
  auto early = Peer(port);
  // The ping makes sure the first connection is set up before "/late" is registered; a mere
  // connect could still be waiting to be accepted.
  ASSERT_TRUE(early->Ping());
  void *late = kest_server_register_method(server_, "/late", nullptr);
  auto later = Peer(port);
  ASSERT_TRUE(later->Ping());
  Request any, registered;
  RequestAny(&any, Tag(1));
  RequestMethod(late, &registered, Tag(2));
  // Both requests are waiting and the path is the same on both connections, so only the time of
  // connecting decides which one completes.
  early->SendHeaders(1, RequestHeaders("/late", "x"), true);
  ASSERT_EQ(1, events_->Wait(Tag(1)).success);
  EXPECT_EQ("/late", any.method());
  later->SendHeaders(1, RequestHeaders("/late", "x"), true);
  ASSERT_EQ(1, events_->Wait(Tag(2)).success);
  kest_call_destroy(any.call);
  kest_call_destroy(registered.call);
}

// Details buffers grow to at least twice their size when a text does not fit, and keep
// their size when it does.
TEST_F(ServerTest, CallDetailsBuffersGrowOnlyWhenNeeded) {
  auto peer = Peer(StartWithPort());
  Request r;
  // The buffers come from zup_malloc because the details own them: the server may replace them,
  // and the Request destructor releases them.
  r.details.method = static_cast<char *>(zup_malloc(2));
  r.details.method_capacity = 2;
  r.details.host = static_cast<char *>(zup_malloc(2));
  r.details.host_capacity = 2;
  RequestAny(&r, Tag(1));
  peer->SendHeaders(1, RequestHeaders("/abcdef", "h"), true);
  ASSERT_EQ(1, events_->Wait(Tag(1)).success);
  EXPECT_STREQ("/abcdef", r.details.method);
  EXPECT_EQ(8u, r.details.method_capacity);  // max(7 + 1, 2 * 2)
  // "h" and its terminator take exactly the 2 bytes there are, the edge case in which the buffer
  // must not grow.
  EXPECT_STREQ("h", r.details.host);
  EXPECT_EQ(2u, r.details.host_capacity);
  kest_call_destroy(r.call);
}

TEST_F(ServerTest, ParkedCallsGoOutOldestFirstAndRequestsNewestFirst) {
  void *method = kest_server_register_method(server_, "/m", nullptr);
  auto peer = Peer(StartWithPort());
  ASSERT_TRUE(peer->connected());
  // Three calls arrive before any request.
  for (uint32_t i = 0; i < 3; i++) {
    peer->SendHeaders(1 + 2 * i, RequestHeaders("/b", "c" + std::to_string(i + 1)), true);
  }
  // The ping follows the three HEADERS frames on the same connection, so its answer comes after
  // they were read; the pumping then leaves time for the calls to be parked.
  ASSERT_TRUE(peer->Ping());
  events_->Pump(100);
  Request parked[3];
  for (int i = 0; i < 3; i++) {
    RequestAny(&parked[i], Tag(10 + i));
    kest_event ev = events_->Wait(Tag(10 + i));
    ASSERT_EQ(1, ev.success);
    // The authorities c1, c2 and c3 went out on streams 1, 3 and 5, so request i must receive the
    // call numbered i + 1.
    EXPECT_EQ("c" + std::to_string(i + 1), parked[i].host());
    kest_call_destroy(parked[i].call);
  }

  // Two requests wait; the one filed last takes the next call.
  Request older, newer;
  RequestMethod(method, &older, Tag(20));
  RequestMethod(method, &newer, Tag(21));
  peer->SendHeaders(7, RequestHeaders("/m", "x"), true);
  kest_event ev = events_->Wait(Tag(21));
  ASSERT_EQ(1, ev.success);
  EXPECT_FALSE(events_->Arrives(Tag(20), 100));
  kest_call_destroy(newer.call);
  // The older request still points at a local of this test, so the shutdown has to fail it here
  // and not in TearDown.
  ShutdownAndDestroy();
  EXPECT_EQ(0, events_->Wait(Tag(20)).success);
}

// Requests whose headers the server refuses take no request: their streams are reset,
// and the request waiting meanwhile goes to the next good call. A request with "host"
// in place of ":authority" is published with that host.
TEST_F(ServerTest, RefusedStreamsTakeNoRequest) {
  auto peer = Peer(StartWithPort());
  ASSERT_TRUE(peer->connected());
  struct Case {
    const char *name;
    Headers headers;
    const char *log;
  } cases[] = {
      {"no :path", Without(RequestHeaders("/b", "x"), ":path"), "Missing :path header"},
      {"no :authority", Without(RequestHeaders("/b", "x"), ":authority"),
       "Missing :authority header"},
      {"no te", Without(RequestHeaders("/b", "x"), "te"), "Missing te trailers header"},
  };
  Request waiting;
  RequestAny(&waiting, Tag(1));
  uint32_t stream_id = 1;
  // The same request stays filed through all three refusals, which shows that none of them used it
  // up.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    peer->SendHeaders(stream_id, c.headers, true);
    EXPECT_TRUE(peer->WaitFor(RawPeer::Type(kRstStream, stream_id))) << "no RST_STREAM";
    // Checked after the reset has arrived, when the server has already decided about the stream.
    EXPECT_FALSE(events_->Arrives(Tag(1), 50));
    EXPECT_EQ(1u, logs.count(ZUP_LOG_SEVERITY_ERROR, c.log));
    stream_id += 2;
  }
  peer->SendHeaders(
      stream_id, With(Without(RequestHeaders("/b", "x"), ":authority"), "host", "example"), true);
  kest_event ev = events_->Wait(Tag(1));
  ASSERT_EQ(1, ev.success);
  EXPECT_EQ("example", waiting.host());
  EXPECT_EQ("/b", waiting.method());
  // No pseudo-header reaches the application.
  for (size_t i = 0; i < waiting.metadata.count; i++) {
    EXPECT_NE(':', waiting.metadata.metadata[i].key[0]) << waiting.metadata.metadata[i].key;
  }
  kest_call_destroy(waiting.call);
}

TEST_F(ServerTest, RequestsBeyondTheSlotsFailAtOnce) {
  // As many requests as can wait at once; the test files one more than this.
  constexpr size_t kSlots = 32768;
  // Sized once at the start, because the server holds pointers to the elements and a vector that
  // grew would move them.
  std::vector<Request> requests(kSlots + 1);
  for (size_t i = 0; i < kSlots; i++) RequestAny(&requests[i], Tag(static_cast<intptr_t>(i + 1)));
  EXPECT_EQ(0u, events_->pending());
  void *last = Tag(static_cast<intptr_t>(kSlots + 1));
  RequestAny(&requests[kSlots], last);
  // A deadline in the past makes the queue return only what it already holds, so the failure must
  // have been posted by the time the request call returned.
  kest_event ev = kest_completion_queue_next(cq_, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr);
  ExpectEvent(ev, last, 0);
  EXPECT_EQ(nullptr, requests[kSlots].call);

  // Shutdown fails every request still waiting, each once.
  kest_server_shutdown_and_notify(server_, cq_, Tag(-1));
  std::set<void *> failed;
  bool shut_down = false;
  zup_timespec deadline = MillisFromNow(kWaitMs);
  // The shutdown event and the request failures may come in any order, so the loop runs until it
  // has both or the time is up.
  while ((!shut_down || failed.size() < kSlots) && !Passed(deadline)) {
    kest_event e = kest_completion_queue_next(cq_, MillisFromNow(100), nullptr);
    if (e.type != KEST_OP_COMPLETE) continue;
    // The request tags run from 1 to 32769 and include the 9999 of ShutdownAndDestroy, so this
    // test shuts down by hand with -1.
    if (e.tag == Tag(-1)) {
      shut_down = true;
      continue;
    }
    EXPECT_EQ(0, e.success);
    // insert reports false for a tag already in the set, which catches a request that is failed
    // twice.
    EXPECT_TRUE(failed.insert(e.tag).second) << "two events for one request";
  }
  EXPECT_TRUE(shut_down);
  EXPECT_EQ(kSlots, failed.size());
  for (size_t i = 0; i < kSlots; i++) EXPECT_EQ(nullptr, requests[i].call);
  kest_server_destroy(server_);
  server_ = nullptr;
}

TEST_F(ServerTest, RequestsOnQueuesThatAreNotTheServersAreRefused) {
  // Never registered with the server. Only the last queue argument in the two requests below is
  // foreign; the one before it is cq_.
  kest_completion_queue *other = kest_completion_queue_create(nullptr);
  void *rm = kest_server_register_method(server_, "/m", nullptr);
  Request r;
  EXPECT_EQ(
      KEST_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE,
      kest_server_request_call(server_, &r.call, &r.details, &r.metadata, cq_, other, Tag(1)));
  EXPECT_EQ(KEST_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE,
            kest_server_request_registered_call(server_, rm, &r.call, &r.deadline, &r.metadata,
                                                nullptr, cq_, other, Tag(2)));
  // The refusal is the return value alone: no event was posted for either tag.
  EXPECT_EQ(KEST_QUEUE_TIMEOUT,
            kest_completion_queue_next(other, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr).type);
  DrainAndDestroy(other);
}

TEST_F(ServerTest, RegistrationRefusals) {
  ScopedLogCapture logs;
  // Needed for the INFO line checked at the end. The switch is not tied to this server, so it is
  // turned off again for the tests that follow.
  kest_tracer_set_enabled("api", 1);
  // The path and the host together identify a registration, so "/a" for any host and "/a" for "h"
  // can both exist.
  EXPECT_NE(nullptr, kest_server_register_method(server_, "/a", nullptr));
  EXPECT_NE(nullptr, kest_server_register_method(server_, "/a", "h"));
  struct Case {
    const char *method;
    const char *host;
    const char *error;
  } cases[] = {
      {nullptr, nullptr, "kest_server_register_method method string cannot be NULL"},
      {nullptr, "h", "kest_server_register_method method string cannot be NULL"},
      {"/a", nullptr, "duplicate registration for /a@*"},
      {"/a", "h", "duplicate registration for /a@h"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method ? c.method : "NULL") + "@" + (c.host ? c.host : "NULL"));
    // Drops the lines of earlier calls, so the count of one belongs to this registration.
    logs.clear();
    EXPECT_EQ(nullptr, kest_server_register_method(server_, c.method, c.host));
    EXPECT_EQ(1u, logs.count(ZUP_LOG_SEVERITY_ERROR, c.error));
  }
  logs.clear();
  kest_server_register_method(server_, nullptr, nullptr);
  EXPECT_EQ(1u, logs.count(ZUP_LOG_SEVERITY_INFO, "method=(null), host=(null))"));
  kest_tracer_set_enabled("api", 0);
}

// Without listeners or connections there is nothing to wait for, so the event is already in the
// queue when the call returns, and reading with a past deadline finds it.
TEST_F(ServerTest, ShutdownWithoutPortsCompletesInsideTheCall) {
  kest_server_shutdown_and_notify(server_, cq_, Tag(1));
  ExpectEvent(kest_completion_queue_next(cq_, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr), Tag(1),
              1);
  kest_server_shutdown_and_notify(server_, cq_, Tag(2));
  ExpectEvent(kest_completion_queue_next(cq_, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr), Tag(2),
              1);
  // Requests after the shutdown fail at once.
  Request r;
  // The request itself still returns KEST_CALL_OK, as RequestAny asserts; the failure comes as an
  // event with success 0.
  RequestAny(&r, Tag(3));
  ExpectEvent(kest_completion_queue_next(cq_, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr), Tag(3),
              0);
  EXPECT_EQ(nullptr, r.call);
  EXPECT_EQ(0u, r.metadata.count);
  kest_server_destroy(server_);
  server_ = nullptr;
}

TEST_F(ServerTest, ShutdownFailsWaitingRequests) {
  void *rm = kest_server_register_method(server_, "/m", nullptr);
  StartWithPort();
  Request a, b, c;
  RequestAny(&a, Tag(1));
  RequestMethod(rm, &b, Tag(2));
  RequestMethod(rm, &c, Tag(3));
  ShutdownAndDestroy();
  // The server is gone by now, but the failure events can still be read because the queue and
  // events_ outlive it.
  for (int t = 1; t <= 3; t++) EXPECT_EQ(0, events_->Wait(Tag(t)).success) << t;
  EXPECT_EQ(nullptr, a.call);
  EXPECT_EQ(nullptr, b.call);
  EXPECT_EQ(nullptr, c.call);
}

// GOAWAY forces nothing: an open call keeps the shutdown waiting until cancel-all.
TEST_F(ServerTest, ShutdownWaitsForOpenCallsUntilCancelAll) {
  auto peer = Peer(StartWithPort());
  ASSERT_TRUE(peer->connected());
  Request r;
  RequestAny(&r, Tag(1));
  // The last argument leaves the stream open on the client's side, so the call cannot end by
  // itself before the shutdown.
  peer->SendHeaders(1, RequestHeaders("/s", "x"), false);
  ASSERT_EQ(1, events_->Wait(Tag(1)).success);
  // Starts at a value that is neither 0 nor 1, so the later check for 1 proves that it was
  // written.
  int cancelled = -1;
  ASSERT_EQ(KEST_CALL_OK, StartRecvClose(r.call, &cancelled, Tag(2)));

  kest_server_shutdown_and_notify(server_, cq_, Tag(10));
  kest_server_shutdown_and_notify(server_, cq_, Tag(11));
  EXPECT_TRUE(peer->WaitFor([](const RawFrame &f) { return f.type == kGoaway; }));
  EXPECT_FALSE(events_->Arrives(Tag(10), 300));
  EXPECT_FALSE(events_->Arrives(Tag(2), 0));
  kest_server_cancel_all_calls(server_);
  EXPECT_EQ(1, events_->Wait(Tag(10)).success);
  EXPECT_EQ(1, events_->Wait(Tag(11)).success) << "the second waiter completes with the first";
  EXPECT_EQ(KEST_OP_COMPLETE, events_->Wait(Tag(2)).type);
  EXPECT_EQ(1, cancelled);
  kest_server_shutdown_and_notify(server_, cq_, Tag(12));
  ExpectEvent(kest_completion_queue_next(cq_, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr), Tag(12),
              1);
  // The shutdown events came while the test still held this call, so it is the open stream that
  // delays a shutdown and not the handle.
  kest_call_destroy(r.call);
  kest_server_destroy(server_);
  server_ = nullptr;
}

TEST_F(ServerTest, CancelAllEndsOpenCallsAndTheServerKeepsServing) {
  int port = StartWithPort();
  auto first = Peer(port);
  Request r;
  RequestAny(&r, Tag(1));
  first->SendHeaders(1, RequestHeaders("/s", "x"), false);
  ASSERT_EQ(1, events_->Wait(Tag(1)).success);
  int cancelled = -1;
  ASSERT_EQ(KEST_CALL_OK, StartRecvClose(r.call, &cancelled, Tag(2)));
  kest_server_cancel_all_calls(server_);
  EXPECT_EQ(KEST_OP_COMPLETE, events_->Wait(Tag(2)).type);
  EXPECT_EQ(1, cancelled);
  // Cancel-all drops the connection along with its calls, while the listener stays: the second
  // peer below connects to the same port.
  EXPECT_TRUE(first->WaitForClose());
  EXPECT_FALSE(first->Has([](const RawFrame &f) { return f.type == kGoaway; }))
      << "cancel-all sends no GOAWAY";
  kest_call_destroy(r.call);

  auto second = Peer(port);
  Request again;
  RequestAny(&again, Tag(3));
  second->SendHeaders(1, RequestHeaders("/s", "y"), true);
  ASSERT_EQ(1, events_->Wait(Tag(3)).success);
  EXPECT_EQ("y", again.host());
  kest_call_destroy(again.call);
}

// While channels remain, progress is logged when one goes away, never in the first
// second and at most once a second.
TEST_F(ServerTest, ShutdownProgressLineAtMostOncePerSecond) {
  int port = StartWithPort();
  // Closing the four peers one by one traces the rule. The first goes within the first second: 3
  // channels left, no line. The second goes after about 300 + 900 ms: 2 left, one line. The third
  // follows about 200 ms later: 1 left, no line. The fourth leaves none, and the shutdown
  // completes.
  constexpr int kPeers = 4;
  std::vector<std::unique_ptr<RawPeer>> peers;
  Request calls[kPeers];
  for (int i = 0; i < kPeers; i++) {
    // A published call keeps each connection alive through the GOAWAY.
    RequestAny(&calls[i], Tag(10 + i));
    peers.push_back(Peer(port));
    peers.back()->SendHeaders(1, RequestHeaders("/s", "x"), false);
    ASSERT_EQ(1, events_->Wait(Tag(10 + i)).success);
  }
  ScopedLogCapture logs;
  const char *line = "Waiting for ";
  kest_server_shutdown_and_notify(server_, cq_, Tag(1));
  peers[0]->Close();
  EXPECT_FALSE(events_->Arrives(Tag(1), 300));
  EXPECT_EQ(0u, logs.count(ZUP_LOG_SEVERITY_DEBUG, line)) << "logged within the first second";
  events_->Pump(900);
  peers[1]->Close();
  EXPECT_TRUE(events_->PumpUntil([&] { return logs.count(ZUP_LOG_SEVERITY_DEBUG, line) > 0; }));
  peers[2]->Close();
  events_->Pump(200);
  // One channel is still open, so the shutdown must not have completed yet.
  EXPECT_FALSE(events_->Arrives(Tag(1), 0));
  peers[3]->Close();
  EXPECT_EQ(1, events_->Wait(Tag(1)).success);
  EXPECT_EQ(1u, logs.count(ZUP_LOG_SEVERITY_DEBUG, line)) << "logged twice within a second";
  EXPECT_EQ(1u, logs.count(ZUP_LOG_SEVERITY_DEBUG,
                           "Waiting for 2 channels and 0/1 listeners to be destroyed before "
                           "shutting down server"));
  for (Request &r : calls) kest_call_destroy(r.call);
  kest_server_destroy(server_);
  server_ = nullptr;
}

// Tries the loopback address of the given family. A family the machine does not support gives
// false, the same as a refused connection, and the socket is closed whether or not connect
// succeeds.
bool CanConnect(int family, int port) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  // Set per family, since connect wants the size of the actual address type and not that of the
  // larger sockaddr_storage.
  socklen_t len;
  if (family == AF_INET) {
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*in);
  } else {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(*in6);
  }
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
  close(fd);
  return ok;
}

// Returns each address family of "localhost" once, however many addresses it has. If the lookup
// fails the set is empty, and a loop over it checks nothing.
std::set<int> LocalhostFamilies() {
  std::set<int> families;
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // The family stays 0, which is AF_UNSPEC, so both IPv4 and IPv6 addresses are returned.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo("localhost", "0", &hints, &res) != 0) return families;
  for (addrinfo *a = res; a != nullptr; a = a->ai_next) families.insert(a->ai_family);
  freeaddrinfo(res);
  return families;
}

TEST_F(ServerTest, PortsBindEveryResolvedAddressToOnePort) {
  int port = kest_server_add_insecure_http2_port(server_, "localhost:0");
  ASSERT_GT(port, 0);
  for (int family : LocalhostFamilies()) {
    // This works before kest_server_start because the kernel completes connections to a listening
    // socket without waiting for an accept.
    EXPECT_TRUE(CanConnect(family, port)) << "family " << family;
  }
  EXPECT_GT(kest_server_add_insecure_http2_port(server_, "127.0.0.1:0"), 0);
  kest_server_start(server_);
}

TEST_F(ServerTest, APortAlreadyHeldGivesZero) {
  // A plain socket holds the port. Its sin_port stays 0 from the memset, so the system picks a
  // free one, which getsockname then reads back for the target string.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(held, 1));
  socklen_t len = sizeof(addr);
  getsockname(held, reinterpret_cast<sockaddr *>(&addr), &len);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ScopedLogCapture logs;
  EXPECT_EQ(0, kest_server_add_insecure_http2_port(server_, target.c_str()));
  EXPECT_EQ(1u, logs.count(ZUP_LOG_SEVERITY_ERROR, "No address added out of total 1 resolved"));
  close(held);
  // No port was added: the server may go without a shutdown.
  kest_server_destroy(server_);
  server_ = nullptr;
}

}  // namespace
}  // namespace kest_test

namespace kest_test {
namespace {

// Destroying a server is a program error while a port may still deliver connections.
TEST(ServerDeathTest, DestroyBeforeTheListenersAreGone) {
  // Each case pairs a state of the server with the assertion that must stop it. The texts are
  // regular expressions matched against the dying process's error output, hence the escaped
  // parentheses and bars.
  struct Case {
    const char *name;
    // False leaves the shutdown flag unset with a listener present, which trips the first
    // assertion. True sets the flag and passes that one, but nothing polls the queue before the
    // destroy, so the listener's end is not yet counted and the second assertion fails.
    bool shut_down;
    const char *assertion;
  } cases[] = {
      {"with a port and no shutdown", false,
       "zup_atm_acq_load\\(&server->shutdown_flag\\) \\|\\| !server->listeners"},
      {"before the listener reported its end", true,
       "server->listeners_destroyed == num_listeners\\(server\\)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The block runs in a child process, so each case starts the library afresh and its abort
    // leaves nothing behind in the test process.
    EXPECT_DEATH(
        {
          kest_init();
          kest_completion_queue *cq = kest_completion_queue_create(nullptr);
          kest_server *server = kest_server_create(nullptr, nullptr);
          kest_server_register_completion_queue(server, cq, nullptr);
          kest_server_add_insecure_http2_port(server, "127.0.0.1:0");
          kest_server_start(server);
          if (c.shut_down) kest_server_shutdown_and_notify(server, cq, Tag(1));
          kest_server_destroy(server);
        },
        c.assertion);
  }
}

}  // namespace
}  // namespace kest_test
