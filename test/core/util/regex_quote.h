#ifndef KEST_TEST_CORE_UTIL_REGEX_QUOTE_H
#define KEST_TEST_CORE_UTIL_REGEX_QUOTE_H

#include <string>

namespace kest_test {

// A regular expression matching text literally, for death-test messages such as
// "assertion failed: ZUP_SLICE_LENGTH(slice) == n".
inline std::string RegexQuote(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

inline std::string AssertionRegex(const std::string &expression) {
  return RegexQuote("assertion failed: " + expression);
}

}  // namespace kest_test

#endif
