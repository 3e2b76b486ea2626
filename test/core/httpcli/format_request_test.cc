/*
 * Checks the exact bytes that the GET and POST formatters produce, and which request texts the
 * validity check refuses. A helper builds the requests around a fixed host and path, so the
 * expected strings share one head and differ in method, caller headers and body. Formatted slices
 * are turned into strings, which also releases them, and are compared whole, so header order and
 * the closing blank line count too. The refusal cases spoil one text at a time and compare the
 * reason reported.
 */
#include "src/core/httpcli/format_request.h"

#include <string>

#include <gtest/gtest.h>
#include <kest/support/slice.h>

namespace {

// Copies by pointer and length, so zero bytes in a body survive. The slice's reference is dropped
// here, so the caller must not use it afterwards.
std::string Take(zup_slice s) {
  std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
  zup_slice_unref(s);
  return out;
}

// Keeps the hdrs pointer without copying, so the array must outlive the request. Fields not set
// here start as zero.
kest_httpcli_request Request(kest_httpcli_header *hdrs, size_t count) {
  kest_httpcli_request r = {};
  r.host = const_cast<char *>("example.com:8080");
  r.path = const_cast<char *>("/v1/token?x=1");
  r.hdrs = hdrs;
  r.hdr_count = count;
  return r;
}

// Starts with a space because each test puts the method in front of it.
constexpr char kHead[] =
    " /v1/token?x=1 HTTP/1.0\r\n"
    "Host: example.com:8080\r\n"
    "Connection: close\r\n"
    "User-Agent: kest-httpcli/0.0\r\n";

TEST(FormatRequestTest, GetCarriesHeadersInOrder) {
  kest_httpcli_header hdrs[] = {
      {const_cast<char *>("Metadata-Flavor"), const_cast<char *>("Ulvane")},
      {const_cast<char *>("X-B"), const_cast<char *>("")}};
  kest_httpcli_request r = Request(hdrs, 2);
  EXPECT_EQ(std::string("GET") + kHead + "Metadata-Flavor: Ulvane\r\nX-B: \r\n\r\n",
            Take(kest_httpcli_format_get_request(&r)));
  // The array stays in place and only the count drops to 0, so the count alone must decide what is
  // written.
  r.hdr_count = 0;
  EXPECT_EQ(std::string("GET") + kHead + "\r\n", Take(kest_httpcli_format_get_request(&r)));
}

TEST(FormatRequestTest, PostBodies) {
  kest_httpcli_header json[] = {
      {const_cast<char *>("Content-Type"), const_cast<char *>("application/json")}};
  // Only the exact key counts as the caller's content type.
  kest_httpcli_header lower[] = {
      {const_cast<char *>("content-type"), const_cast<char *>("application/json")}};
  // Without the explicit length the string would end at the zero byte, after the 5 characters of
  // "a=1&b".
  const std::string body("a=1&b\0c", 7);  // the body is sent as given, zeros included
  // A body pointer that is not null brings a Content-Length even at size 0, and a text/plain type
  // unless the caller gave one. A null body brings neither line.
  struct Case {
    kest_httpcli_header *hdrs;
    size_t count;
    const char *body;
    size_t body_size;
    std::string expected;
  } cases[] = {
      {nullptr, 0, body.data(), body.size(),
       std::string("POST") + kHead + "Content-Type: text/plain\r\nContent-Length: 7\r\n\r\n" +
           body},
      {json, 1, body.data(), body.size(),
       std::string("POST") + kHead + "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n" +
           body},
      {lower, 1, body.data(), body.size(),
       std::string("POST") + kHead +
           "content-type: application/json\r\nContent-Type: text/plain\r\n"
           "Content-Length: 7\r\n\r\n" +
           body},
      {nullptr, 0, "", 0,
       std::string("POST") + kHead + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
      {json, 1, nullptr, 0, std::string("POST") + kHead + "Content-Type: application/json\r\n\r\n"},
      {nullptr, 0, nullptr, 0, std::string("POST") + kHead + "\r\n"},
  };
  for (const Case &c : cases) {
    kest_httpcli_request r = Request(c.hdrs, c.count);
    EXPECT_EQ(c.expected, Take(kest_httpcli_format_post_request(&r, c.body, c.body_size)));
  }
}

TEST(FormatRequestTest, ControlBytesInTextsAreRefused) {
  kest_httpcli_header good[] = {{const_cast<char *>("A"), const_cast<char *>("b")}};
  kest_httpcli_header bad_key[] = {{const_cast<char *>("A\r\nX-Evil"), const_cast<char *>("b")}};
  kest_httpcli_header bad_value[] = {{const_cast<char *>("A"), const_cast<char *>("b\nX: y")}};
  // 0x7f lies above the printable ASCII range, so a test for bytes below 0x20 alone would miss it.
  kest_httpcli_header bad_del[] = {{const_cast<char *>("A"), const_cast<char *>("b\x7f")}};
  kest_httpcli_header bad_key_space[] = {{const_cast<char *>("A B"), const_cast<char *>("b")}};
  kest_httpcli_header spaced_value[] = {{const_cast<char *>("A"), const_cast<char *>("b c")}};
  const char *reason = nullptr;

  kest_httpcli_request r = Request(good, 1);
  EXPECT_EQ(1, kest_httpcli_request_is_valid(&r, &reason));
  r.ssl_host_override = const_cast<char *>("other.example.com");
  EXPECT_EQ(1, kest_httpcli_request_is_valid(&r, &reason));
  // Values may hold spaces (a Bearer token does).
  r = Request(spaced_value, 1);
  EXPECT_EQ(1, kest_httpcli_request_is_valid(&r, &reason));

  // One text per row is bad, so the reason must name that one. A bad override is reported as
  // "host" too.
  struct Case {
    const char *host;
    const char *override_host;
    const char *path;
    kest_httpcli_header *hdrs;
    const char *reason;
  } cases[] = {
      {"a.com\r\nX: y", nullptr, "/", good, "host"},
      {"a.com", "b.com\n", "/", good, "host"},
      {"a.com", nullptr, "/ HTTP/1.0\r\nX: y\r\n\r\nGET /", good, "path"},
      {"a.com", nullptr, "/\r", good, "path"},
      {"a.com", nullptr, "/", bad_key, "header"},
      {"a.com", nullptr, "/", bad_value, "header"},
      {"a.com", nullptr, "/a\tb", good, "path"},
      {"a.com", nullptr, "/a b", good, "path"},
      {"a b.com", nullptr, "/", good, "host"},
      {"a.com\x01", nullptr, "/", good, "host"},
      {"a.com", nullptr, "/", bad_del, "header"},
      {"a.com", nullptr, "/", bad_key_space, "header"},
  };
  for (const Case &c : cases) {
    kest_httpcli_request bad = Request(c.hdrs, 1);
    bad.host = const_cast<char *>(c.host);
    bad.ssl_host_override = const_cast<char *>(c.override_host);
    bad.path = const_cast<char *>(c.path);
    // Cleared so that the previous row's reason cannot satisfy the comparison.
    reason = nullptr;
    EXPECT_EQ(0, kest_httpcli_request_is_valid(&bad, &reason)) << c.path;
    EXPECT_STREQ(c.reason, reason);
  }
}

}  // namespace
