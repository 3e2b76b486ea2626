/*
 * Decides whether a header's value may appear in a trace by comparing its name, ignoring ASCII
 * case, with a fixed list.
 */
#include "src/core/transport/header_redaction.h"

#include <string.h>

#include <string_view>

namespace {

constexpr std::string_view kSecretHeaders[] = {
    "authorization",
    "x-ulva-iam-authorization-token",
    "x-ulva-iam-authority-selector",
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is folded, so lower must already be lowercase; an uppercase letter in kSecretHeaders
// would never match.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool kest_header_key_is_secret(const void *key, size_t key_length) {
  std::string_view name(static_cast<const char *>(key), key_length);
  for (std::string_view secret : kSecretHeaders) {
    if (equals_ignoring_case(name, secret)) return true;
  }
  return false;
}

// key must be NUL-terminated. The result is the caller's own pointer or a string literal, so it
// must not be freed.
const char *kest_header_value_for_trace(const char *key, const char *value) {
  return kest_header_key_is_secret(key, strlen(key)) ? KEST_REDACTED_HEADER_VALUE : value;
}
