/*
 * Builds log text byte by byte; the form without a length measures a NUL-terminated text and
 * defers to the other.
 */
#include "src/core/security/printable_text.h"

#include <string.h>

std::string kest_printable_text(const char *text, size_t length, size_t max_bytes) {
  if (text == nullptr) return "NULL";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = length < max_bytes ? length : max_bytes;
  for (size_t i = 0; i < n; i++) {
    // Unsigned, so that byte 0x9f gives kHex indexes 9 and 15; a negative char would index outside
    // the table.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (n < length) out += "...";
  return out;
}

std::string kest_printable_text(const char *text, size_t max_bytes) {
  return kest_printable_text(text, text != nullptr ? strlen(text) : 0, max_bytes);
}
