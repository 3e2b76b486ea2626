/*
 * Checks the conversion between time spans and a short text of digits plus one unit letter: n, u,
 * m, S, M or H. Encoding shortens the text by moving to larger units and rounding up, and decoding
 * turns amounts that are too large into the infinite future. Two tables pin exact results in each
 * direction. The last test then chains both directions to show that rounding does not shorten a
 * timeout.
 */
#include "src/core/transport/chttp2/timeout_encoding.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// A negative span has negative seconds and non-negative nanos: Span(-1, 999999999) is one
// nanosecond below zero.
zup_timespec Span(int64_t seconds, int32_t nanos) {
  return zup_timespec{seconds, nanos, ZUP_TIMESPAN};
}

// The buffer has to hold the longest text, 19 digits, a unit and the terminator. Returning
// std::string copies the text before the buffer goes out of scope.
std::string Encode(zup_timespec t) {
  char buffer[KEST_CHTTP2_TIMEOUT_ENCODE_MIN_BUFSIZE];
  kest_chttp2_encode_timeout(t, buffer);
  return buffer;
}

TEST(TimeoutEncodingTest, Encodes) {
  // The rounding examples keep three significant digits: 1234567 ns is 1235 us rounded up, then
  // 1240u, and 1 s plus 1 ns is 1001 ms, then 1010m. Rounding can carry into a larger unit, as
  // 3599 s plus 1 ns becomes 3600 s, written 1H. Negative spans become 1n, while zero is 0u.
  const struct {
    zup_timespec timeout;
    const char *text;
  } cases[] = {
      {Span(0, 0), "0u"},
      {Span(0, 1), "1n"},
      {Span(0, 1500), "1500n"},
      {Span(0, 1234567), "1240u"},
      {Span(0, 99900), "99900n"},
      {Span(0, 99999), "100u"},
      {Span(0, 100000), "100u"},
      {Span(0, 5000000), "5m"},
      {Span(0, 999999999), "1S"},
      {Span(1, 0), "1S"},
      {Span(1, 1), "1010m"},
      {Span(1, 500000000), "1500m"},
      {Span(90, 0), "90S"},
      {Span(120, 0), "2M"},
      {Span(7200, 0), "2H"},
      {Span(999, 999999999), "1000S"},
      {Span(3599, 1), "1H"},
      {Span(-1, 999999999), "1n"},
      {Span(INT64_MIN, 0), "1n"},
      // Never overflows, the longest text included.
      {Span(INT64_MAX, 0), "9223372036854775807S"},
      {Span(INT64_MAX, 1), "9223372036854775807S"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout.tv_sec << "s " << c.timeout.tv_nsec << "ns");
    EXPECT_EQ(Encode(c.timeout), c.text);
  }
}

TEST(TimeoutEncodingTest, Decodes) {
  // The limit is on the number, not the time: 10000000000n would be only 10 s but exceeds
  // 1000000000 and reads as infinite. 596522H is 2147479200 s, just below the 32-bit end.
  const struct {
    const char *text;
    int ok;
    zup_timespec timeout;
  } cases[] = {
      {"1000000000n", 1, Span(1, 0)},
      {"10000000000n", 1, zup_inf_future(ZUP_TIMESPAN)},
      {"1000000001S", 1, zup_inf_future(ZUP_TIMESPAN)},
      {"99999999999999999999999999H", 1, zup_inf_future(ZUP_TIMESPAN)},
      {" 30 S ", 1, Span(30, 0)},
      {"1n", 1, Span(0, 1)},
      {"2u", 1, Span(0, 2000)},
      {"3m", 1, Span(0, 3000000)},
      {"4S", 1, Span(4, 0)},
      {"5M", 1, Span(300, 0)},
      {"6H", 1, Span(21600, 0)},
      {"596522H", 1, Span(596522 * 3600, 0)},
      // Minutes and hours saturate where a 32-bit count of seconds would end.
      {"1000000000H", 1, zup_inf_future(ZUP_TIMESPAN)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    zup_timespec t{};
    ASSERT_EQ(kest_chttp2_decode_timeout(c.text, &t), c.ok);
    EXPECT_EQ(zup_time_cmp(t, c.timeout), 0) << t.tv_sec << "s " << t.tv_nsec << "ns";
  }
  // Spaces are accepted around the number and the unit, but a lower-case s, a sign, a missing part
  // or other text after the unit is refused with 0.
  for (const char *bad : {"30s", "S", "", " ", "-1S", "1", "1 x", "1S x", "1SS", "x1S"}) {
    zup_timespec t{};
    EXPECT_EQ(kest_chttp2_decode_timeout(bad, &t), 0) << bad;
  }
}

TEST(TimeoutEncodingTest, EncodedTextsDecodeToAtLeastTheTimeout) {
  for (int64_t seconds : {0, 1, 59, 61, 999, 1000, 86399, 100000000}) {
    for (int32_t nanos : {0, 1, 999, 1000, 999999, 123456789, 999999999}) {
      const zup_timespec t = Span(seconds, nanos);
      zup_timespec back{};
      const std::string text = Encode(t);
      ASSERT_EQ(kest_chttp2_decode_timeout(text.c_str(), &back), 1) << text;
      // Only a lower bound is required, since 1 s plus 1 ns comes back as 1.01 s.
      EXPECT_GE(zup_time_cmp(back, t), 0) << text;
    }
  }
}

}  // namespace
