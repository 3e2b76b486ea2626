/*
 * Runs the HTTP client filter and the HTTP server filter, one at a time, above a bottom element
 * that plays the transport. FilterStack owns the channel and one call; send() returns the headers
 * as the filter left them, and receive() has the bottom fill a batch and complete it, after which
 * the filter edits the headers and passes the outcome up. The bottom reaches its record through
 * g_rec and takes its outcome from g_recv_success, so these globals tie it to the stack built
 * last. The tests compare headers in order, the completion's success, the number of cancels and
 * the log lines.
 */
#include "src/core/channel/http_client_filter.h"
#include "src/core/channel/http_server_filter.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/transport/static_metadata.h"
#include "test/core/util/hpack_util.h"
#include "test/core/util/log_capture.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The bottom element records the ops it is given and completes them at once.
struct Recorded {
  // Copies of the op structs. The batches and closures they point to may be gone once the op has
  // returned, so tests read plain fields such as cancel_with_status.
  std::vector<kest_transport_stream_op> ops;
  // What the receive batch should hold when the op arrives (a fake transport's read).
  Headers to_receive;
};
Recorded *g_rec = nullptr;

// Follows the list from its head, so the tests can compare the order of headers as well as their
// values. The strings are copied and outlive the batch.
Headers headers_of(const kest_metadata_batch *batch) {
  Headers out;
  for (kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    out.emplace_back(kest_mdstr_as_c_string(l->md->key), kest_mdstr_as_c_string(l->md->value));
  }
  return out;
}

struct BottomCall {
  // Kept in the call data because the receive batch links to the cells by address after
  // bottom_stream_op has returned.
  kest_linked_mdelem cells[16];
};

// The outcome with which the bottom completes an op that has a closure. receive() sets it for its
// own op and puts it back to true.
bool g_recv_success = true;

void bottom_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                      kest_transport_stream_op *op) {
  // Copied before anything else happens, so ops that the filter starts itself, such as a cancel,
  // are recorded in order too.
  g_rec->ops.push_back(*op);
  if (op->recv_initial_metadata != nullptr) {
    auto *calld = static_cast<BottomCall *>(elem->call_data);
    // Restarts at 0 for each receive, so a second receive on the same call reuses the cells. The
    // earlier batch has to be destroyed by then, as receive() sees to.
    size_t i = 0;
    ZUP_ASSERT(g_rec->to_receive.size() <= sizeof(calld->cells) / sizeof(calld->cells[0]));
    // The headers are added whatever g_recv_success says, so a failed receive can still carry
    // some.
    for (const auto &h : g_rec->to_receive) {
      kest_metadata_batch_add_tail(op->recv_initial_metadata, &calld->cells[i++],
                                   kest_mdelem_from_strings(h.first.c_str(), h.second.c_str()));
    }
  }
  if (op->on_complete != nullptr) {
    // Queued after the headers are in place, so the closure that the filter put in the op finds
    // them when the exec_ctx runs it.
    kest_exec_ctx_enqueue(exec_ctx, op->on_complete, g_recv_success, nullptr);
  }
}
void bottom_init_call(kest_exec_ctx *, kest_call_element *, const kest_call_element_args *) {}
void bottom_destroy_call(kest_exec_ctx *, kest_call_element *) {}
void bottom_init_channel(kest_exec_ctx *, kest_channel_element *, kest_channel_element_args *) {}
void bottom_destroy_channel(kest_exec_ctx *, kest_channel_element *) {}

const kest_channel_filter kBottomFilter = {
    bottom_stream_op,
    kest_channel_next_op,
    sizeof(BottomCall),
    bottom_init_call,
    kest_call_stack_ignore_set_pollset,
    bottom_destroy_call,
    0,
    bottom_init_channel,
    bottom_destroy_channel,
    kest_call_next_get_peer,
    "bottom",
};

void noop_destroy(kest_exec_ctx *, void *, bool) {}

// One filter over the recording bottom, with one call.
class FilterStack {
 public:
  // args may be null, for a channel without arguments. The call is made at once and stays the same
  // for the stack's whole life, so state that the filter keeps per call carries over from one send
  // or receive to the next.
  FilterStack(const kest_channel_filter *filter, const kest_channel_args *args) {
    const kest_channel_filter *filters[] = {filter, &kBottomFilter};
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    channel_ = static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(filters, 2)));
    kest_channel_stack_init(&exec_ctx, 1, noop_destroy, nullptr, filters, 2, args, "test",
                            channel_);
    call_ = static_cast<kest_call_stack *>(zup_malloc(channel_->call_stack_size));
    kest_call_stack_init(&exec_ctx, channel_, 1, noop_destroy, nullptr, nullptr, nullptr, call_);
    kest_exec_ctx_finish(&exec_ctx);
    g_rec = &rec_;
  }
  ~FilterStack() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    // Call before channel, and both blocks freed after the exec_ctx is finished, so that closures
    // still queued have their memory.
    kest_call_stack_destroy(&exec_ctx, call_);
    kest_channel_stack_destroy(&exec_ctx, channel_);
    kest_exec_ctx_finish(&exec_ctx);
    zup_free(call_);
    zup_free(channel_);
    g_rec = nullptr;
  }
  void op(kest_transport_stream_op *op) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_call_element *top = kest_call_stack_element(call_, 0);
    top->filter->start_transport_stream_op(&exec_ctx, top, op);
    kest_exec_ctx_finish(&exec_ctx);
  }
  // Sends initial metadata made of these headers; returns what reached the bottom.
  Headers send(const Headers &headers) {
    kest_metadata_batch batch;
    kest_metadata_batch_init(&batch);
    // Not resized after this, since the batch holds the addresses of its elements.
    std::vector<kest_linked_mdelem> cells(headers.size());
    for (size_t i = 0; i < headers.size(); i++) {
      kest_metadata_batch_add_tail(
          &batch, &cells[i],
          kest_mdelem_from_strings(headers[i].first.c_str(), headers[i].second.c_str()));
    }
    kest_transport_stream_op o = {};
    o.send_initial_metadata = &batch;
    op(&o);
    // The filter changes the batch in place, so reading it back shows what the bottom was given.
    // It has to be read before it is destroyed.
    Headers out = headers_of(&batch);
    kest_metadata_batch_destroy(&batch);
    return out;
  }
  struct Received {
    Headers headers;
    // Stays -1 if the completion did not run at all, which none of the tests would accept as 0 or
    // 1.
    int done = -1;  // the success the receive completed with
    int cancels = 0;
  };
  // Sends down an op with an empty batch, which the bottom fills from headers. The result, the
  // closure and the batch are locals, so the receive has to complete within op(), as it does with
  // this bottom.
  Received receive(const Headers &headers, bool transport_success = true) {
    rec_.to_receive = headers;
    g_recv_success = transport_success;
    Received r;
    kest_metadata_batch batch;
    kest_metadata_batch_init(&batch);
    kest_closure done;
    kest_closure_init(
        &done,
        [](kest_exec_ctx *, void *arg, bool success) {
          static_cast<Received *>(arg)->done = success;
        },
        &r);
    kest_transport_stream_op o = {};
    o.recv_initial_metadata = &batch;
    o.on_complete = &done;
    // Marks where this receive starts in the record, so cancels from earlier receives on the same
    // stack are not counted again.
    size_t before = rec_.ops.size();
    op(&o);
    for (size_t i = before; i < rec_.ops.size(); i++) {
      if (rec_.ops[i].cancel_with_status == KEST_STATUS_CANCELLED) r.cancels++;
    }
    r.headers = headers_of(&batch);
    kest_metadata_batch_destroy(&batch);
    g_recv_success = true;
    return r;
  }

 private:
  Recorded rec_;
  kest_channel_stack *channel_ = nullptr;
  kest_call_stack *call_ = nullptr;
};

// Stores the pointers without copying, so key and value have to outlive the argument. The casts
// are there because the fields are not const.
kest_arg string_arg(const char *key, const char *value) {
  kest_arg a;
  a.type = KEST_ARG_STRING;
  a.key = const_cast<char *>(key);
  a.value.string = const_cast<char *>(value);
  return a;
}

class HttpFiltersTest : public ::testing::Test {
 protected:
  kest_test::ScopedMetadataContext mdctx_;
};

std::string user_agent_of(const Headers &h) {
  for (const auto &p : h) {
    if (p.first == "user-agent") return p.second;
  }
  return "<none>";
}

// :scheme and :method go to the head; te, content-type and user-agent go to the tail. The
// application's own four values for these keys disappear, so each key is sent once, while :path,
// :authority and x-app keep their order between the two groups.
TEST_F(HttpFiltersTest, ClientAddsRequestHeadersInOrderAndReplacesTheApplicationsOwn) {
  FilterStack stack(&kest_http_client_filter, nullptr);
  Headers sent = stack.send({{":path", "/svc/Method"},
                             {":authority", "example.test"},
                             {"user-agent", "mine"},
                             {"content-type", "text/plain"},
                             {"te", "gzip"},
                             {":method", "GET"},
                             {"x-app", "1"}});
  Headers want = {{":scheme", "http"},
                  {":method", "POST"},
                  {":path", "/svc/Method"},
                  {":authority", "example.test"},
                  {"x-app", "1"},
                  {"te", "trailers"},
                  {"content-type", "application/kest"},
                  {"user-agent", "kest-c/0.13.0.0 (linux)"}};
  EXPECT_EQ(sent, want);
}

TEST_F(HttpFiltersTest, ClientSchemeFromTheFirstUsableArgument) {
  struct Case {
    std::vector<kest_arg> args;
    const char *scheme;
  };
  // Values other than http and https are skipped, so "ftp" followed by "https" gives https. Among
  // usable ones the first wins, and with none left the scheme is http.
  const Case cases[] = {
      {{}, "http"},
      {{string_arg("kest.http2_scheme", "https")}, "https"},
      {{string_arg("kest.http2_scheme", "ftp"), string_arg("kest.http2_scheme", "https")}, "https"},
      {{string_arg("kest.http2_scheme", "http"), string_arg("kest.http2_scheme", "https")}, "http"},
      {{string_arg("kest.http2_scheme", "gopher")}, "http"},
  };
  for (const Case &c : cases) {
    kest_channel_args args = {c.args.size(), const_cast<kest_arg *>(c.args.data())};
    FilterStack stack(&kest_http_client_filter, &args);
    Headers sent = stack.send({});
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], (std::pair<std::string, std::string>(":scheme", c.scheme)));
  }
}

TEST_F(HttpFiltersTest, ClientUserAgentFromPrimaryAndSecondaryArguments) {
  kest_arg bad;
  bad.type = KEST_ARG_INTEGER;
  bad.key = const_cast<char *>("kest.secondary_user_agent");
  bad.value.integer = 3;
  // The primaries A and B are joined in list order in front of the built-in part, and the
  // secondary C goes behind it, although C comes first in the list. The integer argument is left
  // out and logged.
  std::vector<kest_arg> list = {string_arg("kest.secondary_user_agent", "C"),
                                string_arg("kest.primary_user_agent", "A"), bad,
                                string_arg("kest.primary_user_agent", "B")};
  kest_channel_args args = {list.size(), list.data()};
  kest_test::ScopedLogCapture logs;
  FilterStack stack(&kest_http_client_filter, &args);
  EXPECT_EQ(user_agent_of(stack.send({})), "A B kest-c/0.13.0.0 (linux) C");
  EXPECT_EQ(logs.count(ZUP_LOG_SEVERITY_ERROR,
                       "Channel argument 'kest.secondary_user_agent' should be a string"),
            1u);
  // The same element again on a second send: the channel holds its own reference.
  EXPECT_EQ(user_agent_of(stack.send({})), "A B kest-c/0.13.0.0 (linux) C");

  std::vector<kest_arg> secondary_only = {string_arg("kest.secondary_user_agent", "C")};
  kest_channel_args args2 = {secondary_only.size(), secondary_only.data()};
  // Building this stack points g_rec at its own record, so the first stack must not be given ops
  // from here on.
  FilterStack stack2(&kest_http_client_filter, &args2);
  EXPECT_EQ(user_agent_of(stack2.send({})), "kest-c/0.13.0.0 (linux) C");
}

TEST_F(HttpFiltersTest, ClientResponseStatusAndContentType) {
  FilterStack stack(&kest_http_client_filter, nullptr);
  // Both :status and content-type are taken out once checked, so the application sees just its own
  // header.
  auto ok = stack.receive({{":status", "200"}, {"content-type", "application/kest"}, {"x", "y"}});
  EXPECT_EQ(ok.headers, (Headers{{"x", "y"}}));
  EXPECT_EQ(ok.done, 1);
  EXPECT_EQ(ok.cancels, 0);

  // A status other than 200 is removed as well, but it makes the filter start a cancel. That
  // cancel is a separate op at the bottom, recorded next to the receive.
  auto bad = stack.receive({{":status", "404"}, {"x", "y"}});
  EXPECT_EQ(bad.headers, (Headers{{"x", "y"}}));
  EXPECT_EQ(bad.done, 1);  // the receive keeps the transport's success
  EXPECT_EQ(bad.cancels, 1);

  auto failed = stack.receive({{"x", "y"}}, false);
  EXPECT_EQ(failed.done, 0);
}

// The request from which the rejection cases are derived, by dropping a header or changing one
// value.
const Headers kGoodRequest = {{":scheme", "http"},
                              {":method", "POST"},
                              {":path", "/svc/Method"},
                              {":authority", "example.test"},
                              {"te", "trailers"},
                              {"content-type", "application/kest"},
                              {"x-app", "1"}};

TEST_F(HttpFiltersTest, ServerAcceptsAGoodRequestAndStripsPseudoHeaders) {
  FilterStack stack(&kest_http_server_filter, nullptr);
  auto r = stack.receive(kGoodRequest);
  // Apart from pseudo-headers, te and content-type are removed too. :path and :authority stay for
  // the layers above.
  EXPECT_EQ(r.headers,
            (Headers{{":path", "/svc/Method"}, {":authority", "example.test"}, {"x-app", "1"}}));
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.cancels, 0);
}

TEST_F(HttpFiltersTest, ServerTurnsHostIntoAuthority) {
  FilterStack stack(&kest_http_server_filter, nullptr);
  // The new :authority takes the place where host stood. There is no content-type here and the
  // receive still succeeds, so the server filter does not demand one.
  auto r = stack.receive({{":scheme", "https"},
                          {":method", "POST"},
                          {":path", "/p"},
                          {"host", "h.test:8080"},
                          {"te", "trailers"}});
  EXPECT_EQ(r.headers, (Headers{{":path", "/p"}, {":authority", "h.test:8080"}}));
  EXPECT_EQ(r.done, 1);
}

TEST_F(HttpFiltersTest, ServerRejectsBadRequests) {
  struct Case {
    const char *name;
    Headers headers;
    std::vector<std::string> errors;
    int cancels;
  };
  // Drops each header with this key and keeps the order of the rest.
  auto without = [](const char *key) {
    Headers h;
    for (const auto &p : kGoodRequest) {
      if (p.first != key) h.push_back(p);
    }
    return h;
  };
  // Changes the value in place, so the header's position remains that of the good request.
  auto replaced = [](const char *key, const char *value) {
    Headers h = kGoodRequest;
    for (auto &p : h) {
      if (p.first == key) p.second = value;
    }
    return h;
  };
  // A bad value costs two cancels: one when the header is seen, and one at the end because it does
  // not count as present. Missing headers share a single cancel, so the empty request logs five
  // errors but cancels once.
  const Case cases[] = {
      {"no te", without("te"), {"Missing te trailers header"}, 1},
      {"no path", without(":path"), {"Missing :path header"}, 1},
      {"no authority", without(":authority"), {"Missing :authority header"}, 1},
      {"GET",
       replaced(":method", "GET"),
       {"Invalid :method: header: 'GET'", "Missing :method header"},
       2},
      {"ftp",
       replaced(":scheme", "ftp"),
       {"Invalid :scheme: header: 'ftp'", "Missing :scheme header"},
       2},
      {"te gzip",
       replaced("te", "gzip"),
       {"Invalid te: header: 'gzip'", "Missing te trailers header"},
       2},
      {"nothing",
       {},
       {"Missing :path header", "Missing :authority header", "Missing :method header",
        "Missing :scheme header", "Missing te trailers header"},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_test::ScopedLogCapture logs;
    FilterStack stack(&kest_http_server_filter, nullptr);
    auto r = stack.receive(c.headers);
    // The bottom reported success, so the failure comes from the filter. The client filter
    // differs: after a bad status its receive keeps the transport's outcome.
    EXPECT_EQ(r.done, 0);
    EXPECT_EQ(r.cancels, c.cancels);
    std::vector<std::string> errors;
    for (const auto &line : logs.lines()) {
      if (line.severity == ZUP_LOG_SEVERITY_ERROR) errors.push_back(line.message);
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(HttpFiltersTest, ServerContentTypesAndRepeatedPath) {
  kest_test::ScopedLogCapture logs;
  FilterStack stack(&kest_http_server_filter, nullptr);
  // With the good request's own, this makes three content-types and two paths in one batch.
  Headers h = kGoodRequest;
  h.push_back({"content-type", "application/kest+proto"});
  h.push_back({"content-type", "text/html"});
  h.push_back({":path", "/other"});
  auto r = stack.receive(h);
  EXPECT_EQ(r.headers,
            (Headers{{":path", "/svc/Method"}, {":authority", "example.test"}, {"x-app", "1"}}));
  EXPECT_EQ(r.done, 1);
  // The shorter text also matches once, so of the three content-types just text/html was reported.
  // It is logged as information and the request still succeeds.
  EXPECT_EQ(logs.count(ZUP_LOG_SEVERITY_INFO, "Unexpected content-type"), 1u);
  EXPECT_EQ(logs.count(ZUP_LOG_SEVERITY_INFO, "Unexpected content-type text/html"), 1u);
  EXPECT_EQ(logs.count(ZUP_LOG_SEVERITY_ERROR, "Received :path twice"), 1u);
}

TEST_F(HttpFiltersTest, ServerFailedReceivePassesThroughUnfiltered) {
  kest_test::ScopedLogCapture logs;
  FilterStack stack(&kest_http_server_filter, nullptr);
  // A lone te header would draw four "Missing" errors and be removed if the filter looked at it.
  // Its survival shows that a failed receive goes up untouched.
  auto r = stack.receive({{"te", "trailers"}}, false);
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(r.cancels, 0);
  EXPECT_EQ(r.headers, (Headers{{"te", "trailers"}}));
  EXPECT_EQ(logs.count(ZUP_LOG_SEVERITY_ERROR, "Missing"), 0u);
}

TEST_F(HttpFiltersTest, ServerAddsStatusAndContentTypeToTheFirstResponseOnly) {
  FilterStack stack(&kest_http_server_filter, nullptr);
  // :status goes to the head and content-type to the tail. The filter remembers per call that it
  // has done so, which is why the second send passes unchanged.
  EXPECT_EQ(stack.send({{"x", "1"}}),
            (Headers{{":status", "200"}, {"x", "1"}, {"content-type", "application/kest"}}));
  EXPECT_EQ(stack.send({{"x", "2"}}), (Headers{{"x", "2"}}));
}

TEST_F(HttpFiltersTest, ReceiveWithoutCompletionClosureIsStillFiltered) {
  for (const kest_channel_filter *filter : {&kest_http_client_filter, &kest_http_server_filter}) {
    SCOPED_TRACE(filter->name);
    kest_test::ScopedLogCapture logs;
    FilterStack stack(filter, nullptr);
    kest_metadata_batch batch;
    kest_metadata_batch_init(&batch);
    kest_transport_stream_op o = {};
    o.recv_initial_metadata = &batch;
    std::vector<kest_linked_mdelem> cells(1);
    // The header is in the batch before the op starts, because to_receive is empty and the bottom
    // adds nothing. The server filter takes te out and the client filter leaves it, so the
    // expected result differs between them.
    kest_metadata_batch_add_tail(&batch, &cells[0], KEST_MDELEM_TE_TRAILERS);
    stack.op(&o);
    // The bottom completed the filter's own closure; nothing above it to run.
    EXPECT_EQ(headers_of(&batch),
              filter == &kest_http_client_filter ? (Headers{{"te", "trailers"}}) : (Headers{}));
    kest_metadata_batch_destroy(&batch);
  }
}

TEST_F(HttpFiltersTest, ChannelTracerLogsEachOpWithTheFilterName) {
  for (const kest_channel_filter *filter : {&kest_http_client_filter, &kest_http_server_filter}) {
    kest_test::ScopedLogCapture logs;
    FilterStack stack(filter, nullptr);
    // A global switch, set for a single send and cleared again so that other tests are not traced.
    // The second send has to add no line, which keeps the count at 1.
    kest_trace_channel = 1;
    stack.send({});
    kest_trace_channel = 0;
    stack.send({});
    EXPECT_EQ(logs.count(ZUP_LOG_SEVERITY_INFO, std::string("OP[") + filter->name + ":"), 1u);
  }
}

}  // namespace
