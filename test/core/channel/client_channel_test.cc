// The client channel filter over a stack of its own, with a resolver the test drives
// and subchannels over a fake connector: picks waiting for a configuration, the order
// in which queued operations reach the connection, cancellation, and what a
// disconnection does to waiting calls.
#include "src/core/channel/client_channel.h"

#include <string.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "src/core/client_config/client_config.h"
#include "src/core/client_config/lb_policy_registry.h"
#include "src/core/transport/metadata_batch.h"
#include "test/core/client_config/fake_connector.h"

namespace kest_test {
namespace {

// A resolver whose next stays pending until the test publishes.
struct FakeResolver {
  // It must stay the first member, because fake_of casts a kest_resolver pointer straight back to
  // the FakeResolver around it.
  kest_resolver base;
  kest_client_config **target = nullptr;
  // Non-null exactly while a next is outstanding: FrNext sets it and FrAnswer clears it.
  kest_closure *on_complete = nullptr;
  int nexts = 0;
  int shutdowns = 0;
  int errors = 0;
  // The resolver is a member of the fixture, so FrDestroy frees nothing and just leaves this mark
  // for TearDown to check.
  bool destroyed = false;
};
FakeResolver *fake_of(kest_resolver *r) { return reinterpret_cast<FakeResolver *>(r); }
void FrDestroy(kest_exec_ctx *, kest_resolver *r) { fake_of(r)->destroyed = true; }
// Completes the pending next. The result goes into the channel's own slot first, then the closure
// is queued with success true even when config is null, so a failed resolution is told by the null
// alone. The channel reacts at the next Flush.
void FrAnswer(kest_exec_ctx *exec_ctx, FakeResolver *r, kest_client_config *config) {
  ASSERT_NE(nullptr, r->on_complete);
  *r->target = config;
  kest_closure *c = r->on_complete;
  r->on_complete = nullptr;
  kest_exec_ctx_enqueue(exec_ctx, c, true, nullptr);
}
// A next still pending at shutdown is answered with null, so that the channel's closure runs
// instead of being lost. The check is needed because FrAnswer asserts that there is something to
// answer.
void FrShutdown(kest_exec_ctx *exec_ctx, kest_resolver *r) {
  fake_of(r)->shutdowns++;
  if (fake_of(r)->on_complete != nullptr) FrAnswer(exec_ctx, fake_of(r), nullptr);
}
void FrSawError(kest_exec_ctx *, kest_resolver *r) { fake_of(r)->errors++; }
void FrNext(kest_exec_ctx *, kest_resolver *r, kest_client_config **target,
            kest_closure *on_complete) {
  // A second next before the first is answered would overwrite target and on_complete, and the
  // first closure would never run.
  ASSERT_EQ(nullptr, fake_of(r)->on_complete);
  fake_of(r)->nexts++;
  fake_of(r)->target = target;
  fake_of(r)->on_complete = on_complete;
}
const kest_resolver_vtable kFakeResolverVtable = {FrDestroy, FrShutdown, FrSawError, FrNext};

// One call's stack over the channel, and an op record per batch.
struct TestCall {
  kest_call_stack *stack = nullptr;
  bool destroyed = false;
  kest_metadata_batch initial_metadata;
  struct Op {
    kest_transport_stream_op op;
    Notified done;
  };
  // Each Op is allocated separately because the channel keeps pointers into it while it is queued;
  // growing a vector of plain Ops would move them.
  std::vector<std::unique_ptr<Op>> ops;
};

// Runs when the last reference to the call stack goes. The stack is torn down before its memory,
// taken in NewCall, is freed.
void CallDestroyed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  TestCall *call = static_cast<TestCall *>(arg);
  kest_call_stack_destroy(exec_ctx, call->stack);
  zup_free(call->stack);
  call->destroyed = true;
}

void ChannelDestroyed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  kest_channel_stack_destroy(exec_ctx, static_cast<kest_channel_stack *>(arg));
  zup_free(arg);
}

class ClientChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    FakeTime::Install();
    connector_ = FakeConnector::Create();
    const kest_channel_filter *filters[] = {&kest_client_channel_filter};
    stack_ = static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(filters, 1)));
    kest_channel_stack_init(&exec_ctx_, 1, ChannelDestroyed, stack_, filters, 1, nullptr,
                            "CLIENT_CHANNEL", stack_);
    // The fixture holds this one reference until TearDown. FrDestroy can therefore run there only
    // if the channel has given back whatever it took.
    resolver_.base.vtable = &kFakeResolverVtable;
    zup_ref_init(&resolver_.base.refs, 1);
  }
  void TearDown() override {
    Flush();
    Disconnect();  // as kest_channel_destroy does before it lets go
    kest_stream_unref(&exec_ctx_, &stack_->refcount);
    Flush();
    // Attempts still running end now, as real connects end by their deadline.
    for (auto &a : connector_->attempts) {
      if (a.done) continue;
      a.done = true;
      // A zeroed result carries no transport, so the attempt ends as a failure and lets go of what
      // it held.
      memset(a.out, 0, sizeof(*a.out));
      kest_exec_ctx_enqueue(&exec_ctx_, a.notify, true, nullptr);
    }
    Flush();
    // The list is read again after each flush, so timers armed by the work just run are fired as
    // well.
    while (!FakeTime::Timers().empty()) {
      FakeTime::FireRetry(&exec_ctx_, false);
      Flush();
    }
    kest_resolver_unref(&exec_ctx_, &resolver_.base);
    Flush();
    EXPECT_TRUE(resolver_.destroyed) << "the channel kept a resolver reference";
    // The one reference left is the fixture's own; more would mean that a subchannel or an attempt
    // outlived the channel. The delete below relies on this.
    EXPECT_EQ(1, connector_->refs);
    delete connector_;
    FakeTime::Uninstall();
    kest_shutdown();
  }
  void Flush() { kest_exec_ctx_flush(&exec_ctx_); }
  kest_channel_element *Elem() { return kest_channel_stack_element(stack_, 0); }
  void SetResolver() { kest_client_channel_set_resolver(&exec_ctx_, stack_, &resolver_.base); }

  // The new stack has one reference, which EndCall drops. CallDestroyed gets the raw TestCall
  // pointer, which stays valid when the unique_ptr is moved.
  std::unique_ptr<TestCall> NewCall() {
    auto call = std::make_unique<TestCall>();
    call->stack = static_cast<kest_call_stack *>(zup_malloc(stack_->call_stack_size));
    kest_call_stack_init(&exec_ctx_, stack_, 1, CallDestroyed, call.get(), nullptr, nullptr,
                         call->stack);
    kest_metadata_batch_init(&call->initial_metadata);
    return call;
  }
  // Sends an op that carries the initial metadata (with_md) or only a completion.
  TestCall::Op *Send(TestCall *call, bool with_md, bool cancel = false) {
    call->ops.push_back(std::make_unique<TestCall::Op>());
    TestCall::Op *op = call->ops.back().get();
    // Zeroed fields ask for nothing, so with both flags false the op carries no more than its
    // on_complete.
    memset(&op->op, 0, sizeof(op->op));
    if (with_md) op->op.send_initial_metadata = &call->initial_metadata;
    if (cancel) op->op.cancel_with_status = KEST_STATUS_CANCELLED;
    // Each op has a closure of its own, which lets tests count its completions and recognise the
    // op again at the transport.
    op->op.on_complete = &op->done.closure;
    kest_call_element *elem = kest_call_stack_element(call->stack, 0);
    elem->filter->start_transport_stream_op(&exec_ctx_, elem, &op->op);
    return op;
  }
  // Takes the call over and frees it on return. The flush has to come before that, since
  // CallDestroyed writes to the TestCall.
  void EndCall(std::unique_ptr<TestCall> call) {
    kest_metadata_batch_destroy(&call->initial_metadata);
    kest_stream_unref(&exec_ctx_, &call->stack->refcount);
    Flush();
    EXPECT_TRUE(call->destroyed);
  }
  // A configuration with a pick_first policy over one subchannel of the fake connector.
  kest_client_config *Config() {
    kest_client_config *config = kest_client_config_create();
    kest_subchannel *c = MakeSubchannel(connector_, 1);
    kest_lb_policy_args args = {&c, 1};
    kest_lb_policy *policy = kest_lb_policy_create("pick_first", &args);
    kest_client_config_set_lb_policy(config, policy);
    // The configuration keeps its own reference to the policy, so the one from creation is
    // released here.
    kest_lb_policy_unref(&exec_ctx_, policy);
    return config;
  }
  // Flushes before returning, so callers can check the outcome directly. TearDown calls it too, so
  // a test that has already disconnected sends a second one.
  void Disconnect() {
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.disconnect = 1;
    Elem()->filter->start_transport_op(&exec_ctx_, Elem(), &op);
    Flush();
  }

  // Shared by the whole fixture. Queued closures wait here until Flush, which lets a test decide
  // when the channel gets to react.
  kest_exec_ctx exec_ctx_ = KEST_EXEC_CTX_INIT;
  FakeConnector *connector_ = nullptr;
  kest_channel_stack *stack_ = nullptr;
  FakeResolver resolver_;
};

// Ops before the initial metadata wait; the metadata starts the pick, and once a
// connection is there every op reaches it in the order sent.
TEST_F(ClientChannelTest, QueuedOpsReachTheConnectionInOrder) {
  SetResolver();
  EXPECT_EQ(0, resolver_.nexts) << "resolution is lazy";
  auto call = NewCall();
  TestCall::Op *first = Send(call.get(), false);
  Flush();
  EXPECT_EQ(0, resolver_.nexts) << "no pick without initial metadata";
  TestCall::Op *second = Send(call.get(), true);
  TestCall::Op *third = Send(call.get(), false);
  Flush();
  EXPECT_EQ(1, resolver_.nexts);
  FrAnswer(&exec_ctx_, &resolver_, Config());
  Flush();
  // The last argument 0 reads the state without asking the channel to connect; 1 would ask for
  // that as well.
  EXPECT_EQ(KEST_CHANNEL_CONNECTING,
            kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 0));
  ASSERT_EQ(1u, connector_->attempts.size());
  FakeTransport *t = connector_->Succeed(&exec_ctx_);
  Flush();
  ASSERT_EQ(3u, t->stream_ops.size());
  // The closure addresses identify the ops: first was sent before the metadata, yet it must still
  // arrive ahead of second.
  EXPECT_EQ(first->op.on_complete, t->stream_ops[0].on_complete);
  EXPECT_EQ(second->op.on_complete, t->stream_ops[1].on_complete);
  EXPECT_EQ(third->op.on_complete, t->stream_ops[2].on_complete);
  TestCall::Op *fourth = Send(call.get(), false);  // straight through now
  Flush();
  ASSERT_EQ(4u, t->stream_ops.size());
  EXPECT_EQ(fourth->op.on_complete, t->stream_ops[3].on_complete);
  // The first next was answered with the configuration, and the channel then asked for another: 1
  // + 1 = 2.
  EXPECT_EQ(2, resolver_.nexts) << "one next stays pending";
  EndCall(std::move(call));
}

TEST_F(ClientChannelTest, CancelDuringPickFailsEveryOp) {
  SetResolver();
  auto call = NewCall();
  TestCall::Op *waiting = Send(call.get(), true);
  Flush();
  TestCall::Op *cancel = Send(call.get(), false, true);
  Flush();
  EXPECT_EQ(1, waiting->done.count);
  EXPECT_FALSE(waiting->done.success);
  EXPECT_EQ(1, cancel->done.count);
  EXPECT_FALSE(cancel->done.success);
  kest_call_element *elem = kest_call_stack_element(call->stack, 0);
  // No connection was ever picked for this call, so there is no peer to name.
  EXPECT_EQ(nullptr, elem->filter->get_peer(&exec_ctx_, elem));
  // The call remembers its cancellation: an op sent afterwards fails too instead of being queued
  // for a pick that will not come.
  TestCall::Op *later = Send(call.get(), false);
  Flush();
  EXPECT_EQ(1, later->done.count);
  EXPECT_FALSE(later->done.success);
  // A configuration that arrives afterwards makes no call for it.
  FrAnswer(&exec_ctx_, &resolver_, Config());
  Flush();
  // The cancellation ended the pick but not the resolution, so the next was still there to answer.
  // With no pick left, the new policy has no reason to connect.
  EXPECT_EQ(0u, connector_->attempts.size());
  EndCall(std::move(call));
}

// A disconnect leaves no resolver that could bring a policy: waiting calls fail, and
// new ones fail at once.
TEST_F(ClientChannelTest, DisconnectFailsWaitingAndNewPicks) {
  SetResolver();
  auto call = NewCall();
  TestCall::Op *waiting = Send(call.get(), true);
  Flush();
  // Still waiting here, which ties the failure counted below to the disconnect.
  EXPECT_EQ(0, waiting->done.count);
  Disconnect();
  EXPECT_EQ(1, resolver_.shutdowns);
  EXPECT_EQ(1, waiting->done.count);
  EXPECT_FALSE(waiting->done.success);
  // Asking to connect, with 1, does not bring the channel out of this state.
  EXPECT_EQ(KEST_CHANNEL_FATAL_FAILURE,
            kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 1));
  auto late = NewCall();
  TestCall::Op *op = Send(late.get(), true);
  Flush();
  EXPECT_EQ(1, op->done.count);
  EXPECT_FALSE(op->done.success);
  EndCall(std::move(call));
  EndCall(std::move(late));
}

TEST_F(ClientChannelTest, ResolverFailureKeepsPicksWaiting) {
  SetResolver();
  auto call = NewCall();
  TestCall::Op *waiting = Send(call.get(), true);
  Flush();
  FrAnswer(&exec_ctx_, &resolver_, nullptr);
  Flush();
  EXPECT_EQ(KEST_CHANNEL_TRANSIENT_FAILURE,
            kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 0));
  EXPECT_EQ(2, resolver_.nexts) << "the next one is asked for at once";
  // A null configuration fails the resolution but not the calls: the op stays queued until a later
  // answer brings a policy.
  EXPECT_EQ(0, waiting->done.count);
  FrAnswer(&exec_ctx_, &resolver_, Config());
  Flush();
  connector_->Succeed(&exec_ctx_);
  Flush();
  EXPECT_EQ(KEST_CHANNEL_READY,
            kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 0));
  EXPECT_EQ(1u, connector_->transports[0]->stream_ops.size());
  EndCall(std::move(call));
}

TEST_F(ClientChannelTest, TryToConnectStartsResolutionOnce) {
  SetResolver();
  EXPECT_EQ(KEST_CHANNEL_IDLE, kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 1));
  // The first request is still queued or pending, so this one must not start another; a second
  // next would also trip the assertion in FrNext. Both calls return the state from before the
  // attempt.
  EXPECT_EQ(KEST_CHANNEL_IDLE, kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 1));
  Flush();
  EXPECT_EQ(1, resolver_.nexts);
  FrAnswer(&exec_ctx_, &resolver_, Config());
  Flush();
  EXPECT_EQ(1u, connector_->attempts.size()) << "the policy was told to leave IDLE";
}

// A policy that fails for good is reported to the resolver and dropped; picks then wait
// for the next configuration.
TEST_F(ClientChannelTest, FatalPolicyIsReportedAndReplaced) {
  SetResolver();
  auto call = NewCall();
  Send(call.get(), true);
  Flush();
  FrAnswer(&exec_ctx_, &resolver_, Config());
  Flush();
  FakeTransport *t = connector_->Succeed(&exec_ctx_);
  Flush();
  ASSERT_EQ(KEST_CHANNEL_READY,
            kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 0));
  t->SetState(&exec_ctx_, KEST_CHANNEL_TRANSIENT_FAILURE);
  Flush();
  EXPECT_EQ(1, resolver_.errors);
  // The channel reports a passing failure although its policy is finished, because the resolver
  // may still deliver another.
  EXPECT_EQ(KEST_CHANNEL_TRANSIENT_FAILURE,
            kest_client_channel_check_connectivity_state(&exec_ctx_, Elem(), 0));
  auto second = NewCall();
  TestCall::Op *op = Send(second.get(), true);
  Flush();
  EXPECT_EQ(0, op->done.count) << "waits for the next configuration";
  // Answers the next that the channel asked for after taking the first configuration.
  FrAnswer(&exec_ctx_, &resolver_, Config());
  Flush();
  // One attempt for each configuration, since Config builds a new subchannel every time.
  ASSERT_EQ(2u, connector_->attempts.size());
  FakeTransport *t2 = connector_->Succeed(&exec_ctx_);
  Flush();
  // The first call's op went to t, so just the second call's op arrives here.
  EXPECT_EQ(1u, t2->stream_ops.size());
  EndCall(std::move(call));
  EndCall(std::move(second));
}

}  // namespace
}  // namespace kest_test
