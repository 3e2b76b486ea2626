// pick_first and round_robin over subchannels with a fake connector: walking the list,
// dropping failed subchannels, rotation order, cancelled picks, and the references
// that picks hand out.
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/client_config/lb_policies/pick_first.h"
#include "src/core/client_config/lb_policies/round_robin.h"
#include "src/core/client_config/lb_policy_registry.h"
#include "test/core/client_config/fake_connector.h"

namespace kest_test {
namespace {

// Fixture for policies whose connections the test controls. A test builds a policy with Make, ends
// attempts through connectors_, calls Flush to let the policy react, and must call Release before
// it finishes, or the reference check in TearDown fails.
class LbPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    FakeTime::Install();
  }
  void TearDown() override {
    // Work still queued may hold references or arm timers, so it runs before the timers are looked
    // at.
    Flush();
    while (!FakeTime::Timers().empty()) {
      // Success false tells the callback that its timer was called off. Flushing after each one
      // lets it drop what it holds before the list is checked again.
      FakeTime::FireRetry(&exec_ctx_, false);
      Flush();
    }
    // Only the reference from Create may be left; a higher count means that something still holds
    // the connector. All are checked before any is deleted.
    for (auto &c : connectors_) EXPECT_EQ(1, c->refs);
    for (auto &c : connectors_) delete c;
    FakeTime::Uninstall();
    kest_shutdown();
  }
  void Flush() { kest_exec_ctx_flush(&exec_ctx_); }

  // A policy over n subchannels, each with its own connector. The test keeps a strong
  // reference to every subchannel so that it can look at them.
  kest_lb_policy *Make(const char *name, size_t n) {
    std::vector<kest_subchannel *> subchannels;
    for (size_t i = 0; i < n; i++) {
      // connectors_ grows over the whole test while Release empties subchannels_. A test that
      // calls Make in a loop therefore finds its connector at back() but its subchannel at index
      // 0.
      connectors_.push_back(FakeConnector::Create());
      kest_subchannel *c = MakeSubchannel(connectors_.back(), static_cast<int>(i + 1));
      // This second reference belongs to the test and is dropped in Release; the one from creation
      // goes with the policy.
      kest_subchannel_ref(c);
      subchannels_.push_back(c);
      subchannels.push_back(c);
    }
    kest_lb_policy_args args = {subchannels.data(), subchannels.size()};
    return kest_lb_policy_create(name, &args);
  }
  void Release(kest_lb_policy *policy) {
    // The policy goes first, then the test's own references, and the flush at the end runs the
    // teardown work that both have queued.
    kest_lb_policy_unref(&exec_ctx_, policy);
    for (kest_subchannel *c : subchannels_) kest_subchannel_unref(&exec_ctx_, c);
    subchannels_.clear();
    Flush();
  }
  kest_connected_subchannel *ConnectionOf(size_t i) {
    return kest_subchannel_get_connected_subchannel(subchannels_[i]);
  }

  // Must stay in place until it is answered: the policy writes to target and runs done through
  // their addresses, and the address of target also names the pick when it is cancelled.
  struct Pick {
    kest_connected_subchannel *target = nullptr;
    Notified done;
  };
  // Picks into p; returns whether it was answered at once.
  bool StartPick(kest_lb_policy *policy, Pick *p) {
    return kest_lb_policy_pick(&exec_ctx_, policy, nullptr, nullptr, &p->target,
                               &p->done.closure) != 0;
  }
  // A pick answered at once; the caller's reference is dropped here.
  kest_connected_subchannel *PickNow(kest_lb_policy *policy) {
    // The returned pointer is meant for comparison. It no longer carries a reference, so it stays
    // valid only while the subchannel or another holder keeps the connection.
    Pick p;
    EXPECT_TRUE(StartPick(policy, &p));
    if (p.target != nullptr) kest_connected_subchannel_unref(&exec_ctx_, p.target);
    return p.target;
  }

  // Shared by all helpers, so whatever they queue waits for the next Flush.
  kest_exec_ctx exec_ctx_ = KEST_EXEC_CTX_INIT;
  std::vector<FakeConnector *> connectors_;
  std::vector<kest_subchannel *> subchannels_;
};

// Connects subchannel c on its own and makes its connection fail, so that it is
// FATAL_FAILURE before any policy looks at it.
void MakeFatal(kest_exec_ctx *exec_ctx, kest_subchannel *c, FakeConnector *connector) {
  kest_connectivity_state state = KEST_CHANNEL_IDLE;
  Notified n;
  // Watching from IDLE is what makes the subchannel start to connect. The state and n live on this
  // stack frame, so the closure has to run before the function returns, which the flushes see to.
  kest_subchannel_notify_on_state_change(exec_ctx, c, nullptr, &state, &n.closure);
  kest_exec_ctx_flush(exec_ctx);
  // The state is set before the flush that delivers the transport, so the subchannel receives a
  // connection that has already failed and never passes through a flush as READY.
  connector->Succeed(exec_ctx)->SetState(exec_ctx, KEST_CHANNEL_TRANSIENT_FAILURE);
  kest_exec_ctx_flush(exec_ctx);
  ASSERT_EQ(KEST_CHANNEL_FATAL_FAILURE, kest_subchannel_check_connectivity(c));
}

TEST_F(LbPolicyTest, PickFirstWalksPastFailuresToTheFirstReady) {
  kest_lb_policy *policy = Make("pick_first", 3);
  Pick pending;
  // The pick is what wakes the idle policy, and it has to wait because nothing is connected yet.
  EXPECT_FALSE(StartPick(policy, &pending));
  Flush();
  ASSERT_EQ(1u, connectors_[0]->attempts.size());
  EXPECT_EQ(0u, connectors_[1]->attempts.size()) << "one subchannel at a time";
  connectors_[0]->Fail(&exec_ctx_);
  Flush();
  // One failed subchannel does not show in the policy's state while the next one is being tried.
  EXPECT_EQ(KEST_CHANNEL_CONNECTING, kest_lb_policy_check_connectivity(policy));
  ASSERT_EQ(1u, connectors_[1]->attempts.size());
  connectors_[1]->Succeed(&exec_ctx_);
  Flush();
  EXPECT_EQ(1, pending.done.count);
  EXPECT_TRUE(pending.done.success);
  ASSERT_NE(nullptr, pending.target);
  EXPECT_EQ(ConnectionOf(1), pending.target);
  EXPECT_EQ(KEST_CHANNEL_READY, kest_lb_policy_check_connectivity(policy));
  // Once a subchannel is chosen, later picks are answered at once from it without looking at the
  // list again.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ConnectionOf(1), PickNow(policy));
  EXPECT_EQ(0u, connectors_[2]->attempts.size());
  // The waiting pick was given a reference of its own, which the test has to drop; PickNow does
  // this for the others.
  kest_connected_subchannel_unref(&exec_ctx_, pending.target);
  Release(policy);
}

// Every subchannel failing to connect: the policy goes round the list, watching each in
// turn, and shows TRANSIENT_FAILURE.
TEST_F(LbPolicyTest, PickFirstLoopsWhileAllFail) {
  kest_lb_policy *policy = Make("pick_first", 2);
  // Starts connecting without a pick, so no closure is left waiting in this test.
  kest_lb_policy_exit_idle(&exec_ctx_, policy);
  Flush();
  // Subchannel 0 fails first, so its retry timer is the oldest and the one that FireRetry takes
  // below.
  connectors_[0]->Fail(&exec_ctx_);
  Flush();
  connectors_[1]->Fail(&exec_ctx_);
  Flush();
  EXPECT_EQ(KEST_CHANNEL_TRANSIENT_FAILURE, kest_lb_policy_check_connectivity(policy));
  // Back at the first, which retries when its alarm fires.
  FakeTime::FireRetry(&exec_ctx_);
  Flush();
  // One attempt from the first round and one from the retry.
  EXPECT_EQ(2u, connectors_[0]->attempts.size());
  EXPECT_EQ(KEST_CHANNEL_CONNECTING, kest_lb_policy_check_connectivity(policy));
  connectors_[0]->Succeed(&exec_ctx_);
  Flush();
  EXPECT_EQ(ConnectionOf(0), PickNow(policy));
  Release(policy);
}

TEST_F(LbPolicyTest, PickFirstDropsFatalSubchannels) {
  kest_lb_policy *policy = Make("pick_first", 2);
  // Done before the policy leaves idle, so the first state it sees for subchannel 0 is already the
  // final one.
  MakeFatal(&exec_ctx_, subchannels_[0], connectors_[0]);
  Pick pending;
  EXPECT_FALSE(StartPick(policy, &pending));
  Flush();
  // Dropping a dead subchannel is not fatal for the policy as long as another is left to try.
  EXPECT_EQ(KEST_CHANNEL_CONNECTING, kest_lb_policy_check_connectivity(policy));
  ASSERT_EQ(1u, connectors_[1]->attempts.size());
  connectors_[1]->Succeed(&exec_ctx_);
  Flush();
  EXPECT_EQ(ConnectionOf(1), pending.target);
  kest_connected_subchannel_unref(&exec_ctx_, pending.target);
  Release(policy);
}

TEST_F(LbPolicyTest, NoMoreChannelsEndsPendingPicksWithoutTarget) {
  for (const char *name : {"pick_first", "round_robin"}) {
    SCOPED_TRACE(name);
    kest_lb_policy *policy = Make(name, 1);
    // The only subchannel is dead, so the policy's list becomes empty as soon as it starts.
    MakeFatal(&exec_ctx_, subchannels_[0], connectors_.back());
    Pick pending;
    // A non-null marker that is never dereferenced: finding nullptr afterwards proves that the
    // policy wrote the target.
    pending.target = reinterpret_cast<kest_connected_subchannel *>(1);
    // Even with nothing usable the pick is not answered on the spot; the answer comes through the
    // closure at the next flush.
    EXPECT_FALSE(StartPick(policy, &pending));
    Flush();
    EXPECT_EQ(1, pending.done.count);
    EXPECT_EQ(nullptr, pending.target);
    EXPECT_EQ(KEST_CHANNEL_FATAL_FAILURE, kest_lb_policy_check_connectivity(policy));
    Release(policy);
  }
}

TEST_F(LbPolicyTest, RoundRobinRotatesInReadyOrderAndWraps) {
  kest_lb_policy *policy = Make("round_robin", 3);
  Pick pending;
  EXPECT_FALSE(StartPick(policy, &pending));
  Flush();
  // Unlike pick_first, every subchannel starts connecting at once.
  for (size_t i = 0; i < 3; i++) ASSERT_EQ(1u, connectors_[i]->attempts.size());
  // Ready in the order 1, 0, 2.
  for (size_t i : {size_t{1}, size_t{0}, size_t{2}}) {
    connectors_[i]->Succeed(&exec_ctx_);
    // Flushing after each success fixes the order in which the policy learns of them, and that
    // order is the rotation order.
    Flush();
  }
  EXPECT_EQ(ConnectionOf(1), pending.target) << "the first ready one serves the waiting pick";
  kest_connected_subchannel_unref(&exec_ctx_, pending.target);
  // The rotation is 1, 0, 2 and the waiting pick used up 1, so the next picks give 0, 2, 1. The
  // second round shows that it wraps.
  std::vector<kest_connected_subchannel *> expected = {ConnectionOf(0), ConnectionOf(2),
                                                       ConnectionOf(1), ConnectionOf(0),
                                                       ConnectionOf(2), ConnectionOf(1)};
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], PickNow(policy));
  }
  // A connection that fails leaves the rotation for good.
  connectors_[0]->transports[0]->SetState(&exec_ctx_, KEST_CHANNEL_TRANSIENT_FAILURE);
  Flush();
  // The state reports the lost connection although the other two still answer picks.
  EXPECT_EQ(KEST_CHANNEL_TRANSIENT_FAILURE, kest_lb_policy_check_connectivity(policy));
  std::vector<kest_connected_subchannel *> seen;
  for (int i = 0; i < 4; i++) seen.push_back(PickNow(policy));
  for (kest_connected_subchannel *con : seen) {
    EXPECT_TRUE(con == ConnectionOf(1) || con == ConnectionOf(2));
  }
  // Where the rotation resumes is left open, so the checks ask only that two neighbouring picks
  // differ and that the third repeats the first.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(1u, connectors_[0]->attempts.size()) << "never reconnected";
  Release(policy);
}

TEST_F(LbPolicyTest, CancelPickLeavesOtherPicksAlone) {
  for (const char *name : {"pick_first", "round_robin"}) {
    SCOPED_TRACE(name);
    kest_lb_policy *policy = Make(name, 1);
    Pick a, b;
    EXPECT_FALSE(StartPick(policy, &a));
    EXPECT_FALSE(StartPick(policy, &b));
    Flush();
    // The pick is found by the address of its target, the same one that StartPick passed in.
    kest_lb_policy_cancel_pick(&exec_ctx_, policy, &a.target);
    Flush();
    EXPECT_EQ(1, a.done.count);
    // A cancelled pick still gets its closure, with false and no target, so the caller always
    // learns that it has ended.
    EXPECT_FALSE(a.done.success);
    EXPECT_EQ(nullptr, a.target);
    EXPECT_EQ(0, b.done.count);
    connectors_.back()->Succeed(&exec_ctx_);
    Flush();
    EXPECT_EQ(1, b.done.count);
    // Still 1: the connection must not answer the cancelled pick a second time.
    EXPECT_EQ(1, a.done.count);
    EXPECT_EQ(ConnectionOf(0), b.target);
    // Only b was given a connection, so there is only one reference to drop.
    kest_connected_subchannel_unref(&exec_ctx_, b.target);
    Release(policy);
  }
}

// A picked connection carries its own reference: it outlives the policy and the
// subchannel it came from.
TEST_F(LbPolicyTest, PickedConnectionOutlivesItsPolicy) {
  for (const char *name : {"pick_first", "round_robin"}) {
    SCOPED_TRACE(name);
    kest_lb_policy *policy = Make(name, 1);
    // Connecting first means the pick below is answered at once and holds the reference under
    // test.
    kest_lb_policy_exit_idle(&exec_ctx_, policy);
    Flush();
    FakeConnector *connector = connectors_.back();
    connector->Succeed(&exec_ctx_);
    Flush();
    Pick p;
    ASSERT_TRUE(StartPick(policy, &p));
    ASSERT_NE(nullptr, p.target);
    Release(policy);
    // The policy and the subchannel have let go, and the reference in p.target alone keeps the
    // transport alive.
    EXPECT_EQ(0, connector->transports_destroyed);
    kest_subchannel_call *call =
        kest_connected_subchannel_create_call(&exec_ctx_, p.target, nullptr);
    // Dropped before the call, so for a moment the call is the last holder of the connection. The
    // transport is destroyed only after the call goes too.
    kest_connected_subchannel_unref(&exec_ctx_, p.target);
    kest_subchannel_call_unref(&exec_ctx_, call);
    Flush();
    EXPECT_EQ(1, connector->transports_destroyed);
  }
}

TEST_F(LbPolicyTest, PingGoesToAConnectionOrFails) {
  for (const char *name : {"pick_first", "round_robin"}) {
    SCOPED_TRACE(name);
    kest_lb_policy *policy = Make(name, 1);
    Notified ping;
    // No subchannel is connected yet, so the ping fails instead of waiting for a connection.
    kest_lb_policy_ping_one(&exec_ctx_, policy, &ping.closure);
    Flush();
    EXPECT_EQ(1, ping.count);
    EXPECT_FALSE(ping.success);
    kest_lb_policy_exit_idle(&exec_ctx_, policy);
    Flush();
    connectors_.back()->Succeed(&exec_ctx_);
    Flush();
    // The same closure is used again, which is fine because its first run is over; the count
    // therefore reaches 2.
    kest_lb_policy_ping_one(&exec_ctx_, policy, &ping.closure);
    Flush();
    EXPECT_EQ(2, ping.count);
    // The success comes from FakePerformOp, which answers a ping with true.
    EXPECT_TRUE(ping.success);
    Release(policy);
  }
}

TEST_F(LbPolicyTest, UnknownNamesGiveNoPolicy) {
  // The list holds only a null subchannel, so each lookup has to fail before the arguments are
  // used.
  kest_subchannel *c = nullptr;
  kest_lb_policy_args args = {&c, 1};
  EXPECT_EQ(nullptr, kest_lb_policy_create("no_such_policy", &args));
  // Names are matched with regard to case.
  EXPECT_EQ(nullptr, kest_lb_policy_create("PICK_FIRST", &args));
  EXPECT_EQ(nullptr, kest_lb_policy_create(nullptr, &args));
}

// Factories that make nothing, with names of their own.
kest_lb_policy *CreateNothing(kest_lb_policy_factory *, kest_lb_policy_args *) { return nullptr; }
// Serves as both ref and unref: the vectors below own the factories, so nothing needs counting.
void NoRef(kest_lb_policy_factory *) {}
// Registered factories are reached by raw pointer, so they live in globals, and unique_ptr keeps
// each at a fixed address while the vectors grow.
std::vector<std::unique_ptr<kest_lb_policy_factory_vtable>> g_vtables;
std::vector<std::unique_ptr<kest_lb_policy_factory>> g_factories;
std::vector<std::string> g_names;

kest_lb_policy_factory *NamedFactory(const std::string &name) {
  g_names.push_back(name);
  // The name slot starts out null and is filled on the next line, before the factory can be
  // registered.
  g_vtables.push_back(std::make_unique<kest_lb_policy_factory_vtable>(
      kest_lb_policy_factory_vtable{NoRef, NoRef, CreateNothing, nullptr}));
  g_vtables.back()->name = strdup(name.c_str());
  g_factories.push_back(std::make_unique<kest_lb_policy_factory>());
  g_factories.back()->vtable = g_vtables.back().get();
  return g_factories.back().get();
}

void RegisterDuplicate() {
  kest_init();
  // kest_init has already registered pick_first, so this second one must abort.
  kest_register_lb_policy(NamedFactory("pick_first"));
}

void RegisterEleven() {
  kest_init();  // pick_first and round_robin
  // Two built-in policies and extra0 to extra8 make eleven. The names all differ, so it is the
  // limit that stops this and not the duplicate check.
  for (int i = 0; i < 9; i++) kest_register_lb_policy(NamedFactory("extra" + std::to_string(i)));
}

// EXPECT_DEATH runs its statement in a child process, so neither kest_init nor the extra policies
// reach the registry that the other tests use. The patterns are matched against what the child
// prints, which tells the two checks apart.
TEST(LbPolicyRegistryDeathTest, DuplicateAndOverflowAreRefused) {
  EXPECT_DEATH(RegisterDuplicate(), "0 != strcmp\\(factory->vtable->name");
  EXPECT_DEATH(RegisterEleven(), "g_number_of_lb_policies != MAX_POLICIES");
}

}  // namespace
}  // namespace kest_test
