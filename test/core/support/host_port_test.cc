/*
 * Checks joining and splitting of host and port text, where a host with colons needs brackets to
 * keep them apart from the port separator. Both functions return heap strings through output
 * pointers, and the caller frees them.
 */
#include <string>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

#include "test/core/util/alloc_counter.h"

namespace {

TEST(HostPortTest, Join) {
  struct Case {
    const char *host;
    int port;
    const char *want;
  };
  const Case cases[] = {
      {"::1", 443, "[::1]:443"},
      {"[::1]", 443, "[::1]:443"},
      {"example.com", 443, "example.com:443"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"", 80, ":80"},
      {"fe80::1%eth0", -1, "[fe80::1%eth0]:-1"},
  };
  for (const Case &c : cases) {
    char *out = nullptr;
    // The result is the text length without the terminator, such as 9 for "[::1]:443".
    EXPECT_EQ(zup_join_host_port(&out, c.host, c.port), static_cast<int>(strlen(c.want)));
    EXPECT_STREQ(out, c.want);
    zup_free(out);
  }
}

TEST(HostPortTest, Split) {
  struct Case {
    const char *name;
    int ok;
    const char *host;  // NULL: none
    const char *port;  // NULL: none
  };
  // Without brackets, more than one colon means a host with no port, as in "a:b:c". A trailing
  // colon gives an empty port, not a null one.
  const Case cases[] = {
      {"[::1]:80", 1, "::1", "80"},    {"[::1]", 1, "::1", nullptr},
      {"[::1]:", 1, "::1", ""},        {"[host]:80", 0, nullptr, nullptr},
      {"[::1]x", 0, nullptr, nullptr}, {"[::1", 0, nullptr, nullptr},
      {"[]:80", 0, nullptr, nullptr},  {"host:80", 1, "host", "80"},
      {"host:", 1, "host", ""},        {":80", 1, "", "80"},
      {"host", 1, "host", nullptr},    {"a:b:c", 1, "a:b:c", nullptr},
      {"::1", 1, "::1", nullptr},      {"", 1, "", nullptr},
  };
  kest_test::ScopedAllocCounter counter;
  for (const Case &c : cases) {
    // Starting from a non-null junk pointer shows that the call sets both outputs, even when it
    // fails.
    char *host = reinterpret_cast<char *>(1);
    char *port = reinterpret_cast<char *>(1);
    EXPECT_EQ(zup_split_host_port(c.name, &host, &port), c.ok) << c.name;
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr) << c.name;
    } else {
      EXPECT_STREQ(host, c.host) << c.name;
    }
    if (c.port == nullptr) {
      EXPECT_EQ(port, nullptr) << c.name;
    } else {
      EXPECT_STREQ(port, c.port) << c.name;
    }
    zup_free(host);
    zup_free(port);
  }
  // Covers the failing names too: they must not leave a half-finished host or port allocated.
  EXPECT_EQ(counter.outstanding(), 0);
}

}  // namespace
