/*
 * Checks the conversions between compression algorithms and their names, levels, option bits and
 * static metadata, along with the log lines these functions write. Out-parameters are preset to a
 * marker before a call that should fail, so a stray write shows up. Tests that use metadata
 * strings run in a fixture that starts the metadata context before each test and shuts it down
 * afterwards; the others call the library directly. Log output is read through a capture object,
 * which must be alive before the call whose lines are wanted.
 */
#include <kest/compression.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/compression/algorithm_metadata.h"
#include "src/core/debug/api_trace.h"
#include "src/core/transport/static_metadata.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::ScopedLogCapture;

// Preset into the out-parameter before a parse. It differs from each algorithm in the tables, so a
// refused name that wrote even IDENTITY would be noticed.
constexpr kest_compression_algorithm kUnset = static_cast<kest_compression_algorithm>(-1);

// The length is separate from the text, so a row can stop short of the NUL or run past it. Rows
// with ok 0 carry kUnset, because a refused name must leave the out-parameter as it was.
struct ParseCase {
  const char *text;
  size_t length;
  int ok;
  kest_compression_algorithm algorithm;
};

// The three names start with different letters, so even a one-letter prefix picks a single
// algorithm. Matching is case-sensitive, as the "Gzip" row shows.
TEST(CompressionAlgorithmTest, ParseMatchesPrefixesAndWholeNamesOnly) {
  const ParseCase cases[] = {
      {"identity", 8, 1, KEST_COMPRESS_IDENTITY},
      {"deflate", 7, 1, KEST_COMPRESS_DEFLATE},
      {"gzip", 4, 1, KEST_COMPRESS_GZIP},
      // The length counts, not the NUL: a prefix of a name is that name.
      {"gzip", 2, 1, KEST_COMPRESS_GZIP},
      {"d", 1, 1, KEST_COMPRESS_DEFLATE},
      {"identityx", 8, 1, KEST_COMPRESS_IDENTITY},
      // The terminating NUL may be part of the length, and ends the name.
      {"gzip", 5, 1, KEST_COMPRESS_GZIP},
      {"gzip\0xyz", 8, 1, KEST_COMPRESS_GZIP},
      // A name followed by more text, or another text, matches nothing.
      {"identityx", 9, 0, kUnset},
      {"gzipp", 5, 0, kUnset},
      {"deflates", 8, 0, kUnset},
      {"Gzip", 4, 0, kUnset},
      {"br", 2, 0, kUnset},
  };
  for (const ParseCase &c : cases) {
    // Built from text and length, so the trace shows just the bytes the parser was given,
    // including those after an embedded NUL.
    SCOPED_TRACE(std::string(c.text, c.length));
    // Preset afresh for each row, so a match from an earlier row cannot pass for the result of
    // this one.
    kest_compression_algorithm algorithm = kUnset;
    EXPECT_EQ(kest_compression_algorithm_parse(c.text, c.length, &algorithm), c.ok);
    EXPECT_EQ(algorithm, c.algorithm);
  }
}

// An empty text would count as a prefix of every name, so length 0 has to be refused explicitly.
// The null pointer shows that the text is not touched in that case.
TEST(CompressionAlgorithmTest, ParseOfZeroLengthReadsNothing) {
  kest_compression_algorithm algorithm = kUnset;
  EXPECT_EQ(kest_compression_algorithm_parse(nullptr, 0, &algorithm), 0);
  EXPECT_EQ(kest_compression_algorithm_parse("deflate", 0, &algorithm), 0);
  EXPECT_EQ(algorithm, kUnset);
}

TEST(CompressionAlgorithmTest, ParseReadsNoFurtherThanTheLength) {
  // The name sits at the very end of its allocation, unterminated, so that reading a
  // byte past it is caught by the address sanitizer.
  for (const char *name : {"identity", "deflate", "gzip"}) {
    // strlen leaves out the NUL, so the vector holds just the letters, for example 4 bytes for
    // "gzip".
    const size_t n = std::strlen(name);
    std::vector<char> exact(name, name + n);
    kest_compression_algorithm algorithm = kUnset;
    EXPECT_EQ(kest_compression_algorithm_parse(exact.data(), n, &algorithm), 1) << name;
  }
}

TEST(CompressionAlgorithmTest, NameOfEveryAlgorithm) {
  const std::pair<kest_compression_algorithm, const char *> names[] = {
      {KEST_COMPRESS_IDENTITY, "identity"},
      {KEST_COMPRESS_DEFLATE, "deflate"},
      {KEST_COMPRESS_GZIP, "gzip"},
  };
  for (const auto &[algorithm, text] : names) {
    char *name = nullptr;
    // Asserted rather than expected, because name stays null on failure and strlen below would
    // then read through it.
    ASSERT_EQ(kest_compression_algorithm_name(algorithm, &name), 1);
    EXPECT_STREQ(name, text);
    // The name parses back to its algorithm.
    kest_compression_algorithm parsed = kUnset;
    EXPECT_EQ(kest_compression_algorithm_parse(name, std::strlen(name), &parsed), 1);
    EXPECT_EQ(parsed, algorithm);
  }
  // The count is one past the last algorithm, so it has no name. Both sides of the comparison
  // below are char pointers, so it compares addresses and shows that the out-parameter was not
  // written.
  char sentinel[] = "untouched";
  char *name = sentinel;
  EXPECT_EQ(kest_compression_algorithm_name(KEST_COMPRESS_ALGORITHMS_COUNT, &name), 0);
  EXPECT_EQ(name, sentinel);
}

TEST(CompressionAlgorithmTest, AlgorithmForLevel) {
  EXPECT_EQ(kest_compression_algorithm_for_level(KEST_COMPRESS_LEVEL_NONE), KEST_COMPRESS_IDENTITY);
  for (kest_compression_level level :
       {KEST_COMPRESS_LEVEL_LOW, KEST_COMPRESS_LEVEL_MED, KEST_COMPRESS_LEVEL_HIGH}) {
    // LOW, MED and HIGH share one algorithm, so a level does not translate into a different
    // strength here.
    EXPECT_EQ(kest_compression_algorithm_for_level(level), KEST_COMPRESS_DEFLATE) << level;
  }
}

TEST(CompressionAlgorithmTest, UnknownLevelIsLoggedAndGivesNoAlgorithm) {
  // Compared unsigned, so a negative level is as unknown as one above HIGH.
  for (int level : {4, -1}) {
    // A new capture for each level, so the count of one line covers this call alone.
    ScopedLogCapture capture;
    EXPECT_EQ(kest_compression_algorithm_for_level(static_cast<kest_compression_level>(level)),
              KEST_COMPRESS_ALGORITHMS_COUNT);
    const std::vector<kest_test::CapturedLog> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, ZUP_LOG_SEVERITY_ERROR);
    // The level is printed signed although it is compared unsigned: -1 gives "Unknown compression
    // level -1."
    EXPECT_EQ(lines[0].message, "Unknown compression level " + std::to_string(level) + ".");
  }
}

TEST(CompressionOptionsTest, InitEnableDisable) {
  kest_compression_options opts;
  // Filled with ones, so init has to set both fields itself and cannot pass on memory that
  // happened to be zero.
  std::memset(&opts, 0xff, sizeof(opts));
  kest_compression_options_init(&opts);
  // Bit i stands for algorithm i: identity 1, deflate 2 and gzip 4 add up to 7. Disabling deflate
  // below takes away 2 and leaves 5.
  EXPECT_EQ(opts.enabled_algorithms_bitset, 7u);
  EXPECT_EQ(opts.default_compression_algorithm, KEST_COMPRESS_IDENTITY);

  kest_compression_options_disable_algorithm(&opts, KEST_COMPRESS_DEFLATE);
  EXPECT_EQ(opts.enabled_algorithms_bitset, 5u);
  EXPECT_EQ(kest_compression_options_is_algorithm_enabled(&opts, KEST_COMPRESS_IDENTITY), 1);
  EXPECT_EQ(kest_compression_options_is_algorithm_enabled(&opts, KEST_COMPRESS_DEFLATE), 0);
  EXPECT_EQ(kest_compression_options_is_algorithm_enabled(&opts, KEST_COMPRESS_GZIP), 1);
  // Disabling twice, or enabling what is enabled, changes nothing.
  kest_compression_options_disable_algorithm(&opts, KEST_COMPRESS_DEFLATE);
  kest_compression_options_enable_algorithm(&opts, KEST_COMPRESS_GZIP);
  EXPECT_EQ(opts.enabled_algorithms_bitset, 5u);
  kest_compression_options_enable_algorithm(&opts, KEST_COMPRESS_DEFLATE);
  EXPECT_EQ(opts.enabled_algorithms_bitset, 7u);
  kest_compression_options_disable_algorithm(&opts, KEST_COMPRESS_IDENTITY);
  kest_compression_options_disable_algorithm(&opts, KEST_COMPRESS_GZIP);
  // Identity can be disabled like the others, which leaves only deflate's bit, value 2. The
  // default algorithm is a separate field and stays identity even though its bit is now clear.
  EXPECT_EQ(opts.enabled_algorithms_bitset, 2u);
  EXPECT_EQ(opts.default_compression_algorithm, KEST_COMPRESS_IDENTITY);
}

TEST(CompressionOptionsTest, ValuesWithoutABitChangeNothing) {
  kest_compression_options opts;
  kest_compression_options_init(&opts);
  // 32 is the first value with no bit in a 32-bit set, and shifting by it would be undefined in C.
  // -1 checks that negative values are turned away too.
  for (int value : {32, 100, -1}) {
    auto algorithm = static_cast<kest_compression_algorithm>(value);
    kest_compression_options_enable_algorithm(&opts, algorithm);
    kest_compression_options_disable_algorithm(&opts, algorithm);
    EXPECT_EQ(kest_compression_options_is_algorithm_enabled(&opts, algorithm), 0) << value;
  }
  EXPECT_EQ(opts.enabled_algorithms_bitset, 7u);
  // The bitset is wider than the known algorithms; every bit of it is usable.
  kest_compression_options_enable_algorithm(&opts, static_cast<kest_compression_algorithm>(31));
  // Bit 31 is 0x80000000, added to the 7 already set.
  EXPECT_EQ(opts.enabled_algorithms_bitset, 0x80000007u);
}

// The static strings and elements may be used only between these two calls, so each test gets its
// own pair.
class CompressionMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_mdctx_global_init(); }
  void TearDown() override { kest_mdctx_global_shutdown(); }
};

TEST_F(CompressionMetadataTest, StaticStringsAndElementsOfEachAlgorithm) {
  const struct {
    kest_compression_algorithm algorithm;
    kest_mdstr *name;
    kest_mdelem *encoding;
  } rows[] = {
      {KEST_COMPRESS_IDENTITY, KEST_MDSTR_IDENTITY, KEST_MDELEM_KEST_ENCODING_IDENTITY},
      {KEST_COMPRESS_DEFLATE, KEST_MDSTR_DEFLATE, KEST_MDELEM_KEST_ENCODING_DEFLATE},
      {KEST_COMPRESS_GZIP, KEST_MDSTR_GZIP, KEST_MDELEM_KEST_ENCODING_GZIP},
  };
  for (const auto &row : rows) {
    // These compare pointers: the lookup must return the shared static object, not an equal copy.
    EXPECT_EQ(kest_compression_algorithm_mdstr(row.algorithm), row.name);
    EXPECT_EQ(kest_compression_encoding_mdelem(row.algorithm), row.encoding);
    EXPECT_EQ(row.encoding->key, KEST_MDSTR_KEST_ENCODING);
    EXPECT_EQ(row.encoding->value, row.name);
    EXPECT_EQ(kest_compression_algorithm_from_mdstr(row.name), row.algorithm);
    // Interning the text finds the static string.
    kest_mdstr *interned = kest_mdstr_from_string(kest_mdstr_as_c_string(row.name));
    EXPECT_EQ(kest_compression_algorithm_from_mdstr(interned), row.algorithm);
    // kest_mdstr_from_string hands out a reference that the caller gives back, also when it found
    // a static string.
    kest_mdstr_unref(interned);
  }
  EXPECT_EQ(kest_compression_algorithm_mdstr(KEST_COMPRESS_ALGORITHMS_COUNT), nullptr);
  EXPECT_EQ(kest_compression_encoding_mdelem(KEST_COMPRESS_ALGORITHMS_COUNT), nullptr);
}

// Unlike the parser, this lookup takes whole names only: a trailing space or an empty string is no
// match. The count serves as the "no algorithm" answer.
TEST_F(CompressionMetadataTest, OtherStringsAreInvalid) {
  for (const char *text : {"br", "GZIP", "gzip ", ""}) {
    kest_mdstr *s = kest_mdstr_from_string(text);
    EXPECT_EQ(kest_compression_algorithm_from_mdstr(s), KEST_COMPRESS_ALGORITHMS_COUNT) << text;
    kest_mdstr_unref(s);
  }
  // A static string that names no algorithm is refused as well, so being static is not enough.
  EXPECT_EQ(kest_compression_algorithm_from_mdstr(KEST_MDSTR_KEST_ENCODING),
            KEST_COMPRESS_ALGORITHMS_COUNT);
}

// Turns on the global trace flag for one scope. The destructor clears it even when an ASSERT
// leaves the test early, so later tests do not log extra lines.
class ApiTraceOn {
 public:
  ApiTraceOn() { kest_api_trace = 1; }
  ~ApiTraceOn() { kest_api_trace = 0; }
};

TEST(CompressionAlgorithmTest, ApiTraceLines) {
  ApiTraceOn trace;
  ScopedLogCapture capture;
  // Left unset because only the addresses of these two variables appear in the trace.
  kest_compression_algorithm algorithm;
  char *name;
  // Length 4 of a longer text: the trace must print "gzip" and stop there, since the name need not
  // be terminated.
  kest_compression_algorithm_parse("gzipxyz", 4, &algorithm);
  kest_compression_algorithm_parse(nullptr, 0, &algorithm);
  kest_compression_algorithm_name(KEST_COMPRESS_DEFLATE, &name);
  kest_compression_algorithm_for_level(KEST_COMPRESS_LEVEL_HIGH);
  char a[32], n[32];
  // The addresses differ from run to run, so the expected lines are built with the same %p
  // conversion.
  std::snprintf(a, sizeof a, "%p", static_cast<void *>(&algorithm));
  std::snprintf(n, sizeof n, "%p", static_cast<void *>(&name));
  const std::vector<kest_test::CapturedLog> lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto &line : lines) EXPECT_EQ(line.severity, ZUP_LOG_SEVERITY_INFO);
  EXPECT_EQ(lines[0].message, std::string("kest_compression_algorithm_parse(name=gzip, "
                                          "name_length=4, algorithm=") +
                                  a + ")");
  EXPECT_EQ(lines[1].message, std::string("kest_compression_algorithm_parse(name=, "
                                          "name_length=0, algorithm=") +
                                  a + ")");
  EXPECT_EQ(lines[2].message,
            std::string("kest_compression_algorithm_name(algorithm=1, name=") + n + ")");
  EXPECT_EQ(lines[3].message, "kest_compression_algorithm_for_level(level=3)");
}

}  // namespace
