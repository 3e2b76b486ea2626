/*
 * Checks the socket address helpers by building addresses from literals, passing them through the
 * printing, conversion, wildcard and port functions, and comparing the results with expected text,
 * bytes or numbers. The builders zero the whole struct before filling it in, because several tests
 * compare complete structs with memcmp. The string wrappers copy each allocated result into a
 * std::string and free it, so the test bodies own no C strings. Unknown families are expected to
 * give a failure value, with a logged line from the port functions, while out-of-range ports and
 * aliased arguments are expected to end the process.
 */
#include "src/core/iomgr/sockaddr_utils.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>

#include "test/core/util/fd_count.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

// Takes the port in host order and stores it in network order. The cast keeps only 16 bits, so
// callers must stay within 0 to 65535. A mistyped literal shows as a failed expectation, since
// inet_pton returns 1 only for a valid address.
struct sockaddr_in MakeAddr4(const char *ip, int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(1, inet_pton(AF_INET, ip, &a.sin_addr));
  return a;
}

struct sockaddr_in6 MakeAddr6(const char *ip, int port) {
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(1, inet_pton(AF_INET6, ip, &a.sin6_addr));
  return a;
}

const struct sockaddr *Sa(const void *p) { return static_cast<const struct sockaddr *>(p); }

std::string ToString(const void *addr, int normalize) {
  char *text = nullptr;
  int len = kest_sockaddr_to_string(&text, Sa(addr), normalize);
  std::string s = text != nullptr ? text : "(null)";
  // The returned length must count the characters without the terminating null.
  EXPECT_EQ(static_cast<int>(s.size()), len);
  zup_free(text);
  return s;
}

std::string ToUri(const void *addr) {
  char *uri = kest_sockaddr_to_uri(Sa(addr));
  // A null result is given a printable form so that the table can expect it, as it does for the
  // family that has no URI.
  std::string s = uri != nullptr ? uri : "(null)";
  zup_free(uri);
  return s;
}

TEST(SockaddrUtilsTest, TextAndUriForms) {
  struct sockaddr_in v4 = MakeAddr4("127.0.0.1", 80);
  struct sockaddr_in6 v6 = MakeAddr6("::1", 443);
  struct sockaddr_in6 mapped = MakeAddr6("::ffff:10.0.0.1", 80);
  struct sockaddr_storage odd;
  memset(&odd, 0, sizeof(odd));
  odd.ss_family = 99;

  struct Case {
    const void *addr;
    const char *text;
    const char *normalized;
    const char *uri;
  } cases[] = {
      {&v4, "127.0.0.1:80", "127.0.0.1:80", "ipv4:127.0.0.1:80"},
      {&v6, "[::1]:443", "[::1]:443", "ipv6:[::1]:443"},
      {&mapped, "[::ffff:10.0.0.1]:80", "10.0.0.1:80", "ipv4:10.0.0.1:80"},
      {&odd, "(sockaddr family=99)", "(sockaddr family=99)", "(null)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A known nonzero value set just before the call makes any change to errno visible. Only the
    // first of the three calls is checked for this.
    errno = EADDRINUSE;
    EXPECT_EQ(c.text, ToString(c.addr, 0));
    EXPECT_EQ(EADDRINUSE, errno) << "the printer must leave errno alone";
    EXPECT_EQ(c.normalized, ToString(c.addr, 1));
    EXPECT_EQ(c.uri, ToUri(c.addr));
  }
}

TEST(SockaddrUtilsTest, V4MappedConversions) {
  struct sockaddr_in v4 = MakeAddr4("10.0.0.1", 80);
  struct sockaddr_in6 mapped;
  // Filled with a nonzero pattern so that any byte the conversion fails to write, such as one in
  // the flow info or scope, makes the memcmp below fail.
  memset(&mapped, 0xAB, sizeof(mapped));
  ASSERT_EQ(1, kest_sockaddr_to_v4mapped(Sa(&v4), &mapped));
  struct sockaddr_in6 expected = MakeAddr6("::ffff:10.0.0.1", 80);
  EXPECT_EQ(0, memcmp(&expected, &mapped, sizeof(mapped))) << "flow info and scope must be 0";

  struct sockaddr_in back;
  memset(&back, 0xAB, sizeof(back));
  ASSERT_EQ(1, kest_sockaddr_is_v4mapped(Sa(&mapped), &back));
  EXPECT_EQ(0, memcmp(&v4, &back, sizeof(back)));
  // The output is optional: null asks only whether the address is v4-mapped.
  EXPECT_EQ(1, kest_sockaddr_is_v4mapped(Sa(&mapped), nullptr));

  // Other families are left alone and nothing is written.
  struct sockaddr_in6 v6 = MakeAddr6("::1", 80);
  struct sockaddr_in6 untouched;
  memset(&untouched, 0xAB, sizeof(untouched));
  // Starts as a copy of the pattern, so the comparison after the refused conversion detects even a
  // partial write.
  struct sockaddr_in6 out = untouched;
  EXPECT_EQ(0, kest_sockaddr_to_v4mapped(Sa(&v6), &out));
  EXPECT_EQ(0, memcmp(&untouched, &out, sizeof(out)));
  EXPECT_EQ(0, kest_sockaddr_is_v4mapped(Sa(&v6), nullptr));
  EXPECT_EQ(0, kest_sockaddr_is_v4mapped(Sa(&v4), nullptr));
}

TEST(SockaddrUtilsTest, Wildcards) {
  struct sockaddr_in any4 = MakeAddr4("0.0.0.0", 5);
  struct sockaddr_in6 any6 = MakeAddr6("::", 6);
  struct sockaddr_in6 mapped_any = MakeAddr6("::ffff:0.0.0.0", 7);
  struct sockaddr_in loop4 = MakeAddr4("127.0.0.1", 8);
  struct sockaddr_in6 loop6 = MakeAddr6("::1", 9);
  struct Case {
    const void *addr;
    int wildcard;
    // A port of -1 is the starting value in the loop, so these loopback rows also require that the
    // output is left unwritten when the address is no wildcard.
    int port;
  } cases[] = {{&any4, 1, 5}, {&any6, 1, 6}, {&mapped_any, 1, 7}, {&loop4, 0, -1}, {&loop6, 0, -1}};
  for (const Case &c : cases) {
    int port = -1;
    EXPECT_EQ(c.wildcard, kest_sockaddr_is_wildcard(Sa(c.addr), &port));
    EXPECT_EQ(c.port, port);
  }

  struct sockaddr_in w4;
  struct sockaddr_in6 w6;
  // Both structs go in uninitialized and are compared over their full size, so the call has to set
  // every byte, padding fields included. 65535 is the highest port accepted.
  kest_sockaddr_make_wildcards(65535, &w4, &w6);
  struct sockaddr_in e4 = MakeAddr4("0.0.0.0", 65535);
  struct sockaddr_in6 e6 = MakeAddr6("::", 65535);
  EXPECT_EQ(0, memcmp(&e4, &w4, sizeof(w4)));
  EXPECT_EQ(0, memcmp(&e6, &w6, sizeof(w6)));
}

TEST(SockaddrUtilsTest, Ports) {
  kest_test::LogCapture log;
  struct sockaddr_in v4 = MakeAddr4("127.0.0.1", 0);
  struct sockaddr_in6 v6 = MakeAddr6("::1", 0);
  EXPECT_EQ(1, kest_sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&v4), 65535));
  EXPECT_EQ(65535, kest_sockaddr_get_port(Sa(&v4)));
  EXPECT_EQ(htons(65535), v4.sin_port);
  EXPECT_EQ(1, kest_sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&v6), 50051));
  EXPECT_EQ(50051, kest_sockaddr_get_port(Sa(&v6)));

  struct sockaddr_storage unix_addr;
  memset(&unix_addr, 0, sizeof(unix_addr));
  unix_addr.ss_family = AF_UNIX;
  // A Unix socket address has no port, yet reading one gives 1 and logs nothing. Setting one
  // further down returns 0 and logs an error, so the two functions treat this family differently.
  EXPECT_EQ(1, kest_sockaddr_get_port(Sa(&unix_addr)));
  EXPECT_TRUE(log.ErrorLines().empty());

  struct sockaddr_storage odd;
  memset(&odd, 0, sizeof(odd));
  odd.ss_family = 99;
  EXPECT_EQ(0, kest_sockaddr_get_port(Sa(&odd)));
  EXPECT_EQ(0, kest_sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&odd), 1));
  EXPECT_EQ(0, kest_sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&unix_addr), 1));
  // The lines must come in call order: the failed read, then the two failed writes. The last one
  // names family 1, the value of AF_UNIX.
  EXPECT_EQ((std::vector<std::string>{
                "Unknown socket family 99 in kest_sockaddr_get_port",
                "Unknown socket family 99 in kest_sockaddr_set_port",
                "Unknown socket family 1 in kest_sockaddr_set_port",
            }),
            log.ErrorLines());
}

TEST(SockaddrUtilsDeathTest, BadArgumentsAreFatal) {
  struct sockaddr_in v4 = MakeAddr4("127.0.0.1", 0);
  struct sockaddr_in6 v6 = MakeAddr6("::1", 0);
  // 65536 and -1 are the nearest values outside the two ends of the range. The expected text
  // repeats the asserted condition, so rewording that condition in the helpers means changing it
  // here too.
  EXPECT_DEATH(kest_sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&v4), 65536),
               kest_test::AssertionRegex("port >= 0 && port < 65536"));
  EXPECT_DEATH(kest_sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&v6), -1),
               kest_test::AssertionRegex("port >= 0 && port < 65536"));
  EXPECT_DEATH(kest_sockaddr_make_wildcard4(-1, &v4),
               kest_test::AssertionRegex("port >= 0 && port < 65536"));
  EXPECT_DEATH(kest_sockaddr_make_wildcard6(65536, &v6),
               kest_test::AssertionRegex("port >= 0 && port < 65536"));
  // Input and output are the same struct here. This address is not v4-mapped, so the aliasing
  // assertion has to come before the early return for other addresses, or the call would return 0
  // and the process would live on. The IPv6 input below does the same for the opposite conversion.
  EXPECT_DEATH(kest_sockaddr_is_v4mapped(Sa(&v4), &v4),
               kest_test::AssertionRegex("addr != (struct sockaddr *)addr4_out"));
  EXPECT_DEATH(kest_sockaddr_to_v4mapped(Sa(&v6), &v6),
               kest_test::AssertionRegex("addr != (struct sockaddr *)addr6_out"));
}

}  // namespace
