// Base64 against Python's base64 module, plus the decoder's refusals.
#include "src/core/security/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <kest/support/alloc.h>
#include <kest/support/slice.h>

#include "test/core/util/log_capture.h"
#include "test/core/util/subprocess_util.h"

namespace {

// The encoder hands back a heap string the caller must free with zup_free, so the text is copied
// into s first. Copying up to the terminating NUL loses nothing, because Base64 text contains no
// zero bytes.
std::string Encode(const std::string &in, bool url_safe, bool multiline) {
  char *out = kest_base64_encode(in.data(), in.size(), url_safe, multiline);
  std::string s(out);
  zup_free(out);
  return s;
}

// The decoded bytes; a refusal is an empty result plus one log line.
std::string Decode(const std::string &in, bool url_safe) {
  zup_slice s = kest_base64_decode_with_len(in.data(), in.size(), url_safe);
  // Copied by explicit length, so decoded zero bytes survive. The copy has to come before the
  // unref, which gives up this function's hold on the bytes.
  std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
  zup_slice_unref(s);
  return out;
}

std::string Hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable matters: a byte such as 0xaf must index digits with 10 and 15,
  // while a signed char could give a negative index.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python prints, per input line of hex, four encodings: standard, URL-safe, and both
// with CR LF after every 76 characters (and after the last full line).
constexpr char kPythonEncoder[] = R"(/usr/bin/python3 -c '
import base64, sys
def lines(s, n):
    out = "\r\n".join(s[i:i+76] for i in range(0, len(s), 76))
    return out + ("\r\n" if n and n % 57 == 0 else "")
for line in sys.stdin:
    d = bytes.fromhex(line.strip())
    std = base64.b64encode(d).decode()
    url = base64.urlsafe_b64encode(d).decode()
    for s in (std, url, lines(std, len(d)), lines(url, len(d))):
        print(repr(s))
')";

// Expects the surrounding quotes to be present, so s needs at least two characters. The printed
// text 'eA==\r\n' comes back as eA== followed by two real control characters.
std::string Unrepr(std::string s) {
  // repr of an ASCII str: quotes plus \r and \n escapes only.
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(Base64Test, MatchesPythonOnRandomInputs) {
  // The fixed seed yields the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261227);
  std::vector<std::string> inputs;
  std::string hex_lines;
  for (int i = 0; i < 200; i++) {
    // The first four inputs have lengths 0 to 3, which covers the empty input and each remainder
    // modulo 3. The rest have 0 to 300 bytes, enough for several full 57-byte lines.
    std::string d(i < 4 ? static_cast<size_t>(i) : rng() % 301, '\0');
    for (char &c : d) c = static_cast<char>(rng());
    inputs.push_back(d);
    // An empty input still sends a blank line, so Python prints its four results and the output
    // stays in step with inputs.
    hex_lines += Hex(d) + "\n";
  }
  kest_test::CommandResult r = kest_test::RunCommand(kPythonEncoder, hex_lines);
  ASSERT_EQ(r.exit_code, 0);
  std::istringstream lines(r.out);
  for (const std::string &d : inputs) {
    SCOPED_TRACE("input " + Hex(d));
    // The mode order must match the tuple in the Python script: bit 0 picks the URL-safe alphabet
    // and bit 1 the line breaks, so mode 2 is standard with breaks.
    for (int mode = 0; mode < 4; mode++) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line));
      const bool url_safe = mode & 1;
      const bool multiline = mode & 2;
      const std::string expected = Unrepr(line);
      EXPECT_EQ(Encode(d, url_safe, multiline), expected) << "mode " << mode;
      // For modes 2 and 3 the expected text may hold CR LF, so this also checks that the decoder
      // skips line breaks.
      EXPECT_EQ(Decode(expected, url_safe), d) << "mode " << mode;
    }
  }
}

TEST(Base64Test, DecodeTable) {
  struct Case {
    const char *in;
    bool url_safe;
    const char *out;    // nullptr: refused
    const char *error;  // the log line of a refusal
  };
  const Case cases[] = {
      {"YWJj", false, "abc", nullptr},
      {"YWJj", true, "abc", nullptr},
      {"YW", false, "a", nullptr},
      {"YWI", false, "ab", nullptr},
      {"YQ==", false, "a", nullptr},
      {"YWI=", false, "ab", nullptr},
      // Padded groups may appear inside the input.
      {"YQ==YWI=", false, "aab", nullptr},
      {"YW\r\nJj", false, "abc", nullptr},
      {"YW\xc3\xa9Jj", false, "abc", nullptr},
      {"__8", true, "\xff\xff", nullptr},
      {"//8", false, "\xff\xff", nullptr},
      {"", false, "", nullptr},
      {"Y", false, nullptr, "Invalid group. Must be at least 2 bytes."},
      {"YWJjY", false, nullptr, "Invalid group. Must be at least 2 bytes."},
      {"=WJj", false, nullptr, "Invalid padding detected."},
      {"Y=Jj", false, nullptr, "Invalid padding detected."},
      {"YW=j", false, nullptr, "Invalid padding detected."},
      // A final group cut short inside its padding.
      {"YW=", false, nullptr, "Invalid padding detected."},
      {"YWJjYW=", true, nullptr, "Invalid padding detected."},
      {"+w", true, nullptr, "Invalid character for url safe base64 +"},
      {"/w", true, nullptr, "Invalid character for url safe base64 /"},
      {"-w", false, nullptr, "Invalid character -"},
      {"_w", false, nullptr, "Invalid character _"},
      {"YW Jj", false, nullptr, "Invalid character  "},
      {"YW.Jj", false, nullptr, "Invalid character ."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh capture for each case keeps one refusal's log line out of the next case's counts.
    kest_test::ScopedLogCapture log;
    std::string got = Decode(c.in, c.url_safe);
    // The result alone cannot tell a refusal from input that decodes to no bytes, so the log is
    // checked in both branches.
    if (c.out != nullptr) {
      EXPECT_EQ(got, std::string(c.out));
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, ""), 0u);
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.error), 1u);
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, ""), 1u);
    }
  }
}

TEST(Base64Test, MultilineBreaksAfterEveryFullLine) {
  const std::string d57(57, 'x');
  const std::string e57 = Encode(d57, false, true);
  // 57 bytes make 19 groups of 3, thus 76 characters, plus CR LF gives 78.
  ASSERT_EQ(e57.size(), 78u);
  EXPECT_EQ(e57.substr(76), "\r\n");
  const std::string e58 = Encode(d57 + "x", false, true);
  EXPECT_EQ(e58.substr(0, 78), e57);
  // The 58th byte, 0x78, splits into 30 and 0, which encode as e and A, then padding. No break
  // follows because this line is not full.
  EXPECT_EQ(e58.substr(78), "eA==");
}

}  // namespace
