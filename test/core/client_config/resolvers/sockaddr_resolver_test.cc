/*
 * Checks how ipv4 and ipv6 URIs become arrays of socket addresses, and what is logged when they
 * are refused. Most tests go through Parse, which calls kest_sockaddr_uri_parse, copies the
 * results into plain C++ values and frees the originals. One test calls the single-address parsers
 * directly to look at the raw bytes. Refusals are compared with the exact log and must leave the
 * output pointers null.
 */
#include "src/core/client_config/resolvers/sockaddr_resolver.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>

#include "src/core/iomgr/sockaddr_utils.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

// Owns copies of everything, so the tests need not free the parser's arrays.
struct Parsed {
  bool ok = false;
  std::string lb_policy;
  std::vector<std::string> addrs;  // as kest_sockaddr_to_string prints them
  std::vector<size_t> lens;
  std::vector<std::string> log;
};

// Picks the address parser by scheme: "ipv6" gets kest_parse_ipv6, anything else kest_parse_ipv4.
Parsed Parse(const char *target) {
  Parsed out;
  kest_uri *uri = kest_uri_parse(target, 0);
  EXPECT_NE(uri, nullptr) << target;
  // An ASSERT macro needs a void function, so the failed expectation above is followed by a return
  // by hand.
  if (uri == nullptr) return out;
  bool v6 = strcmp(uri->scheme, "ipv6") == 0;
  char *lb = nullptr;
  struct sockaddr_storage *addrs = nullptr;
  size_t *lens = nullptr;
  size_t n = 0;
  // Starts after the URI was parsed, so the log holds only what the address parsing says.
  kest_test::ScopedLogCapture log;
  out.ok = kest_sockaddr_uri_parse(uri, uri->scheme, v6 ? kest_parse_ipv6 : kest_parse_ipv4, &lb,
                                   &addrs, &lens, &n) == 1;
  out.log = log.messages();
  if (out.ok) {
    out.lb_policy = lb;
    for (size_t i = 0; i < n; i++) {
      char *text = nullptr;
      kest_sockaddr_to_string(&text, reinterpret_cast<struct sockaddr *>(&addrs[i]), 0);
      out.addrs.push_back(text);
      zup_free(text);
      out.lens.push_back(lens[i]);
    }
    // On success the policy name and both arrays belong to the caller.
    zup_free(lb);
    zup_free(addrs);
    zup_free(lens);
  } else {
    // After a refusal nothing is handed over, not even for pieces that had parsed before the bad
    // one.
    EXPECT_EQ(lb, nullptr);
    EXPECT_EQ(addrs, nullptr);
    EXPECT_EQ(lens, nullptr);
  }
  kest_uri_destroy(uri);
  return out;
}

TEST(SockaddrResolverTest, AddressLists) {
  // The cases cover a leading slash, which is dropped, the lowest and highest ports, and a query
  // with another key, which leaves the policy at pick_first. Lengths are 16 for sockaddr_in and 28
  // for sockaddr_in6.
  struct Case {
    const char *target;
    const char *lb_policy;
    std::vector<std::string> addrs;
    std::vector<size_t> lens;
  } cases[] = {
      {"ipv4:127.0.0.1:1,127.0.0.1:2", "pick_first", {"127.0.0.1:1", "127.0.0.1:2"}, {16, 16}},
      {"ipv4:/10.0.0.1:443", "pick_first", {"10.0.0.1:443"}, {16}},
      {"ipv4:127.0.0.1:1?lb_policy=round_robin", "round_robin", {"127.0.0.1:1"}, {16}},
      {"ipv4:127.0.0.1:0?other=x", "pick_first", {"127.0.0.1:0"}, {16}},
      {"ipv4:1.2.3.4:65535", "pick_first", {"1.2.3.4:65535"}, {16}},
      {"ipv6:[::1]:80", "pick_first", {"[::1]:80"}, {28}},
      {"ipv6:[::1]:80,[fe80::2]:81?lb_policy=x", "x", {"[::1]:80", "[fe80::2]:81"}, {28, 28}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Parsed p = Parse(c.target);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.lb_policy, c.lb_policy);
    EXPECT_EQ(p.addrs, c.addrs);
    EXPECT_EQ(p.lens, c.lens);
    EXPECT_TRUE(p.log.empty());
  }
}

TEST(SockaddrResolverTest, SlotsAreZeroedWithPortInNetworkOrder) {
  struct sockaddr_storage addr;
  // Filling with a nonzero pattern first makes any byte the parser fails to write show up.
  memset(&addr, 0xAB, sizeof(addr));
  size_t len = 0;
  ASSERT_EQ(kest_parse_ipv6("[::1]:80", &addr, &len), 1);
  ASSERT_EQ(len, sizeof(struct sockaddr_in6));
  struct sockaddr_in6 expected;
  // Zeroes flow info and scope id too, since memcmp below compares the whole struct.
  memset(&expected, 0, sizeof(expected));
  expected.sin6_family = AF_INET6;
  expected.sin6_port = htons(80);
  expected.sin6_addr = in6addr_loopback;
  EXPECT_EQ(memcmp(&addr, &expected, sizeof(expected)), 0);

  memset(&addr, 0xAB, sizeof(addr));
  ASSERT_EQ(kest_parse_ipv4("127.0.0.1:443", &addr, &len), 1);
  const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&addr);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_port, htons(443));
  EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Checks the tail of the slot beyond the 16 bytes that sockaddr_in uses.
  for (size_t i = len; i < sizeof(addr); i++) {
    ASSERT_EQ(reinterpret_cast<const unsigned char *>(&addr)[i], 0) << i;
  }
}

TEST(SockaddrResolverTest, RefusedTargetsSayWhy) {
  // The address is checked before the port: "ipv4:" complains about an empty address, not a
  // missing port. A missing colon gives "no port given", while a colon with nothing after it gives
  // an invalid empty port.
  struct Case {
    const char *target;
    std::vector<std::string> log;
  } cases[] = {
      {"ipv4://host/1.2.3.4:5", {"authority based uri's not supported by the ipv4 scheme"}},
      {"ipv4:127.0.0.1", {"no port given for ipv4 scheme"}},
      {"ipv4:127.0.0.1:70000", {"invalid ipv4 port: '70000'"}},
      {"ipv4:127.0.0.1:-1", {"invalid ipv4 port: '-1'"}},
      // Text the port's digits do not cover, and values beyond int.
      {"ipv4:127.0.0.1:80x", {"invalid ipv4 port: '80x'"}},
      {"ipv4:127.0.0.1:+80", {"invalid ipv4 port: '+80'"}},
      {"ipv4:127.0.0.1:", {"invalid ipv4 port: ''"}},
      {"ipv4:127.0.0.1:99999999999999999999", {"invalid ipv4 port: '99999999999999999999'"}},
      {"ipv4:localhost:80", {"invalid ipv4 address: 'localhost'"}},
      {"ipv4:[::1]:80", {"invalid ipv4 address: '::1'"}},
      // One bad piece refuses the whole list.
      {"ipv4:127.0.0.1:1,127.0.0.1", {"no port given for ipv4 scheme"}},
      {"ipv4:127.0.0.1:1,,127.0.0.1:2", {"invalid ipv4 address: ''"}},
      {"ipv4:", {"invalid ipv4 address: ''"}},
      {"ipv6:[::1]", {"no port given for ipv6 scheme"}},
      {"ipv6:[::1]:65536", {"invalid ipv6 port: '65536'"}},
      {"ipv6:[1.2.3.4:]:80", {"invalid ipv6 address: '1.2.3.4:'"}},
      // Pieces that do not split are refused without a word.
      {"ipv6:[::1", {}},
      {"ipv6:[::1]x", {}},
      // A query must be one key and one value.
      {"ipv4:127.0.0.1:1?lb_policy", {"invalid query for the ipv4 scheme: 'lb_policy'"}},
      {"ipv4:127.0.0.1:1?lb_policy=a=b", {"invalid query for the ipv4 scheme: 'lb_policy=a=b'"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Parsed p = Parse(c.target);
    EXPECT_FALSE(p.ok);
    // Compares the whole log, so an extra message fails a case just as a missing one does.
    EXPECT_EQ(p.log, c.log);
  }
}

TEST(SockaddrResolverTest, RefusalLeavesNoAllocationBehind) {
  kest_test::ScopedAllocCounter allocs;
  // The first list fails after one good piece, the second cannot be split, and the third succeeds
  // with Parse freeing the results.
  for (const char *target : {"ipv4:127.0.0.1:1,127.0.0.1", "ipv6:[::1", "ipv4:1.2.3.4:5"}) {
    Parse(target);
  }
  EXPECT_EQ(allocs.outstanding(), 0);
}

}  // namespace
