/*
 * Exercises the C string helpers: formatting, dumping, number conversion, joining, splitting and
 * error texts. Helpers that return an allocated char pointer go through Take(), which turns the
 * result into a std::string and frees it, so expectations compare contents. Where ownership is the
 * point, a ScopedAllocCounter opens the test and must show nothing outstanding once the buffers
 * are destroyed. Wider input ranges are listed in local tables and run through one loop.
 */
#include "src/core/support/string.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/regex_quote.h"

namespace {

using kest_test::AssertionRegex;
using kest_test::ScopedAllocCounter;

// Takes ownership of a zup_malloc'd text.
std::string Take(char *s) {
  // The copy must come before the free. The pointer must not be null, as std::string cannot be
  // built from one, which is why the null result of zup_strdup is compared directly.
  std::string out = s;
  zup_free(s);
  return out;
}

std::string Bytes(zup_slice s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
}

TEST(StringTest, Strdup) {
  EXPECT_EQ(zup_strdup(nullptr), nullptr);
  EXPECT_EQ(Take(zup_strdup("")), "");
  EXPECT_EQ(Take(zup_strdup("hello")), "hello");
}

TEST(StringTest, AsprintfSizesExactly) {
  ScopedAllocCounter counter;
  char *out = nullptr;
  // The return value leaves out the terminator: "abc-42" counts 6. Each call stores a new block in
  // out, so Take has to free the previous one before out is reused.
  EXPECT_EQ(zup_asprintf(&out, "%s-%d", "abc", 42), 6);
  EXPECT_EQ(Take(out), "abc-42");
  EXPECT_EQ(zup_asprintf(&out, "%s", ""), 0);
  EXPECT_EQ(Take(out), "");
  std::string big(5000, 'z');
  EXPECT_EQ(zup_asprintf(&out, "<%s>", big.c_str()), 5002);
  EXPECT_EQ(Take(out), "<" + big + ">");
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(StringTest, Dump) {
  struct Case {
    std::string bytes;
    uint32_t flags;
    const char *want;
  };
  // Unprintable bytes become dots in the ASCII part. Quotes appear only when hex and ASCII are
  // combined, and an empty input yields an empty text without quotes. The case with a leading zero
  // byte passes its length of 4, since the literal would otherwise end at once.
  const Case cases[] = {
      {"A\n", ZUP_DUMP_HEX | ZUP_DUMP_ASCII, "41 0a 'A.'"},
      {"A\n", ZUP_DUMP_HEX, "41 0a"},
      {"A\n", ZUP_DUMP_ASCII, "A."},
      {"", ZUP_DUMP_HEX | ZUP_DUMP_ASCII, ""},
      {"", ZUP_DUMP_HEX, ""},
      {"x", 0, ""},
      {std::string("\x00\xff~ ", 4), ZUP_DUMP_HEX | ZUP_DUMP_ASCII, "00 ff 7e 20 '..~ '"},
      {"0123456789abcdefghij", ZUP_DUMP_HEX,
       "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 67 68 69 6a"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Take(zup_dump(c.bytes.data(), c.bytes.size(), c.flags)), c.want);
  }
  zup_slice s = zup_slice_from_copied_string("hi\x01");
  EXPECT_EQ(Take(zup_dump_slice(s, ZUP_DUMP_HEX | ZUP_DUMP_ASCII)), "68 69 01 'hi.'");
}

TEST(StringTest, ParseBytesToUint32) {
  struct Case {
    const char *text;
    int ok;
    uint32_t value;
  };
  // Leading zeros do not count towards overflow. 9999999999 is the subtle case: its wrapped value
  // is larger than the 999999999 before the last digit, so a check that merely looks for a
  // shrinking result would accept it. 18446744073709551616 is 2^64 and wraps to zero even in 64
  // bits.
  const Case cases[] = {
      {"0", 1, 0},
      {"0042", 1, 42},
      {"200", 1, 200},
      {"4294967295", 1, 4294967295u},
      {"0000000000004294967295", 1, 4294967295u},
      {"4294967296", 0, 0},
      {"9999999999", 0, 0},  // wraps to 1410065407 in 32 bits
      {"4294967300", 0, 0},
      {"42949672950", 0, 0},
      {"18446744073709551616", 0, 0},
      {"99999999999999999999999", 0, 0},
      {"", 0, 0},
      {"+1", 0, 0},
      {"-1", 0, 0},
      {"1 2", 0, 0},
      {" 1", 0, 0},
      {"12a", 0, 0},
  };
  for (const Case &c : cases) {
    // No case expects 7, so finding it afterwards shows that a failed parse left the output
    // untouched.
    uint32_t result = 7;
    EXPECT_EQ(zup_parse_bytes_to_uint32(c.text, strlen(c.text), &result), c.ok) << c.text;
    EXPECT_EQ(result, c.ok ? c.value : 7u) << c.text;
  }
  // Only len bytes are read.
  uint32_t result = 0;
  // A length of 2 stops before the x, which would otherwise make the parse fail.
  EXPECT_EQ(zup_parse_bytes_to_uint32("12x", 2, &result), 1);
  EXPECT_EQ(result, 12u);
}

TEST(StringTest, LtoaAndInt64toaCoverTheWholeRange) {
  struct Case {
    int64_t value;
    const char *want;
  };
  // INT64_MIN has no positive counterpart in 64 bits, so a conversion that simply negates its
  // input would overflow on it.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {2147483647, "2147483647"},
      {-2147483648LL, "-2147483648"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const Case &c : cases) {
    char buf[ZUP_INT64TOA_MIN_BUFSIZE];
    // Filling the buffer with x exposes a missing terminator, which leftover zero bytes could
    // hide.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(int64_ttoa(c.value, buf), static_cast<int>(strlen(c.want)));
    EXPECT_STREQ(buf, c.want);
    // long is 64 bits on x86-64 and 32 bits on x86: the values that fit.
    if (c.value < LONG_MIN || c.value > LONG_MAX) continue;
    char lbuf[ZUP_LTOA_MIN_BUFSIZE];
    memset(lbuf, 'x', sizeof(lbuf));
    EXPECT_EQ(zup_ltoa(static_cast<long>(c.value), lbuf), static_cast<int>(strlen(c.want)));
    EXPECT_STREQ(lbuf, c.want);
  }
  // The longest text is the minimum value: 20 characters plus the terminator make 21 for a 64-bit
  // long, and 11 plus one make 12 for a 32-bit one.
  EXPECT_GE(ZUP_LTOA_MIN_BUFSIZE,
            strlen(sizeof(long) == 8 ? "-9223372036854775808" : "-2147483648") + 1);
}

TEST(StringTest, ReverseBytes) {
  char s[] = "abcde";
  zup_reverse_bytes(s, 5);
  EXPECT_STREQ(s, "edcba");
  // Only the first 4 bytes of "edcba" are reversed: "edcb" becomes "bcde" and the final a stays in
  // place.
  zup_reverse_bytes(s, 4);
  EXPECT_STREQ(s, "bcdea");
  zup_reverse_bytes(s, 0);
  EXPECT_STREQ(s, "bcdea");
}

TEST(StringTest, Strjoin) {
  const char *parts[] = {"a", "", "bc"};
  // The odd starting value makes sure that the zero expected for an empty join was really written.
  size_t len = 99;
  // An empty part still gets its separators: 1 + 2 + 0 + 2 + 2 = 7 characters. The length pointer
  // may be null, as a later call shows.
  EXPECT_EQ(Take(zup_strjoin_sep(parts, 3, ", ", &len)), "a, , bc");
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(Take(zup_strjoin_sep(parts, 0, ", ", &len)), "");
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Take(zup_strjoin_sep(parts, 1, ", ", nullptr)), "a");
  EXPECT_EQ(Take(zup_strjoin(parts, 3, &len)), "abc");
  EXPECT_EQ(len, 3u);
}

TEST(StringTest, StrvecGrowsAndFlattens) {
  ScopedAllocCounter counter;
  zup_strvec v;
  zup_strvec_init(&v);
  EXPECT_EQ(v.capacity, 0u);
  std::string want;
  // Pairs of element count and expected capacity: the first add reserves 8, and growth doubles
  // when element 9, 17 or 33 arrives. The counts must ascend because added carries over from one
  // row to the next.
  const std::vector<std::pair<size_t, size_t>> capacity_after = {{1, 8},   {8, 8},   {9, 16},
                                                                 {16, 16}, {17, 32}, {33, 64}};
  size_t added = 0;
  for (const auto &[count, capacity] : capacity_after) {
    while (added < count) {
      std::string s = std::to_string(added++);
      want += s;
      // The vector takes over the duplicated string, and zup_strvec_destroy frees it. Flattening
      // returns a separate block, which Take releases.
      zup_strvec_add(&v, zup_strdup(s.c_str()));
    }
    EXPECT_EQ(v.count, count);
    EXPECT_EQ(v.capacity, capacity);
  }
  size_t len = 0;
  EXPECT_EQ(Take(zup_strvec_flatten(&v, &len)), want);
  EXPECT_EQ(len, want.size());
  zup_strvec_destroy(&v);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(StringTest, SliceSplit) {
  struct Case {
    std::string text;
    const char *sep;
    std::vector<std::string> pieces;
  };
  // The result has one piece more than there are separators, so a trailing separator adds an empty
  // piece and empty text gives one empty piece. A single colon does not match "::". The last case
  // has pieces of 18 bytes, too long to be stored inline.
  const Case cases[] = {
      {"a,b,", ",", {"a", "b", ""}},
      {"a,b", ",", {"a", "b"}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a::b:c::", "::", {"a", "b:c", ""}},
      {"a long first piece, and a second piece",
       ", ",
       {"a long first piece", "and a second piece"}},
  };
  for (const Case &c : cases) {
    ScopedAllocCounter counter;
    zup_slice_buffer dst;
    zup_slice_buffer_init(&dst);
    zup_slice str = zup_slice_from_copied_buffer(c.text.data(), c.text.size());
    zup_slice_split(str, c.sep, &dst);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < dst.count; i++) pieces.push_back(Bytes(dst.slices[i]));
    EXPECT_EQ(pieces, c.pieces) << c.text;
    // Splitting leaves the caller's reference in place, so the source and the buffer are released
    // separately.
    zup_slice_unref(str);
    zup_slice_buffer_destroy(&dst);
    EXPECT_EQ(counter.outstanding(), 0);
  }
}

TEST(StringTest, SliceSplitWithoutSeparatorAppendsTheSourceWithANewReference) {
  ScopedAllocCounter counter;
  zup_slice_buffer dst;
  zup_slice_buffer_init(&dst);
  zup_slice str = zup_slice_from_copied_string("no separator in this refcounted text");
  zup_slice_split(str, ",", &dst);
  // Stops the test here on a wrong count, before slices[0] is read.
  ASSERT_EQ(dst.count, 1u);
  EXPECT_EQ(dst.slices[0].refcount, str.refcount);
  EXPECT_EQ(ZUP_SLICE_START_PTR(dst.slices[0]), ZUP_SLICE_START_PTR(str));
  // The buffer's own reference keeps the block alive after this, and destroying the buffer then
  // frees it.
  zup_slice_unref(str);
  EXPECT_EQ(counter.frees(), 0u);
  zup_slice_buffer_destroy(&dst);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(StringDeathTest, SliceSplitNeedsASeparator) {
  zup_slice_buffer dst;
  zup_slice_buffer_init(&dst);
  // An empty separator is rejected by an assert, even when the source is empty too.
  EXPECT_DEATH(zup_slice_split(zup_empty_slice(), "", &dst), AssertionRegex("sep_len > 0"));
}

TEST(StringTest, FormatMessage) {
  EXPECT_EQ(Take(zup_format_message(ENOENT)), strerror(ENOENT));
  EXPECT_EQ(Take(zup_format_message(EINVAL)), "Invalid argument");
  // Unknown codes, whether too large or negative, still give an allocated text, so callers can
  // free the result without telling the cases apart.
  EXPECT_EQ(Take(zup_format_message(123456)), "Unable to retrieve error string");
  EXPECT_EQ(Take(zup_format_message(-1)), "Unable to retrieve error string");
}

}  // namespace
