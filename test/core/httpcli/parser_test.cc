/*
 * Feeds literal HTTP responses to the parser and checks what it stores, reports and logs. Parse
 * takes a parser through init, feed, eof and destroy and copies the result into an Outcome, which
 * the table test compares for many ways of cutting up the same bytes. Tests that look at buffer
 * capacity, allocations, log lines or completeness drive a parser directly. Either way the
 * response must be read before destroy, and a parser needs a new init before it is used again.
 */
#include "src/core/httpcli/parser.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/slice.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Holds copies of the response fields, so it stays valid after the parser is destroyed. The status
// of 0 is only a placeholder: Parse overwrites it, and a parser that has not finished a status
// line reports 500.
struct Outcome {
  kest_httpcli_parse_error error = KEST_HTTPCLI_PARSE_OK;
  bool eof = false;
  int status = 0;
  Headers headers;
  std::string body;

  bool operator==(const Outcome &o) const {
    return error == o.error && eof == o.eof && status == o.status && headers == o.headers &&
           body == o.body;
  }
};

// GoogleTest finds this operator by argument lookup and uses it to print both sides when an
// EXPECT_EQ on two outcomes fails.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << "{" << kest_httpcli_parse_error_text(o.error) << ", eof " << o.eof << ", " << o.status
     << ",";
  for (const auto &h : o.headers) os << " [" << h.first << "|" << h.second << "]";
  return os << ", body '" << o.body << "'}";
}

// Feeds the pieces in order, stopping at the first error, and reads the result.
Outcome Parse(const std::vector<std::string> &pieces) {
  kest_httpcli_parser parser;
  kest_httpcli_parser_init(&parser);
  Outcome out;
  for (const std::string &piece : pieces) {
    // An empty piece gives two equal pointers, so feed sees an empty range. The split test relies
    // on this at both ends of the input.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(piece.data());
    out.error = kest_httpcli_parser_feed(&parser, p, p + piece.size());
    // Leaving the loop here keeps the first error in out.error, where the next feed would
    // overwrite it. With no pieces at all the error stays at its OK default.
    if (out.error != KEST_HTTPCLI_PARSE_OK) break;
  }
  // The state is also read after an error, so a failing case checks that the headers stored before
  // the bad line are still there.
  out.eof = kest_httpcli_parser_eof(&parser) != 0;
  out.status = parser.response.status;
  for (size_t i = 0; i < parser.response.hdr_count; i++) {
    out.headers.emplace_back(parser.response.hdrs[i].key, parser.response.hdrs[i].value);
  }
  // The pointer may be null when no body was stored, and std::string may not be given a null
  // pointer. Passing the length keeps zero bytes: "a\0b" comes back with 3 bytes, not 1.
  out.body.assign(parser.response.body == nullptr ? "" : parser.response.body,
                  parser.response.body_length);
  // Must follow the copies above, since the keys, values and body belong to the parser.
  kest_httpcli_parser_destroy(&parser);
  return out;
}

struct ParseCase {
  const char *name;
  std::string input;
  Outcome expected;
};

// Pass eof as false for input that stops before the blank line. That is no parse error, just a
// response whose headers have not ended yet.
Outcome Ok(int status, Headers headers, std::string body, bool eof = true) {
  return {KEST_HTTPCLI_PARSE_OK, eof, status, std::move(headers), std::move(body)};
}

// A failure: what was read before the failing line stays.
Outcome Fail(kest_httpcli_parse_error error, int status = 500, Headers headers = {}) {
  // Both eof and the body are fixed because the bad line in these cases comes before the blank
  // line. The default status of 500 fits a failure in the status line itself; a later failure
  // passes the 200 already read.
  return {error, false, status, std::move(headers), ""};
}

// Must stay above kCases: both are built at run time, in the order of their definition, and the
// table concatenates this string.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Successful and unfinished inputs come first, failures after them. The first row shows the
// trimming rule: the value of "X-A:  \tb c " loses its leading spaces and tab but keeps the
// trailing space, giving "b c ". Where a lone LF does not end the line, the parser is still
// waiting for CR LF, so the status stays 500 and eof false.
const ParseCase kCases[] = {
    {"full", kOk + "Content-Type: text/plain\r\nX-A:  \tb c \r\n\r\nhello",
     Ok(200, {{"Content-Type", "text/plain"}, {"X-A", "b c "}}, "hello")},
    {"http/1.0, no headers, no body", "HTTP/1.0 404 Not Found\r\n\r\n", Ok(404, {}, "")},
    {"empty reason", "HTTP/1.1 200 \r\n\r\n", Ok(200, {}, "")},
    {"highest status", "HTTP/1.0 999 ?\r\n\r\n", Ok(999, {}, "")},
    {"lowest status", "HTTP/1.0 100 Continue\r\n\r\n", Ok(100, {}, "")},
    {"body keeps line breaks and colons", kOk + "\r\n\r\nA: b\r\n\r\n",
     Ok(200, {}, "\r\nA: b\r\n\r\n")},
    {"body keeps zeros", kOk + "\r\n" + std::string("a\0b", 3),
     Ok(200, {}, std::string("a\0b", 3))},
    {"value with colons", kOk + "Location: http://h:80/x\r\n\r\n",
     Ok(200, {{"Location", "http://h:80/x"}}, "")},
    {"empty key and empty value", kOk + ":v\r\nK:\r\nJ: \t\r\n\r\n",
     Ok(200, {{"", "v"}, {"K", ""}, {"J", ""}}, "")},
    {"repeated keys in order", kOk + "A: 1\r\nA: 2\r\n\r\n", Ok(200, {{"A", "1"}, {"A", "2"}}, "")},
    // Only CR LF ends a line: a lone LF or CR is part of it.
    {"lone LF and CR inside a value", kOk + "A: b\nc\rd\r\n\r\n", Ok(200, {{"A", "b\nc\rd"}}, "")},
    {"LF-only line endings never end a line", "HTTP/1.1 200 OK\n\n", Ok(500, {}, "", false)},
    {"headers without the blank line", kOk + "A: b\r\n", Ok(200, {{"A", "b"}}, "", false)},
    {"part of a status line", "HTTP/1.1 20", Ok(500, {}, "", false)},
    {"nothing", "", Ok(500, {}, "", false)},

    {"no reason separator", "HTTP/1.1 200\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"minor version 2", "HTTP/1.2 200 OK\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"major version 2", "HTTP/2.0 200 OK\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"lower case", "http/1.1 200 OK\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"status below 100", "HTTP/1.0 099 X\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"two-digit status", "HTTP/1.0 20 X\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"four-digit status", "HTTP/1.0 2000 X\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"letter in status", "HTTP/1.0 2x0 X\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"two spaces", "HTTP/1.0  200 X\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"blank first line", "\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"a header first", "Host: x\r\n", Fail(KEST_HTTPCLI_PARSE_BAD_STATUS_LINE)},
    {"folded with space", kOk + "A: b\r\n c\r\n\r\n",
     Fail(KEST_HTTPCLI_PARSE_CONTINUED_HEADER, 200, {{"A", "b"}})},
    {"folded with tab", kOk + "A: b\r\n\tc\r\n",
     Fail(KEST_HTTPCLI_PARSE_CONTINUED_HEADER, 200, {{"A", "b"}})},
    {"no colon", kOk + "A: b\r\nnocolon\r\n", Fail(KEST_HTTPCLI_PARSE_NO_COLON, 200, {{"A", "b"}})},
};

// The outcome may not depend on how the bytes arrive, so a CR LF, a status number or a key cut in
// two must give the same result as the whole input.
TEST(HttpcliParserTest, TableWholeAndSplitAtEveryByte) {
  for (const ParseCase &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Parse({c.input}));
    // The bound is inclusive, so the first piece is empty at one end and the second at the other.
    // The 11 bytes of "HTTP/1.1 20" give 12 splits. A mismatch ends the whole test, which avoids
    // one failure for each remaining split.
    for (size_t split = 0; split <= c.input.size(); split++) {
      ASSERT_EQ(c.expected, Parse({c.input.substr(0, split), c.input.substr(split)}))
          << "split at " << split;
    }
    // For the empty input this list stays empty and feed is never called, while the calls above
    // feed empty ranges. Both must leave a parser in its initial state.
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(c.expected, Parse(bytes)) << "byte by byte";
  }
}

TEST(HttpcliParserTest, LineLengthLimit) {
  // The longest line, CR LF included, passes, as a header and as the status line.
  std::string header = "K: " + std::string(KEST_HTTPCLI_MAX_HEADER_LENGTH - 5, 'v') + "\r\n";
  // Guards the arithmetic of the line above: 3 bytes of "K: ", 4091 of value and 2 of CR LF make
  // 4096.
  ASSERT_EQ(static_cast<size_t>(KEST_HTTPCLI_MAX_HEADER_LENGTH), header.size());
  Outcome out = Parse({kOk, header, "\r\n"});
  EXPECT_EQ(KEST_HTTPCLI_PARSE_OK, out.error);
  ASSERT_EQ(1u, out.headers.size());
  EXPECT_EQ(KEST_HTTPCLI_MAX_HEADER_LENGTH - 5u, out.headers[0].second.size());

  // "HTTP/1.1 200 " takes 13 bytes and CR LF 2, so 4081 bytes of reason fill the line to exactly
  // 4096.
  std::string status =
      "HTTP/1.1 200 " + std::string(KEST_HTTPCLI_MAX_HEADER_LENGTH - 15, 'r') + "\r\n";
  EXPECT_EQ(KEST_HTTPCLI_PARSE_OK, Parse({status, "\r\n"}).error);

  // One byte more fails, whether or not its CR LF would come.
  std::string longer = "K: " + std::string(KEST_HTTPCLI_MAX_HEADER_LENGTH - 4, 'v') + "\r\n";
  EXPECT_EQ(KEST_HTTPCLI_PARSE_LINE_TOO_LONG, Parse({kOk, longer}).error);
  // No line end follows these 4097 bytes, so the limit has to be applied while the line is still
  // being collected, not when it is complete. The next check does the same for the first line.
  EXPECT_EQ(KEST_HTTPCLI_PARSE_LINE_TOO_LONG,
            Parse({kOk + std::string(KEST_HTTPCLI_MAX_HEADER_LENGTH + 1, 'x')}).error);
  EXPECT_EQ(KEST_HTTPCLI_PARSE_LINE_TOO_LONG,
            Parse({std::string(KEST_HTTPCLI_MAX_HEADER_LENGTH + 1, 'H')}).error);
}

TEST(HttpcliParserTest, HeaderCountLimit) {
  std::string headers;
  // Builds H0 to H127, exactly the 128 headers allowed, which is why the last key below is H127.
  for (size_t i = 0; i < KEST_HTTPCLI_MAX_HEADER_COUNT; i++) {
    headers += "H" + std::to_string(i) + ": v\r\n";
  }
  Outcome out = Parse({kOk + headers + "\r\nbody"});
  EXPECT_EQ(KEST_HTTPCLI_PARSE_OK, out.error);
  EXPECT_EQ(KEST_HTTPCLI_MAX_HEADER_COUNT, out.headers.size());
  EXPECT_EQ("H127", out.headers.back().first);

  // The 129th header is refused, but the 128 before it stay readable.
  out = Parse({kOk + headers + "One: more\r\n\r\n"});
  EXPECT_EQ(KEST_HTTPCLI_PARSE_TOO_MANY_HEADERS, out.error);
  EXPECT_EQ(KEST_HTTPCLI_MAX_HEADER_COUNT, out.headers.size());
}

TEST(HttpcliParserTest, BodyLengthLimitAndGrowth) {
  // Has to exist before init, so that it sees what the parser allocates. The count must be back at
  // zero after each destroy.
  kest_test::ScopedAllocCounter allocs;
  kest_httpcli_parser parser;
  kest_httpcli_parser_init(&parser);
  const std::string head = kOk + "\r\n";
  // Captures the parser by reference and so keeps working after the second init below. Parse is no
  // use here, because it destroys its parser before the capacity can be read.
  auto feed = [&](const std::string &s) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
    return kest_httpcli_parser_feed(&parser, p, p + s.size());
  };
  ASSERT_EQ(KEST_HTTPCLI_PARSE_OK, feed(head + "a"));
  // The first body byte gets a buffer of 8. Eight more bytes make 9, which no longer fit, and 8
  // plus its half gives the 12 expected next.
  EXPECT_EQ(8u, parser.body_capacity);
  ASSERT_EQ(KEST_HTTPCLI_PARSE_OK, feed(std::string(8, 'b')));
  EXPECT_EQ(12u, parser.body_capacity);  // grows by half

  const std::string chunk(64 * 1024, 'c');
  // Starting from 9 bytes, 63 chunks of 65536 fit below 4194304. A 64th would reach 4194313, so
  // the feed after the loop adds the missing 65527 bytes to land exactly on the limit.
  while (parser.response.body_length + chunk.size() <= KEST_HTTPCLI_MAX_BODY_LENGTH) {
    ASSERT_EQ(KEST_HTTPCLI_PARSE_OK, feed(chunk));
  }
  ASSERT_EQ(KEST_HTTPCLI_PARSE_OK,
            feed(std::string(KEST_HTTPCLI_MAX_BODY_LENGTH - parser.response.body_length, 'd')));
  EXPECT_EQ(KEST_HTTPCLI_MAX_BODY_LENGTH, parser.response.body_length);
  EXPECT_EQ(KEST_HTTPCLI_MAX_BODY_LENGTH, parser.body_capacity) << "capacity stops at the limit";

  // One byte more is refused and nothing of it is kept.
  EXPECT_EQ(KEST_HTTPCLI_PARSE_BODY_TOO_LONG, feed("e"));
  EXPECT_EQ(KEST_HTTPCLI_MAX_BODY_LENGTH, parser.response.body_length);
  EXPECT_EQ(KEST_HTTPCLI_MAX_BODY_LENGTH, parser.body_capacity);
  kest_httpcli_parser_destroy(&parser);
  EXPECT_EQ(0, allocs.outstanding());

  // A chunk that would cross the limit at once is refused too.
  kest_httpcli_parser_init(&parser);
  EXPECT_EQ(KEST_HTTPCLI_PARSE_BODY_TOO_LONG,
            feed(head + std::string(KEST_HTTPCLI_MAX_BODY_LENGTH + 1, 'f')));
  // The whole chunk is refused before any of it is stored; the body is not filled up to the limit
  // first.
  EXPECT_EQ(0u, parser.response.body_length);
  kest_httpcli_parser_destroy(&parser);
  EXPECT_EQ(0, allocs.outstanding());
}

// Covers the slice entry point, which returns 1 or 0 and logs the reason, where feed returns an
// error code. One failure must give exactly one error line.
TEST(HttpcliParserTest, ParseLogsEachFailure) {
  struct Case {
    std::string input;
    std::string line;
  } cases[] = {
      {"HTTP/1.1 200\r\n", "Failed parsing response line"},
      {kOk + " x\r\n", "Continued header lines not supported yet"},
      {kOk + "x\r\n", "Didn't find ':' in header string"},
      {std::string(KEST_HTTPCLI_MAX_HEADER_LENGTH + 1, 'x'),
       "HTTP client max line length (4096) exceeded"},
      {[] {
         std::string s = kOk;
         // The inclusive bound gives 129 headers, one more than allowed.
         for (size_t i = 0; i <= KEST_HTTPCLI_MAX_HEADER_COUNT; i++) s += "h: v\r\n";
         return s;
       }(),
       "HTTP client max header count (128) exceeded"},
      {kOk + "\r\n" + std::string(KEST_HTTPCLI_MAX_BODY_LENGTH + 1, 'b'),
       "HTTP client max body length (4194304) exceeded"},
  };
  for (const Case &c : cases) {
    // A new capture for each case keeps the count of one line separate from earlier cases.
    kest_test::ScopedLogCapture log;
    kest_httpcli_parser parser;
    kest_httpcli_parser_init(&parser);
    zup_slice slice = zup_slice_from_copied_buffer(c.input.data(), c.input.size());
    EXPECT_EQ(0, kest_httpcli_parser_parse(&parser, slice));
    zup_slice_unref(slice);
    kest_httpcli_parser_destroy(&parser);
    // Has to be an assertion, since the next two checks index the first line.
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(ZUP_LOG_SEVERITY_ERROR, log.lines()[0].severity);
    EXPECT_EQ(c.line, log.lines()[0].message);
  }

  kest_test::ScopedLogCapture log;
  kest_httpcli_parser parser;
  kest_httpcli_parser_init(&parser);
  // The status is cut after its first digit: "2", an empty slice, then "04" must still give 204.
  // Each call returns 1 although the response is unfinished until the third, and nothing is
  // logged.
  EXPECT_EQ(1, kest_httpcli_parser_parse(&parser, zup_slice_from_static_string("HTTP/1.0 2")));
  EXPECT_EQ(1, kest_httpcli_parser_parse(&parser, zup_empty_slice()));
  EXPECT_EQ(1, kest_httpcli_parser_parse(&parser, zup_slice_from_static_string("04 x\r\n\r\n")));
  EXPECT_EQ(1, kest_httpcli_parser_eof(&parser));
  EXPECT_EQ(204, parser.response.status);
  kest_httpcli_parser_destroy(&parser);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace

namespace {

// A reply that ended with the connection counts only when its body has the length that
// its Content-Length announced.
TEST(HttpcliParserTest, CompleteChecksContentLength) {
  // A response without the header is complete with any body. The name matches in any letter case,
  // spaces around the number are accepted, and repeats must agree: 3 and 4 are invalid even though
  // the body has 3 bytes. A sign, a trailing letter or a number too large to hold is invalid as
  // well. The last case never reaches its blank line, so it is incomplete without a log line.
  struct Case {
    std::string input;
    int complete;
    const char *line;  // nullptr: no log line
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nanything", 1, nullptr},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", 1, nullptr},
      {"HTTP/1.0 200 OK\r\ncontent-length:  0 \r\n\r\n", 1, nullptr},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 1, nullptr},
      {"HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\nabc", 0,
       "HTTP client response body has 3 bytes, Content-Length says 13"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nabc", 0,
       "HTTP client response body has 3 bytes, Content-Length says 1"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", 0,
       "HTTP client response has an invalid Content-Length"},
      {"HTTP/1.0 200 OK\r\nContent-Length: -3\r\n\r\nabc", 0,
       "HTTP client response has an invalid Content-Length"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3x\r\n\r\nabc", 0,
       "HTTP client response has an invalid Content-Length"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0,
       "HTTP client response has an invalid Content-Length"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    kest_test::ScopedLogCapture log;
    kest_httpcli_parser parser;
    kest_httpcli_parser_init(&parser);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.input.data());
    ASSERT_EQ(KEST_HTTPCLI_PARSE_OK, kest_httpcli_parser_feed(&parser, p, p + c.input.size()));
    // Feed has accepted each of these inputs, so a result of 0 comes from this check alone. It
    // needs the stored headers and body and so must run before destroy.
    EXPECT_EQ(c.complete, kest_httpcli_parser_complete(&parser));
    kest_httpcli_parser_destroy(&parser);
    if (c.line == nullptr) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(1u, log.lines().size());
      EXPECT_EQ(c.line, log.lines()[0].message);
    }
  }
}

}  // namespace
