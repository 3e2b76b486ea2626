// test-labels: threaded
// The dns, ipv4 and ipv6 resolvers through the registry that kest_init fills: what
// they publish, when they publish again, and the authorities of their targets.
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "src/core/client_config/client_config.h"
#include "src/core/client_config/lb_policy_registry.h"
#include "src/core/client_config/resolver_registry.h"
#include "src/core/iomgr/sockaddr_utils.h"
#include "test/core/client_config/fake_connector.h"
#include "test/core/util/log_capture.h"

namespace kest_test {
namespace {

// Makes real subchannels over one fake connector and remembers their addresses.
struct RecordingFactory {
  // Has to stay first, since the vtable functions cast the base pointer to the whole struct.
  kest_subchannel_factory base;
  // The 1 stands for the fixture's own hold. Resolvers add to it and must have given everything
  // back by TearDown.
  int refs = 1;
  FakeConnector *connector = FakeConnector::Create();
  // Gets one entry per subchannel made, repeats included, so its size shows how often a list was
  // resolved.
  std::vector<std::string> addresses;
  std::vector<size_t> lengths;
};

void FactoryRef(kest_subchannel_factory *f) { reinterpret_cast<RecordingFactory *>(f)->refs++; }
void FactoryUnref(kest_exec_ctx *, kest_subchannel_factory *f) {
  reinterpret_cast<RecordingFactory *>(f)->refs--;
}
// Notes the address as text and its length, then makes a real subchannel over the shared
// connector. An address that cannot be printed is recorded as "?".
kest_subchannel *FactoryCreate(kest_exec_ctx *, kest_subchannel_factory *f,
                               kest_subchannel_args *args) {
  RecordingFactory *r = reinterpret_cast<RecordingFactory *>(f);
  char *text = nullptr;
  kest_sockaddr_to_string(&text, args->addr, 0);
  r->addresses.push_back(text != nullptr ? text : "?");
  zup_free(text);
  r->lengths.push_back(args->addr_len);
  return kest_subchannel_create(&r->connector->base, args);
}
const kest_subchannel_factory_vtable kFactoryVtable = {FactoryRef, FactoryUnref, FactoryCreate};

// Holds one exec_ctx, one config slot and one closure for all calls. Completions may be queued on
// the exec_ctx, so tests call Flush before they look at nexts_done or config_.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    factory_.base.vtable = &kFactoryVtable;
    kest_closure_init(&next_done_, NextDone, this);
  }
  void TearDown() override {
    // Work still queued may hold factory references, so it has to run before the count is checked
    // and the connector deleted.
    kest_exec_ctx_finish(&exec_ctx_);
    EXPECT_EQ(1, factory_.refs) << "factory references out of balance";
    delete factory_.connector;
    kest_shutdown();
  }
  static void NextDone(kest_exec_ctx *, void *arg, bool) {
    static_cast<ResolverTest *>(arg)->nexts_done++;
  }
  // Every call reuses config_ and next_done_, so a new one may start only after the previous one
  // was answered.
  void Next(kest_resolver *r) { kest_resolver_next(&exec_ctx_, r, &config_, &next_done_); }
  void Flush() { kest_exec_ctx_flush(&exec_ctx_); }
  // The published policy's vtable is that of a policy made under this name.
  bool PolicyIs(const char *name) {
    kest_lb_policy *p = kest_client_config_get_lb_policy(config_);
    if (p == nullptr) return false;
    // The second policy is built over a single subchannel just to compare vtables and is dropped
    // again. The name has to be a registered one.
    kest_subchannel *c = MakeSubchannel(factory_.connector, 9);
    kest_lb_policy_args args = {&c, 1};
    kest_lb_policy *other = kest_lb_policy_create(name, &args);
    bool same = other->vtable == p->vtable;
    kest_lb_policy_unref(&exec_ctx_, other);
    return same;
  }
  // Clears the pointer as well, so a later non-null value proves a new publication and a repeated
  // call does nothing.
  void DropConfig() {
    if (config_ != nullptr) kest_client_config_unref(&exec_ctx_, config_);
    config_ = nullptr;
  }
  // Shuts down before dropping the reference, then flushes so that queued releases have run and
  // callers can check reference counts at once.
  void Destroy(kest_resolver *r) {
    DropConfig();
    kest_resolver_shutdown(&exec_ctx_, r);
    kest_resolver_unref(&exec_ctx_, r);
    Flush();
  }

  kest_exec_ctx exec_ctx_ = KEST_EXEC_CTX_INIT;
  RecordingFactory factory_;
  kest_client_config *config_ = nullptr;
  kest_closure next_done_;
  std::atomic<int> nexts_done{0};
};

TEST_F(ResolverTest, AddressListPublishesOnceAndAgainAfterAnError) {
  kest_resolver *r = kest_resolver_create("ipv4:127.0.0.1:1,127.0.0.1:2", &factory_.base);
  ASSERT_NE(nullptr, r);
  Next(r);
  Flush();
  ASSERT_EQ(1, nexts_done);
  ASSERT_NE(nullptr, config_);
  EXPECT_TRUE(PolicyIs("pick_first"));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}), factory_.addresses);
  DropConfig();
  Next(r);
  Flush();
  EXPECT_EQ(1, nexts_done) << "nothing new to publish";
  // The second Next is still waiting. The error makes the resolver publish again, which answers it
  // without a third call, and the two addresses made twice give four entries.
  kest_resolver_channel_saw_error(&exec_ctx_, r);
  Flush();
  EXPECT_EQ(2, nexts_done);
  EXPECT_NE(nullptr, config_);
  EXPECT_EQ(4u, factory_.addresses.size()) << "new subchannels for the same addresses";
  Destroy(r);
}

TEST_F(ResolverTest, QueryNamesThePolicy) {
  kest_resolver *r = kest_resolver_create("ipv4:127.0.0.1:1?lb_policy=round_robin", &factory_.base);
  ASSERT_NE(nullptr, r);
  Next(r);
  Flush();
  EXPECT_TRUE(PolicyIs("round_robin"));
  Destroy(r);
}

TEST_F(ResolverTest, UnknownPolicyPublishesNoPolicyAndReleasesTheSubchannels) {
  kest_resolver *r = kest_resolver_create("ipv4:127.0.0.1:1?lb_policy=nope", &factory_.base);
  ASSERT_NE(nullptr, r);
  ScopedLogCapture log;
  Next(r);
  Flush();
  // A config is still published; only the policy inside it is missing.
  ASSERT_NE(nullptr, config_);
  EXPECT_EQ(nullptr, kest_client_config_get_lb_policy(config_));
  EXPECT_EQ(1u, log.count(ZUP_LOG_SEVERITY_ERROR, "nope"));
  Destroy(r);
  // The remaining reference is the one from Create; a subchannel left alive would hold another.
  EXPECT_EQ(1, factory_.connector->refs) << "the subchannel was released";
}

TEST_F(ResolverTest, Ipv6AddressesAreFullSize) {
  kest_resolver *r = kest_resolver_create("ipv6:[::1]:80", &factory_.base);
  ASSERT_NE(nullptr, r);
  Next(r);
  Flush();
  ASSERT_EQ(1u, factory_.lengths.size());
  // The size of sockaddr_in6: 2 bytes family, 2 port, 4 flow info, 16 address and 4 scope id.
  EXPECT_EQ(28u, factory_.lengths[0]);
  EXPECT_EQ("[::1]:80", factory_.addresses[0]);
  Destroy(r);
}

TEST_F(ResolverTest, ShutdownAnswersAPendingNextWithNothing) {
  kest_resolver *r = kest_resolver_create("ipv4:127.0.0.1:1", &factory_.base);
  Next(r);
  Flush();
  DropConfig();
  Next(r);  // pending: nothing new
  // A marker that is never dereferenced: finding null later proves that shutdown wrote to the
  // slot. DropConfig must not run while it is there.
  config_ = reinterpret_cast<kest_client_config *>(1);
  kest_resolver_shutdown(&exec_ctx_, r);
  Flush();
  EXPECT_EQ(2, nexts_done);
  EXPECT_EQ(nullptr, config_);
  // Destroy would shut the resolver down a second time, so the reference is dropped by hand.
  kest_resolver_unref(&exec_ctx_, r);
  Flush();
}

TEST_F(ResolverTest, DnsResolvesLocalhostOnce) {
  kest_resolver *r = kest_resolver_create("localhost:5", &factory_.base);
  ASSERT_NE(nullptr, r);
  Next(r);
  // Resolution takes an unknown time, so this polls for up to 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && nexts_done == 0; i++) {
    Flush();
    usleep(10000);
  }
  ASSERT_EQ(1, nexts_done);
  ASSERT_NE(nullptr, config_);
  EXPECT_TRUE(PolicyIs("pick_first"));
  ASSERT_FALSE(factory_.addresses.empty());
  for (const std::string &a : factory_.addresses) {
    // Whether localhost gives the IPv4 address, the IPv6 one or both depends on the machine.
    EXPECT_TRUE(a == "127.0.0.1:5" || a == "[::1]:5") << a;
  }
  size_t made = factory_.addresses.size();
  DropConfig();
  Next(r);
  // Waits about 100 ms, 20 times 5 ms, to give an unwanted second resolution the chance to show
  // up.
  for (int i = 0; i < 20; i++) {
    Flush();
    usleep(5000);
  }
  EXPECT_EQ(1, nexts_done) << "not resolved again without an error";
  EXPECT_EQ(made, factory_.addresses.size());
  Destroy(r);
}

TEST_F(ResolverTest, RefusedTargetsAndTheirTexts) {
  struct Case {
    const char *target;
    const char *error;
  };
  const Case cases[] = {
      {"dns://server/name", "authority based dns uri's not supported"},
      {"ipv4://host/127.0.0.1:1", "authority based uri's not supported by the ipv4 scheme"},
      {"ipv4:127.0.0.1:70000", "invalid ipv4 port: '70000'"},
      {"ipv4:127.0.0.1", "no port given for ipv4 scheme"},
      {"ipv6:[::1]", "no port given for ipv6 scheme"},
      {"ipv4:1.2.3:4", "invalid ipv4 address: '1.2.3'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    // A fresh capture for each case, so the count of one belongs to this target alone.
    ScopedLogCapture log;
    EXPECT_EQ(nullptr, kest_resolver_create(c.target, &factory_.base));
    EXPECT_EQ(1u, log.count(ZUP_LOG_SEVERITY_ERROR, c.error));
  }
}

TEST_F(ResolverTest, DefaultAuthorityIsThePathWithoutItsSlash) {
  struct Case {
    const char *target;
    const char *authority;
  };
  const Case cases[] = {
      {"dns:///host:1", "host:1"},      {"host:1", "host:1"},
      {"127.0.0.1:80", "127.0.0.1:80"}, {"ipv4:10.0.0.1:443", "10.0.0.1:443"},
      {"ipv6:[::1]:80", "[::1]:80"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    // "host:1" goes through the default prefix and gets the path "/host:1", whose slash is dropped
    // again. The returned text is the caller's to free.
    char *authority = kest_get_default_authority(c.target);
    ASSERT_NE(nullptr, authority);
    EXPECT_STREQ(c.authority, authority);
    zup_free(authority);
  }
}

// Runs only in the death test's child process, so it does its own setup and releases nothing. The
// published list answers the first Next, the second finds nothing new and stays pending, and the
// third trips the assertion.
void SecondNext() {
  kest_init();
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  RecordingFactory factory;
  factory.base.vtable = &kFactoryVtable;
  kest_resolver *r = kest_resolver_create("ipv4:127.0.0.1:1", &factory.base);
  kest_client_config *config = nullptr;
  kest_closure done;
  kest_closure_init(
      &done, [](kest_exec_ctx *, void *, bool) {}, nullptr);
  kest_resolver_next(&exec_ctx, r, &config, &done);
  kest_exec_ctx_flush(&exec_ctx);
  kest_resolver_next(&exec_ctx, r, &config, &done);
  kest_resolver_next(&exec_ctx, r, &config, &done);
}

TEST(ResolverDeathTest, SecondPendingNextIsRefused) {
  EXPECT_DEATH(SecondNext(), "!r->next_completion");
}

}  // namespace
}  // namespace kest_test
