#include "src/core/client_config/uri_parser.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

struct ValidCase {
  const char *text;
  const char *scheme;
  const char *authority;
  const char *path;
  const char *query;
  const char *fragment;
};

TEST(UriParserTest, SplitsEveryPart) {
  const ValidCase cases[] = {
      {"a:b?c#d", "a", "", "b", "c", "d"},
      {"http://example.com:8080/p/q?x=1&y=2#top", "http", "example.com:8080", "/p/q", "x=1&y=2",
       "top"},
      // Targets as channels give them.
      {"dns:///localhost:50051", "dns", "", "/localhost:50051", "", ""},
      {"dns://server/name", "dns", "server", "/name", "", ""},
      {"localhost:50051", "localhost", "", "50051", "", ""},
      {"ipv4:127.0.0.1:1,127.0.0.1:2", "ipv4", "", "127.0.0.1:1,127.0.0.1:2", "", ""},
      {"ipv4:10.0.0.1:443?lb_policy=round_robin", "ipv4", "", "10.0.0.1:443",
       "lb_policy=round_robin", ""},
      {"ipv6:[::1]:80", "ipv6", "", "[::1]:80", "", ""},
      // Missing parts.
      {":path", "", "", "path", "", ""},
      {"a:", "a", "", "", "", ""},
      {"a://", "a", "", "", "", ""},
      {"a://auth", "a", "auth", "", "", ""},
      {"a://auth?q", "a", "auth", "", "q", ""},
      {"a://auth#f", "a", "auth", "", "", "f"},
      {"a:?q", "a", "", "", "q", ""},
      {"a:#f", "a", "", "", "", "f"},
      {"a:b?", "a", "", "b", "", ""},
      {"a:b#", "a", "", "b", "", ""},
      {"a:b?#", "a", "", "b", "", ""},
      // One '/' after the scheme is path, not authority.
      {"a:/b//c", "a", "", "/b//c", "", ""},
      {"a:/", "a", "", "/", "", ""},
      // Scheme characters after the first.
      {"A1+b-c.d:x", "A1+b-c.d", "", "x", "", ""},
      // The path is not validated.
      {"a:p@th:x y", "a", "", "p@th:x y", "", ""},
      // '/' and '?' belong to queries and fragments; escapes are kept as written.
      {"a:b?/?x=1?y", "a", "", "b", "/?x=1?y", ""},
      {"a:b#c?d/e", "a", "", "b", "", "c?d/e"},
      {"a:b?%4a%2F#x%41", "a", "", "b", "%4a%2F", "x%41"},
      {"a:b?-._~!$&'()*+,;=", "a", "", "b", "-._~!$&'()*+,;=", ""},
  };
  for (const ValidCase &c : cases) {
    SCOPED_TRACE(c.text);
    kest_uri *uri = kest_uri_parse(c.text, 0);
    ASSERT_NE(uri, nullptr);
    EXPECT_STREQ(uri->scheme, c.scheme);
    EXPECT_STREQ(uri->authority, c.authority);
    EXPECT_STREQ(uri->path, c.path);
    EXPECT_STREQ(uri->query, c.query);
    EXPECT_STREQ(uri->fragment, c.fragment);
    kest_uri_destroy(uri);
  }
}

struct BadCase {
  const char *text;
  const char *part;
  size_t pos;
};

const BadCase kBadCases[] = {
    {"", "scheme", 0},
    {"abc", "scheme", 3},
    {"1a:b", "scheme", 0},
    {"a_b:c", "scheme", 1},
    {"127.0.0.1:80", "scheme", 0},
    {"[::1]:80", "scheme", 0},
    {"a b?c:d", "scheme", 1},
    {"a:b?c:d", "query", 5},
    {"a:b?c@d", "query", 5},
    {"a:b?c d", "query", 5},
    {"a:b?x%4", "query", 5},
    {"a:b?x%", "query", 5},
    {"a:b?%zz", "query", 4},
    {"a:b?%4g#f", "query", 4},
    {"a:b#c#d", "fragment", 5},
    {"a:b#c:d", "fragment", 5},
    {"a:b?c#d:e", "fragment", 7},
    // A bad escape in a fragment is shown one past its '%'.
    {"a:b#x%4", "fragment", 6},
    {"a:b#%g0", "fragment", 5},
};

TEST(UriParserTest, MalformedTextLogsTheTextAndACaret) {
  for (const BadCase &c : kBadCases) {
    SCOPED_TRACE(c.text);
    kest_test::ScopedLogCapture log;
    EXPECT_EQ(kest_uri_parse(c.text, 0), nullptr);
    std::string prefix = std::string("bad uri.") + c.part + ": '";
    std::vector<kest_test::CapturedLog> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, ZUP_LOG_SEVERITY_ERROR);
    EXPECT_EQ(lines[0].message, prefix + c.text + "'");
    EXPECT_EQ(lines[1].severity, ZUP_LOG_SEVERITY_ERROR);
    EXPECT_EQ(lines[1].message, std::string(prefix.size() + c.pos, ' ') + "^ here");
  }
}

TEST(UriParserTest, SuppressedErrorsLogNothing) {
  kest_test::ScopedLogCapture log;
  for (const BadCase &c : kBadCases) EXPECT_EQ(kest_uri_parse(c.text, 1), nullptr) << c.text;
  EXPECT_TRUE(log.lines().empty());
}

// Each truncation sits in its own exact-size heap block, so a read past the end shows
// under the address sanitizer.
bool Reassembles(const kest_uri &uri, const std::string &text) {
  for (int with = 0; with < 8; with++) {
    auto part = [&](const char *delimiter, const char *value, int bit) {
      return *value != '\0' || (with & bit) ? delimiter + std::string(value) : std::string();
    };
    if (std::string(uri.scheme) + ":" + part("//", uri.authority, 1) + uri.path +
            part("?", uri.query, 2) + part("#", uri.fragment, 4) ==
        text) {
      return true;
    }
  }
  return false;
}

TEST(UriParserTest, EveryTruncationStaysInsideTheText) {
  const std::string full = "s+1://au:th@h/p;a?q=%41/?#f%7e/?";
  kest_test::ScopedLogCapture quiet;
  for (size_t n = 0; n <= full.size(); n++) {
    // Its own block, so that a read past the end shows under AddressSanitizer.
    std::vector<char> text(full.begin(), full.begin() + n);
    text.push_back('\0');
    const std::string prefix(text.data());
    SCOPED_TRACE(prefix);
    kest_uri *uri = kest_uri_parse(text.data(), 1);
    // Malformed exactly when the scheme has no ':' yet or the text stops inside an escape.
    const bool cut_escape = (n >= 1 && prefix[n - 1] == '%') || (n >= 2 && prefix[n - 2] == '%');
    EXPECT_EQ(uri == nullptr, prefix.find(':') == std::string::npos || cut_escape);
    if (uri == nullptr) continue;
    // The parts with their delimiters make up the text; an empty part may have stood
    // with its delimiter or without.
    EXPECT_TRUE(Reassembles(*uri, prefix))
        << uri->scheme << " | " << uri->authority << " | " << uri->path << " | " << uri->query
        << " | " << uri->fragment;
    kest_uri_destroy(uri);
  }
}

TEST(UriParserTest, DestroyFreesEverything) {
  kest_test::ScopedAllocCounter allocs;
  kest_uri_destroy(kest_uri_parse("a://b/c?d#e", 1));
  kest_uri_destroy(kest_uri_parse("a:b?c:d", 1));
  kest_uri_destroy(nullptr);
  EXPECT_EQ(allocs.outstanding(), 0);
}

}  // namespace
