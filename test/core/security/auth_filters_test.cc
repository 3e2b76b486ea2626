// The client and server authentication filters over a recording bottom element.
// test-labels: threaded

#include "src/core/security/auth_filters.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "src/core/iomgr/executor.h"
#include "src/core/security/credentials.h"
#include "src/core/security/security_connector.h"
#include "src/core/surface/call.h"
#include "src/core/transport/metadata_batch.h"
#include "test/core/util/hpack_util.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/tsi_util.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Copies the texts in list order, so the result outlives the batch, and comparing two results also
// compares the order of the entries.
Headers HeadersOf(const kest_metadata_batch *batch) {
  Headers out;
  for (kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    out.emplace_back(kest_mdstr_as_c_string(l->md->key), kest_mdstr_as_c_string(l->md->value));
  }
  return out;
}

// What reached the bottom element; ops may arrive on the executor's thread.
struct Bottom {
  // Held while an op is recorded and by LastCancel(), since the two can run on different threads.
  std::mutex mu;
  // Shallow copies. The batches they point to may be gone once Send() or Receive() has finished,
  // so later reads should keep to plain fields such as the status codes.
  std::vector<kest_transport_stream_op> ops;
  std::vector<std::string> close_messages;
  Headers sent;  // the initial metadata of the first op that carried any
  // Put into the batch of a receiving op. Must be set before the op starts and hold at most 16
  // entries, the number of cells in BottomCall.
  Headers to_receive;
  // Raised as the last step of an op, so whoever sees it rise also finds the op's record complete.
  std::atomic<int> count{0};
};
// Filter callbacks get no pointer to test state, so the current Stack announces its Bottom here.
// For that reason two Stacks must not be alive at once.
Bottom *g_bottom = nullptr;

// The batch links these cells instead of copying them. They live in the call's memory, so a
// received batch must be destroyed before its Stack.
struct BottomCall {
  kest_linked_mdelem cells[16];
};

// Stands in for the transport: records the op, fills in received metadata and reports success. It
// is the last element, so it does not pass the op on.
void bottom_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                      kest_transport_stream_op *op) {
  {
    std::lock_guard<std::mutex> lock(g_bottom->mu);
    g_bottom->ops.push_back(*op);
    if (op->send_initial_metadata != nullptr && g_bottom->sent.empty()) {
      g_bottom->sent = HeadersOf(op->send_initial_metadata);
    }
    if (op->optional_close_message != nullptr) {
      zup_slice m = *op->optional_close_message;
      // The bytes are copied now, because the slice belongs to the op and need not outlast it.
      g_bottom->close_messages.emplace_back(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(m)),
                                            ZUP_SLICE_LENGTH(m));
    }
  }
  if (op->recv_initial_metadata != nullptr) {
    auto *calld = static_cast<BottomCall *>(elem->call_data);
    size_t i = 0;
    for (const auto &h : g_bottom->to_receive) {
      kest_metadata_batch_add_tail(op->recv_initial_metadata, &calld->cells[i++],
                                   kest_mdelem_from_strings(h.first.c_str(), h.second.c_str()));
    }
  }
  // Queued on the execution context instead of being called here, so the op is recorded and its
  // batch filled before the completion runs.
  if (op->on_complete != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_complete, true, nullptr);
  g_bottom->count++;
}
void bottom_init_call(kest_exec_ctx *, kest_call_element *, const kest_call_element_args *) {}
void bottom_destroy_call(kest_exec_ctx *, kest_call_element *) {}
void bottom_init_channel(kest_exec_ctx *, kest_channel_element *, kest_channel_element_args *) {}
void bottom_destroy_channel(kest_exec_ctx *, kest_channel_element *) {}

// Filled by position. sizeof(BottomCall) reserves the cells in each call's memory; the later 0
// means that the channel element has no data of its own.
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

// ~Stack() tears down both stacks itself, so the callback they require has nothing left to do.
void noop_destroy(kest_exec_ctx *, void *, bool) {}

// Polls up to 1000 times at 5 ms, about five seconds. The condition is evaluated once more at the
// end, so it must be repeatable and free of side effects.
bool WaitFor(const std::function<bool()> &done) {
  for (int i = 0; i < 1000 && !done(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The filter over the bottom, with one call and its context slots.
class Stack {
 public:
  Stack(const kest_channel_filter *filter, const kest_channel_args *args) {
    const kest_channel_filter *filters[] = {filter, &kBottomFilter};
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    channel_ = static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(filters, 2)));
    kest_channel_stack_init(&exec_ctx, 1, noop_destroy, nullptr, filters, 2, args, "test",
                            channel_);
    // The destructor calls destroy for each slot where it is set, so the slots must start out as
    // null.
    memset(context_, 0, sizeof(context_));
    // The size of a call depends on the filters and is known only once the channel stack has been
    // initialised.
    call_ = static_cast<kest_call_stack *>(zup_malloc(channel_->call_stack_size));
    kest_call_stack_init(&exec_ctx, channel_, 1, noop_destroy, nullptr, context_, nullptr, call_);
    kest_pollset_init(&pollset_);
    kest_call_stack_set_pollset(&exec_ctx, call_, &pollset_);
    kest_exec_ctx_finish(&exec_ctx);
    g_bottom = &bottom_;
  }
  // The call goes before the channel it was built on. The memory is freed after
  // kest_exec_ctx_finish, so that work still queued there finds it intact.
  ~Stack() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_call_stack_destroy(&exec_ctx, call_);
    kest_channel_stack_destroy(&exec_ctx, channel_);
    for (auto &slot : context_) {
      if (slot.destroy != nullptr) slot.destroy(slot.value);
    }
    kest_exec_ctx_finish(&exec_ctx);
    kest_pollset_destroy(&pollset_);
    zup_free(call_);
    zup_free(channel_);
    g_bottom = nullptr;
  }
  // Enters at element 0, the filter under test. Finishing the context runs what was queued on it,
  // so synchronous work is done on return, while work handed to another thread may still be under
  // way.
  void Op(kest_transport_stream_op *op) {
    op->context = context_;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_call_element *top = kest_call_stack_element(call_, 0);
    top->filter->start_transport_stream_op(&exec_ctx, top, op);
    kest_exec_ctx_finish(&exec_ctx);
  }
  // Sends initial metadata; waits (bounded) until an op reaches the bottom and returns
  // what it carried.
  Headers Send(const Headers &headers) {
    kest_metadata_batch batch;
    kest_metadata_batch_init(&batch);
    // Sized up front, because the batch links the cells by address and a growing vector would move
    // them.
    std::vector<kest_linked_mdelem> cells(headers.size());
    for (size_t i = 0; i < headers.size(); i++) {
      kest_metadata_batch_add_tail(
          &batch, &cells[i],
          kest_mdelem_from_strings(headers[i].first.c_str(), headers[i].second.c_str()));
    }
    kest_transport_stream_op o = {};
    o.send_initial_metadata = &batch;
    // Read before the op starts, since the op may reach the bottom while Op() is still running.
    int before = bottom_.count;
    Op(&o);
    EXPECT_TRUE(WaitFor([&] { return bottom_.count > before; })) << "the op never went on";
    // Read from the batch the test handed in, so entries added by the filter on the way show up
    // after the test's own.
    Headers out = HeadersOf(&batch);
    kest_metadata_batch_destroy(&batch);
    return out;
  }
  // A failed check appears as an op with cancel_with_status at the bottom. With no op recorded
  // this returns KEST_STATUS_OK, so the result means something only after Send() has seen an op
  // arrive.
  kest_status_code LastCancel() {
    std::lock_guard<std::mutex> lock(bottom_.mu);
    return bottom_.ops.empty() ? KEST_STATUS_OK : bottom_.ops.back().cancel_with_status;
  }
  kest_call_context_element *context() { return context_; }
  Bottom bottom_;

 private:
  kest_channel_stack *channel_;
  kest_call_stack *call_;
  // Op() lends these slots to each op, and the filter looks up and stores the call's security
  // context here. A test may fill a slot before sending; a slot with a destroy function is
  // released by ~Stack().
  kest_call_context_element context_[KEST_CONTEXT_COUNT];
  kest_pollset pollset_;
};

// Call credentials answering with n entries "k<i>: v<i>", recording the context.
struct counting_creds {
  // Must stay the first member: counting_get gets a pointer to it and casts that to the whole
  // struct.
  kest_call_credentials base;
  size_t n;
  // Either string may be null when a test does not care. Otherwise it belongs to the test and must
  // outlive the credentials' last use.
  std::string *service_url;
  std::string *method_name;
};

void counting_get(kest_exec_ctx *exec_ctx, kest_call_credentials *creds, kest_pollset *,
                  kest_auth_metadata_context context, kest_credentials_metadata_cb cb,
                  void *user_data) {
  auto *c = reinterpret_cast<counting_creds *>(creds);
  if (c->service_url != nullptr) *c->service_url = context.service_url;
  if (c->method_name != nullptr) *c->method_name = context.method_name;
  std::vector<kest_credentials_md> md(c->n);
  for (size_t i = 0; i < c->n; i++) {
    md[i].key = zup_slice_from_copied_string(("k" + std::to_string(i)).c_str());
    md[i].value = zup_slice_from_copied_string(("v" + std::to_string(i)).c_str());
  }
  // The entries are lent for the length of this call. The slices and the vector go right after it,
  // so the callback has to take what it wants to keep before it returns.
  cb(exec_ctx, user_data, md.data(), md.size(), KEST_CREDENTIALS_OK);
  for (auto &e : md) {
    zup_slice_unref(e.key);
    zup_slice_unref(e.value);
  }
}
const kest_call_credentials_vtable counting_vtable = {nullptr, counting_get};

// The caller owns the reference returned. With n = 0 the credentials are still asked and record
// the context, they just add no metadata.
kest_call_credentials *CountingCreds(size_t n, std::string *url = nullptr,
                                     std::string *method = nullptr) {
  auto *c = static_cast<counting_creds *>(zup_malloc(sizeof(counting_creds)));
  kest_call_credentials_init(&c->base, &counting_vtable, "Counting");
  c->n = n;
  c->service_url = url;
  c->method_name = method;
  return &c->base;
}

void failing_get(kest_exec_ctx *exec_ctx, kest_call_credentials *, kest_pollset *,
                 kest_auth_metadata_context, kest_credentials_metadata_cb cb, void *user_data) {
  cb(exec_ctx, user_data, nullptr, 0, KEST_CREDENTIALS_ERROR);
}
const kest_call_credentials_vtable failing_vtable = {nullptr, failing_get};

class AuthFiltersTest : public ::testing::Test {
 protected:
  // Started once per suite, not per test. ServerAuthTest inherits both functions, so its suite
  // starts and stops the executor for itself.
  static void SetUpTestSuite() { kest_executor_init(); }
  static void TearDownTestSuite() { kest_executor_shutdown(); }

  void SetUp() override {
    // The context a TLS handshake with server.pem gives.
    tsi_peer peer;
    memset(&peer, 0, sizeof(peer));
    peer.property_count = 2;
    // Heap memory throughout, because tsi_peer_destruct releases the array along with the names
    // and values. The lengths leave out the NUL: "localhost" is 9 bytes and "foo.kest.example" is
    // 16.
    peer.properties = static_cast<tsi_peer_property *>(calloc(2, sizeof(tsi_peer_property)));
    peer.properties[0].name = strdup("x509_subject_alternative_name");
    peer.properties[0].value.data = strdup("localhost");
    peer.properties[0].value.length = 9;
    peer.properties[1].name = strdup("x509_subject_alternative_name");
    peer.properties[1].value.data = strdup("foo.kest.example");
    peer.properties[1].value.length = 16;
    peer_context_ = tsi_ssl_peer_to_auth_context(&peer);
    // The peer goes before the context is used, so the context must not point into it.
    tsi_peer_destruct(&peer);
    roots_ = kest_test::ReadTsiTestFile("ca.pem");
  }
  // Gives back the fixture's own reference; argument lists and calls hold theirs separately.
  void TearDown() override { kest_auth_context_unref(peer_context_); }

  // Channel arguments for the client filter: a connector and the peer context.
  kest_channel_args *ClientArgs(kest_channel_security_connector *sc) {
    kest_arg args[2] = {kest_security_connector_to_arg(&sc->base),
                        kest_auth_context_to_arg(peer_context_)};
    kest_channel_args *out = kest_channel_args_copy_and_add(nullptr, args, 2);
    // Takes over the caller's reference on sc. The copied list holds its own, so destroying the
    // list is all a test has to do.
    kest_security_connector_unref(&sc->base);
    return out;
  }

  // A null override_name leaves the target itself as the name to check. A null creds gives a
  // channel without call credentials.
  kest_channel_security_connector *Tls(const char *target, const char *override_name,
                                       kest_call_credentials *creds = nullptr) {
    kest_ssl_config config;
    memset(&config, 0, sizeof(config));
    config.pem_root_certs = reinterpret_cast<unsigned char *>(roots_.data());
    config.pem_root_certs_size = roots_.size();
    kest_channel_security_connector *sc = nullptr;
    EXPECT_EQ(
        kest_ssl_channel_security_connector_create(creds, &config, target, override_name, &sc),
        KEST_SECURITY_OK);
    return sc;
  }

  kest_test::ScopedMetadataContext mdctx_;
  kest_auth_context *peer_context_ = nullptr;
  std::string roots_;
};

TEST_F(AuthFiltersTest, ClientHostCheck) {
  struct Case {
    const char *target;
    const char *override_name;
    const char *authority;
    kest_status_code cancel;
  } cases[] = {
      {"localhost:5", nullptr, "localhost:5", KEST_STATUS_OK},
      {"localhost:5", nullptr, "evil.test", KEST_STATUS_INVALID_ARGUMENT},
      {"127.0.0.1:5", "foo.kest.example", "127.0.0.1", KEST_STATUS_OK},
      {"127.0.0.1:5", nullptr, "127.0.0.1", KEST_STATUS_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.authority);
    kest_test::ScopedLogCapture log;
    kest_channel_args *args = ClientArgs(Tls(c.target, c.override_name));
    {
      // The inner block ends the stack before the arguments it was built from are destroyed.
      Stack stack(&kest_client_auth_filter, args);
      Headers sent = stack.Send({{":path", "/a/b"}, {":authority", c.authority}});
      EXPECT_EQ(stack.LastCancel(), c.cancel);
      if (c.cancel != KEST_STATUS_OK) {
        std::string line = std::string("Client side authentication failure: Invalid host ") +
                           c.authority + " set in :authority metadata.";
        EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, line), 1u);
      }
      // Either way the call's context is the connection's.
      auto *sec =
          static_cast<kest_client_security_context *>(stack.context()[KEST_CONTEXT_SECURITY].value);
      // The test left this slot empty, so the filter itself created the security context, even for
      // a call that it then cancelled.
      ASSERT_NE(sec, nullptr);
      EXPECT_EQ(sec->auth_context, peer_context_);
    }
    kest_channel_args_destroy(args);
  }
}

TEST_F(AuthFiltersTest, ClientCredentialsMetadataOrder) {
  // Shared by two rows of the table. The test keeps its own reference until after the loop, so
  // destroying one row's connector does not end the credentials.
  kest_call_credentials *channel_creds = kest_md_only_test_credentials_create("c", "1", 0);
  struct Case {
    const char *what;
    bool channel;
    kest_call_credentials *call;  // nullptr: none
    Headers added;
  } cases[] = {
      {"neither", false, nullptr, {}},
      {"channel only", true, nullptr, {{"c", "1"}}},
      {"call only, synchronous",
       false,
       kest_md_only_test_credentials_create("p", "2", 0),
       {{"p", "2"}}},
      {"both, the call's asynchronous: the channel's first",
       true,
       kest_md_only_test_credentials_create("p", "2", 1),
       {{"c", "1"}, {"p", "2"}}},
      {"six entries",
       false,
       CountingCreds(6),
       {{"k0", "v0"}, {"k1", "v1"}, {"k2", "v2"}, {"k3", "v3"}, {"k4", "v4"}, {"k5", "v5"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kest_channel_args *args =
        ClientArgs(Tls("localhost", nullptr, c.channel ? channel_creds : nullptr));
    {
      Stack stack(&kest_client_auth_filter, args);
      if (c.call != nullptr) {
        auto *sec = kest_client_security_context_create();
        sec->creds = c.call;  // the context takes the creator's reference
        // Stored before the op is sent, as that is when the filter looks for call credentials.
        // With the destroy function set, ~Stack() releases the context and the credentials in it,
        // so each row's credentials serve one pass.
        stack.context()[KEST_CONTEXT_SECURITY] = {sec, kest_client_security_context_destroy};
      }
      Headers want = {{":path", "/a/b"}, {":authority", "localhost"}};
      // The test's own headers keep their place and the credentials' entries follow. The channel's
      // come before the call's, even when the call's arrive later from another thread.
      want.insert(want.end(), c.added.begin(), c.added.end());
      EXPECT_EQ(stack.Send({{":path", "/a/b"}, {":authority", "localhost"}}), want);
      EXPECT_EQ(stack.LastCancel(), KEST_STATUS_OK);
    }
    kest_channel_args_destroy(args);
  }
  kest_call_credentials_release(channel_creds);
}

TEST_F(AuthFiltersTest, ClientWithoutAuthorityOrWithFailingCredentials) {
  kest_call_credentials *creds = kest_md_only_test_credentials_create("c", "1", 0);
  kest_channel_args *args = ClientArgs(Tls("localhost", nullptr, creds));
  {
    Stack stack(&kest_client_auth_filter, args);
    EXPECT_EQ(stack.Send({{":path", "/a/b"}}), (Headers{{":path", "/a/b"}}))
        << "no :authority: no host check and no credentials";
  }
  kest_channel_args_destroy(args);
  kest_call_credentials_release(creds);

  auto *failing = static_cast<kest_call_credentials *>(zup_malloc(sizeof(kest_call_credentials)));
  kest_call_credentials_init(failing, &failing_vtable, "Failing");
  args = ClientArgs(Tls("localhost", nullptr, failing));
  {
    kest_test::ScopedLogCapture log;
    Stack stack(&kest_client_auth_filter, args);
    // A failure also sends an op to the bottom, the cancelling one. Without it Send() would wait
    // until its limit and report an error.
    stack.Send({{":path", "/a/b"}, {":authority", "localhost"}});
    EXPECT_EQ(stack.LastCancel(), KEST_STATUS_UNAUTHENTICATED);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR,
                        "Client side authentication failure: Credentials failed to get metadata."),
              1u);
  }
  kest_channel_args_destroy(args);
  kest_call_credentials_release(failing);
}

TEST_F(AuthFiltersTest, ClientServiceUrlAndMethodName) {
  struct Case {
    const char *scheme_kind;  // "tls" or "fake"
    const char *path;
    const char *url;
    const char *method;
    bool logs;
  } cases[] = {
      {"tls", "/pkg.Service/Method", "https://localhost:443/pkg.Service", "Method", false},
      {"tls", "/Method", "https://localhost:443/", "", false},
      {"tls", "nomethod", "https://localhost:443", "", true},
      {"fake", "/a.B/C", "http+fake_security://localhost:443/a.B", "C", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    kest_test::ScopedLogCapture log;
    // Declared outside the inner block, since the credentials write to them during Send() and they
    // are read once the stack is gone.
    std::string url, method;
    kest_call_credentials *creds = CountingCreds(0, &url, &method);
    // The scheme in the URL comes from the connector, so the two kinds need different connectors
    // around the same credentials.
    kest_channel_security_connector *sc = strcmp(c.scheme_kind, "tls") == 0
                                              ? Tls("localhost", nullptr, creds)
                                              : kest_fake_channel_security_connector_create(creds);
    kest_channel_args *args = ClientArgs(sc);
    {
      Stack stack(&kest_client_auth_filter, args);
      stack.Send({{":path", c.path}, {":authority", "localhost:443"}});
    }
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "No '/' found in fully qualified method name"),
              c.logs ? 1u : 0u);
    kest_channel_args_destroy(args);
    kest_call_credentials_release(creds);
  }
}

/* --- Server filter --- */

// A processor scripted per test; it answers on the calling thread or later on its own.
struct Processor {
  Headers seen;
  std::vector<kest_metadata> consume;  // pointers into the md it was given
  Headers consume_pairs;
  kest_status_code status = KEST_STATUS_OK;
  // Null leaves the choice of the close message to the filter.
  const char *details = nullptr;
  int delay_ms = -1;  // -1: answer at once
  const char *add_property = nullptr;
  // Must be joined before the Processor is destroyed, as destroying a joinable std::thread ends
  // the process. Receive() does this.
  std::thread answer_thread;
  std::atomic<int> destroyed{0};

  static void Process(void *state, kest_auth_context *ctx, const kest_metadata *md, size_t num_md,
                      kest_process_auth_metadata_done_cb cb, void *user_data) {
    auto *p = static_cast<Processor *>(state);
    for (size_t i = 0; i < num_md; i++) {
      p->seen.emplace_back(md[i].key, std::string(md[i].value, md[i].value_length));
      for (const auto &want : p->consume_pairs) {
        if (want.first == md[i].key && want.second == md[i].value) {
          // Leaves just the search through consume_pairs, not the walk over the metadata, so each
          // matching entry is pushed. Two equal input entries of {"token", "x"} give two consumed
          // ones.
          p->consume.push_back(md[i]);
          break;
        }
      }
    }
    if (p->add_property != nullptr) {
      kest_auth_context_add_cstring_property(ctx, "processor", p->add_property);
    }
    // Captures copies, because a delayed answer runs after Process() has returned. The consumed
    // entries still point into the metadata, which therefore has to last until the callback.
    auto answer = [p, cb, user_data] {
      cb(user_data, p->consume.data(), p->consume.size(), nullptr, 0, p->status, p->details);
    };
    if (p->delay_ms < 0) {
      answer();
    } else {
      p->answer_thread = std::thread([p, answer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(p->delay_ms));
        answer();
      });
    }
  }
  // Counts and frees nothing: the Processor itself belongs to the test.
  static void Destroy(void *state) { static_cast<Processor *>(state)->destroyed++; }
};

struct ReceiveOutcome {
  Headers headers;
  // -1 until the completion runs, then 0 for failure or 1 for success. Atomic because a delayed
  // answer sets it from another thread.
  std::atomic<int> done{-1};
};

class ServerAuthTest : public AuthFiltersTest {
 protected:
  // Receives `incoming` through the server filter with the processor (or none).
  void Receive(Processor *processor, const Headers &incoming, ReceiveOutcome *out,
               std::string *extra_property = nullptr) {
    kest_server_credentials *creds = kest_fake_transport_security_server_credentials_create();
    if (processor != nullptr) {
      kest_server_credentials_set_auth_metadata_processor(
          creds, {Processor::Process, Processor::Destroy, processor});
    }
    kest_arg in[2] = {kest_auth_context_to_arg(peer_context_),
                      kest_server_credentials_to_arg(creds)};
    kest_channel_args *args = kest_channel_args_copy_and_add(nullptr, in, 2);
    // The argument list holds its own reference, so the credentials, and the processor with them,
    // last until the list is destroyed at the end.
    kest_server_credentials_release(creds);
    {
      Stack stack(&kest_server_auth_filter, args);
      // Must come before Op(), which lets the bottom fill the batch straight away.
      stack.bottom_.to_receive = incoming;
      kest_metadata_batch batch;
      kest_metadata_batch_init(&batch);
      kest_closure done;
      kest_closure_init(
          &done,
          [](kest_exec_ctx *, void *arg, bool success) {
            static_cast<ReceiveOutcome *>(arg)->done = success;
          },
          out);
      kest_transport_stream_op o = {};
      o.recv_initial_metadata = &batch;
      o.on_complete = &done;
      stack.Op(&o);
      EXPECT_TRUE(WaitFor([&] { return out->done != -1; }));
      if (processor != nullptr && processor->answer_thread.joinable()) {
        // The completion may be seen while the answering thread is still inside the callback.
        // Joining here keeps the stack and the batch alive until that thread is through.
        processor->answer_thread.join();
      }
      out->headers = HeadersOf(&batch);
      kest_metadata_batch_destroy(&batch);
      auto *sec =
          static_cast<kest_server_security_context *>(stack.context()[KEST_CONTEXT_SECURITY].value);
      EXPECT_NE(sec, nullptr);
      if (sec != nullptr) {
        // Each call gets a context of its own on top of the connection's, so what a processor adds
        // does not spread to other calls. The identity is taken over from the connection's
        // context.
        EXPECT_EQ(sec->auth_context->chained, peer_context_) << "chained on the connection's";
        EXPECT_TRUE(kest_auth_context_peer_is_authenticated(sec->auth_context));
        if (extra_property != nullptr) {
          kest_auth_property_iterator it =
              kest_auth_context_find_properties_by_name(sec->auth_context, "processor");
          const kest_auth_property *p = kest_auth_property_iterator_next(&it);
          *extra_property = p != nullptr ? p->value : "";
        }
      }
      statuses_.clear();
      // Copied into the fixture because the stack and its bottom end with this block. The statuses
      // keep the order in which the ops arrived.
      close_messages_ = stack.bottom_.close_messages;
      for (const auto &op : stack.bottom_.ops) statuses_.push_back(op.close_with_status);
    }
    kest_channel_args_destroy(args);
  }
  std::vector<kest_status_code> statuses_;
  std::vector<std::string> close_messages_;
};

TEST_F(ServerAuthTest, WithoutProcessorOnlyTheContextIsSet) {
  ReceiveOutcome out;
  Receive(nullptr, {{"a", "1"}}, &out);
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(out.headers, (Headers{{"a", "1"}}));
}

TEST_F(ServerAuthTest, ConsumedEntriesAreRemovedByKeyAndValue) {
  Processor p;
  p.consume_pairs = {{"token", "x"}};
  p.add_property = "added";
  ReceiveOutcome out;
  std::string property;
  // Only the first equal entry is reported consumed; both go.
  Receive(&p, {{"token", "x"}, {"keep", "1"}, {"token", "x"}, {"token", "y"}}, &out, &property);
  p.consume_pairs.clear();
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(p.seen, (Headers{{"token", "x"}, {"keep", "1"}, {"token", "x"}, {"token", "y"}}));
  // Key and value must both match, so {"token", "y"} stays although its key was consumed with
  // another value.
  EXPECT_EQ(out.headers, (Headers{{"keep", "1"}, {"token", "y"}}));
  EXPECT_EQ(property, "added") << "a property the processor adds stays on the call";
  // The count is already 1 here because Receive() has destroyed the argument list, which held the
  // last reference on the credentials.
  EXPECT_EQ(p.destroyed, 1) << "the credentials own the processor";
}

TEST_F(ServerAuthTest, RejectionClosesTheCall) {
  struct Case {
    kest_status_code status;
    const char *details;
    const char *message;
    int delay_ms;
  } cases[] = {
      {KEST_STATUS_PERMISSION_DENIED, nullptr, "Authentication metadata processing failed.", -1},
      {KEST_STATUS_UNAUTHENTICATED, "bad token", "bad token", -1},
      // Answering later, from another thread.
      {KEST_STATUS_PERMISSION_DENIED, "late", "late", 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Processor p;
    p.status = c.status;
    p.details = c.details;
    p.delay_ms = c.delay_ms;
    ReceiveOutcome out;
    Receive(&p, {{"a", "1"}}, &out);
    EXPECT_EQ(out.done, 0);
    // Op 0 is the receiving op from the test; op 1 is the one the filter sends to close the call,
    // with the processor's status.
    ASSERT_EQ(statuses_.size(), 2u);
    EXPECT_EQ(statuses_[1], c.status);
    EXPECT_EQ(close_messages_, (std::vector<std::string>{c.message}));
  }
  Processor late;
  // Longer than the first poll of WaitFor(), so the wait really spans the answer from the other
  // thread.
  late.delay_ms = 50;
  ReceiveOutcome out;
  Receive(&late, {{"a", "1"}}, &out);
  EXPECT_EQ(out.done, 1) << "a late acceptance delivers the metadata";
  EXPECT_EQ(out.headers, (Headers{{"a", "1"}}));
}

}  // namespace
