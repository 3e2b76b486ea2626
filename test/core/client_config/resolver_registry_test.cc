/*
 * Exercises the resolver registry with hand-made factories and resolvers, so that what it hands
 * over can be read back. A target given to kest_resolver_create reaches a factory chosen by
 * scheme, and that factory copies the parts of the URI into a TestResolver for the test to
 * inspect. Factories count their references and resolvers count the calls dispatched to them,
 * while captured logs show which messages a lookup produced. The registry is global state: a test
 * that needs it starts it with its own prefix and factories, and the fixture shuts it down
 * afterwards.
 */
#include "src/core/client_config/resolver_registry.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

#include "src/core/client_config/resolver.h"
#include "src/core/client_config/resolver_factory.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

// Records what the registry handed over; refuses URIs with an authority, as the
// library's own resolvers do.
struct TestResolver {
  // AsTest casts a pointer to base straight to the whole struct, so base has to stay the first
  // member.
  kest_resolver base;
  // Borrowed from the vtable of the factory that made the resolver, so it tells which factory the
  // registry picked.
  const char *scheme;
  std::string authority, path, query;
  kest_subchannel_factory *subchannel_factory;
  int shutdowns = 0, errors = 0;
  kest_client_config **next_target = nullptr;
  kest_closure *next_done = nullptr;
};

// Global because a destroyed resolver can no longer be asked. Releases in other tests raise it
// too, so a test zeroes it before counting.
int g_resolver_destroys = 0;

TestResolver *AsTest(kest_resolver *r) { return reinterpret_cast<TestResolver *>(r); }

// Deletes through the full type that FactoryCreate allocated, so the strings are freed along with
// the base.
void ResolverDestroy(kest_exec_ctx *, kest_resolver *r) {
  g_resolver_destroys++;
  delete AsTest(r);
}
void ResolverShutdown(kest_exec_ctx *, kest_resolver *r) { AsTest(r)->shutdowns++; }
void ResolverSawError(kest_exec_ctx *, kest_resolver *r) { AsTest(r)->errors++; }
// Only stores the two pointers and never completes the closure; the dispatch test compares them
// with the addresses it passed in.
void ResolverNext(kest_exec_ctx *, kest_resolver *r, kest_client_config **target,
                  kest_closure *on_complete) {
  AsTest(r)->next_target = target;
  AsTest(r)->next_done = on_complete;
}

// Filled by position. The first three functions share one signature, so swapping them would still
// compile and only the counters would show it.
constexpr kest_resolver_vtable kResolverVtable = {ResolverDestroy, ResolverShutdown,
                                                  ResolverSawError, ResolverNext};

struct TestFactory {
  kest_resolver_factory base;
  // Net count of references taken and given back. It starts at 0, so a 1 is a reference held by
  // the registry.
  int refs;
};

TestFactory *AsTest(kest_resolver_factory *f) { return reinterpret_cast<TestFactory *>(f); }

void FactoryRef(kest_resolver_factory *f) { AsTest(f)->refs++; }
// Never deletes at zero: the factories are fixture members, locals or vector elements, and the
// tests own them.
void FactoryUnref(kest_resolver_factory *f) { AsTest(f)->refs--; }

kest_resolver *FactoryCreate(kest_resolver_factory *f, kest_resolver_args *args) {
  if (args->uri->authority[0] != '\0') return nullptr;
  TestResolver *r = new TestResolver();
  kest_resolver_init(&r->base, &kResolverVtable);
  r->scheme = f->vtable->scheme;
  r->authority = args->uri->authority;
  r->path = args->uri->path;
  r->query = args->uri->query;
  r->subchannel_factory = args->subchannel_factory;
  return &r->base;
}

char *FactoryAuthority(kest_resolver_factory *, kest_uri *uri) {
  const char *path = uri->path;
  if (path[0] == '/') path++;
  return zup_strdup(path);
}

#define TEST_FACTORY_VTABLE(scheme) \
  { FactoryRef, FactoryUnref, FactoryCreate, FactoryAuthority, scheme }

const kest_resolver_factory_vtable kDnsVtable = TEST_FACTORY_VTABLE("dns");
const kest_resolver_factory_vtable kIpv4Vtable = TEST_FACTORY_VTABLE("ipv4");
// A separate table with the same scheme text as kDnsVtable, so only a comparison of the text can
// notice the duplicate.
const kest_resolver_factory_vtable kDnsAgainVtable = TEST_FACTORY_VTABLE("dns");

// Stands in for the channel's subchannel factory; only its address is passed along.
kest_subchannel_factory *const kSubchannelFactory =
    reinterpret_cast<kest_subchannel_factory *>(0x1000);

class ResolverRegistryTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the registry can still drop its references
  // to dns_ and ipv4_. It also follows tests that have already shut the registry down or never
  // started it, so shutdown has to bear both.
  void TearDown() override { kest_resolver_registry_shutdown(); }

  // A null prefix means that a target without a known scheme gets no second try.
  void Init(const char *prefix, std::vector<TestFactory *> factories) {
    kest_resolver_registry_init(prefix);
    for (TestFactory *f : factories) kest_register_resolver_type(&f->base);
  }

  // The cast holds because tests register nothing but TestFactory objects. A non-null result must
  // go to Release.
  TestResolver *Create(const char *target) {
    kest_resolver *r = kest_resolver_create(target, kSubchannelFactory);
    return r == nullptr ? nullptr : AsTest(r);
  }

  // Turns a null result into the text "(null)", so that a missing authority can be compared like
  // the others.
  std::string Authority(const char *target) {
    char *a = kest_get_default_authority(target);
    std::string s = a == nullptr ? "(null)" : a;
    zup_free(a);
    return s;
  }

  // Drops the reference that creation gave the test, which ends in ResolverDestroy; r must not be
  // used afterwards.
  void Release(TestResolver *r) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_resolver_unref(&exec_ctx, &r->base);
    kest_exec_ctx_finish(&exec_ctx);
  }

  TestFactory dns_{{&kDnsVtable}, 0};
  TestFactory ipv4_{{&kIpv4Vtable}, 0};
};

TEST_F(ResolverRegistryTest, FindsTheSchemeOrPutsTheDefaultPrefixFirst) {
  Init("dns:///", {&dns_, &ipv4_});
  struct Case {
    const char *target;
    const char *scheme;
    const char *path;
    const char *query;
  } cases[] = {
      {"dns:///localhost:50051", "dns", "/localhost:50051", ""},
      // Unknown scheme "localhost", and no valid scheme at all: both get the prefix.
      {"localhost:50051", "dns", "/localhost:50051", ""},
      {"127.0.0.1:80", "dns", "/127.0.0.1:80", ""},
      {"ipv4:10.0.0.1:443", "ipv4", "10.0.0.1:443", ""},
      {"ipv4:10.0.0.1:443?lb_policy=round_robin", "ipv4", "10.0.0.1:443", "lb_policy=round_robin"},
      // The scheme must match exactly.
      {"DNS:x", "dns", "/DNS:x", ""},
  };
  kest_test::ScopedLogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    TestResolver *r = Create(c.target);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->scheme, c.scheme);
    EXPECT_EQ(r->authority, "");
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->subchannel_factory, kSubchannelFactory);
    Release(r);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ResolverRegistryTest, FactoryRefusalGivesNoResolver) {
  Init("dns:///", {&dns_});
  kest_test::ScopedLogCapture log;
  // The dns factory is found and itself says no. That differs from an unknown scheme, so no
  // message is expected.
  EXPECT_EQ(Create("dns://server/name"), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ResolverRegistryTest, TargetUnknownWithAndWithoutPrefixLogsBoth) {
  // Only ipv4 is registered, so even the prefixed text names a scheme that nobody handles.
  Init("dns:///", {&ipv4_});
  {
    kest_test::ScopedLogCapture log;
    EXPECT_EQ(Create("localhost:50051"), nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"don't know how to resolve "
                                                       "'localhost:50051' or "
                                                       "'dns:///localhost:50051'"});
  }
  {
    // Neither text parses: both parse errors come before the verdict.
    kest_test::ScopedLogCapture log;
    EXPECT_EQ(Create("a b?c:d"), nullptr);
    // The carets point into the quoted text. The first message has 17 characters before the text,
    // so 18 spaces put the caret under index 1, the blank in "a b". The second has 16, so 28
    // spaces point at index 12, the colon after "c".
    std::vector<std::string> expected = {
        "bad uri.scheme: 'a b?c:d'",
        std::string(18, ' ') + "^ here",
        "bad uri.query: 'dns:///a b?c:d'",
        std::string(28, ' ') + "^ here",
        "don't know how to resolve 'a b?c:d' or 'dns:///a b?c:d'",
    };
    EXPECT_EQ(log.messages(), expected);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, ""), expected.size());
  }
}

TEST_F(ResolverRegistryTest, WithoutPrefixOnlyTheSchemeCounts) {
  Init(nullptr, {&dns_});
  {
    kest_test::ScopedLogCapture log;
    // This parses, with "localhost" as its scheme, so there is no parse error and just the target
    // itself is named.
    EXPECT_EQ(Create("localhost:50051"), nullptr);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"don't know how to resolve 'localhost:50051'"});
  }
  {
    kest_test::ScopedLogCapture log;
    EXPECT_EQ(Create("127.0.0.1:80"), nullptr);
    // A scheme cannot begin with a digit, so the caret stands under the first character, after the
    // 17 characters that open the message.
    std::vector<std::string> expected = {
        "bad uri.scheme: '127.0.0.1:80'",
        std::string(17, ' ') + "^ here",
        "don't know how to resolve '127.0.0.1:80'",
    };
    EXPECT_EQ(log.messages(), expected);
  }
  TestResolver *r = Create("dns:///x");
  ASSERT_NE(r, nullptr);
  Release(r);
}

TEST_F(ResolverRegistryTest, DefaultAuthority) {
  Init("dns:///", {&dns_, &ipv4_});
  EXPECT_EQ(Authority("dns:///host:1"), "host:1");
  EXPECT_EQ(Authority("host:1"), "host:1");
  EXPECT_EQ(Authority("ipv4:10.0.0.1:443"), "10.0.0.1:443");
  kest_test::ScopedLogCapture log;
  // The registry is emptied before the second Init, which then starts with no prefix and without
  // dns.
  kest_resolver_registry_shutdown();
  Init(nullptr, {&ipv4_});
  EXPECT_EQ(Authority("host:1"), "(null)");
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "don't know how to resolve 'host:1'"), 1u);
}

TEST_F(ResolverRegistryTest, LookupsLeaveNoAllocationBehind) {
  // The registry is filled before counting starts, so its own allocations stay out of the total.
  Init("dns:///", {&dns_, &ipv4_});
  kest_test::ScopedLogCapture quiet;
  kest_test::ScopedAllocCounter allocs;
  // One target for each way through a lookup: direct match, unknown scheme, unparsable without the
  // prefix, unparsable with it too, and refused by the factory. For the last one the authority
  // lookup still yields "y", since FactoryAuthority looks at the path alone.
  for (const char *target : {"dns:///a:1", "a:1", "1.2.3.4:5", "a b?c:d", "dns://x/y"}) {
    TestResolver *r = Create(target);
    if (r != nullptr) Release(r);
    zup_free(kest_get_default_authority(target));
  }
  EXPECT_EQ(allocs.outstanding(), 0);
}

TEST_F(ResolverRegistryTest, RegistryHoldsOneFactoryReferenceUntilShutdown) {
  Init("dns:///", {&dns_, &ipv4_});
  EXPECT_EQ(dns_.refs, 1);
  EXPECT_EQ(ipv4_.refs, 1);
  kest_resolver_registry_shutdown();
  EXPECT_EQ(dns_.refs, 0);
  EXPECT_EQ(ipv4_.refs, 0);
  // Nothing is left to find after shutdown, not even the prefix.
  kest_test::ScopedLogCapture log;
  EXPECT_EQ(Create("dns:///x"), nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"don't know how to resolve 'dns:///x'"});
}

TEST_F(ResolverRegistryTest, ResolverDispatchAndReferences) {
  Init("dns:///", {&dns_});
  TestResolver *r = Create("dns:///x");
  ASSERT_NE(r, nullptr);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_client_config *config = nullptr;
  kest_closure done;
  kest_closure_init(&done, nullptr, nullptr);
  // ResolverNext keeps just the addresses, so config stays null and done never runs.
  kest_resolver_next(&exec_ctx, &r->base, &config, &done);
  EXPECT_EQ(r->next_target, &config);
  EXPECT_EQ(r->next_done, &done);
  kest_resolver_channel_saw_error(&exec_ctx, &r->base);
  kest_resolver_shutdown(&exec_ctx, &r->base);
  EXPECT_EQ(r->errors, 1);
  EXPECT_EQ(r->shutdowns, 1);

  g_resolver_destroys = 0;
  // Now two references exist: the first unref leaves one, the second destroys the resolver. From
  // then on only the global counter may be read, not r.
  kest_resolver_ref(&r->base);
  kest_resolver_unref(&exec_ctx, &r->base);
  EXPECT_EQ(g_resolver_destroys, 0);
  kest_resolver_unref(&exec_ctx, &r->base);
  EXPECT_EQ(g_resolver_destroys, 1);
  kest_exec_ctx_finish(&exec_ctx);
}

TEST_F(ResolverRegistryTest, NullFactoryDispatchersGiveNull) {
  kest_uri *uri = kest_uri_parse("dns:///x", 1);
  kest_resolver_args args = {uri, kSubchannelFactory};
  // With no factory there is nothing to dispatch to, so both calls answer null and the URI remains
  // the test's to destroy.
  EXPECT_EQ(kest_resolver_factory_create_resolver(nullptr, &args), nullptr);
  EXPECT_EQ(kest_resolver_factory_get_default_authority(nullptr, uri), nullptr);
  kest_uri_destroy(uri);
}

using ResolverRegistryDeathTest = ResolverRegistryTest;

TEST_F(ResolverRegistryDeathTest, DuplicateSchemeIsRefused) {
  Init("dns:///", {&dns_});
  TestFactory again{{&kDnsAgainVtable}, 0};
  // The statement runs in a child process, so the parent's registry never learns of the local
  // factory.
  EXPECT_DEATH(kest_register_resolver_type(&again.base),
               kest_test::AssertionRegex("0 != strcmp(factory->vtable->scheme, "
                                         "g_all_of_the_resolvers[i]->vtable->scheme)"));
}

TEST_F(ResolverRegistryDeathTest, EleventhFactoryIsRefused) {
  kest_resolver_registry_init("dns:///");
  static const char *const kSchemes[] = {"s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6", "s7", "s8", "s9", "s10"};
  // Each vector is filled completely before the address of an element is taken, because growth
  // moves the elements and would leave the factories or the registry with dangling pointers.
  std::vector<kest_resolver_factory_vtable> vtables;
  for (const char *s : kSchemes) vtables.push_back(TEST_FACTORY_VTABLE(s));
  std::vector<TestFactory> factories;
  for (const kest_resolver_factory_vtable &v : vtables) factories.push_back({{&v}, 0});
  // Schemes "s0" to "s9" fill the ten places; "s10" at index 10 is the one refused.
  for (size_t i = 0; i < 10; i++) kest_register_resolver_type(&factories[i].base);
  EXPECT_DEATH(kest_register_resolver_type(&factories[10].base),
               kest_test::AssertionRegex("g_number_of_resolvers != MAX_RESOLVERS"));
  kest_resolver_registry_shutdown();  // before the factories go
}

}  // namespace
