/*
 * Checks metadata keys and values byte by byte against fixed ranges and stops at the first byte
 * outside them.
 */
#include "src/core/security/credentials_metadata_check.h"

#include <kest/kest.h>

int kest_credentials_md_value_is_legal(const char *value, size_t length) {
  for (size_t i = 0; i < length; i++) {
    // The unsigned cast makes bytes from 0x80 up compare as large values, so they fail the upper
    // bound whatever the sign of char.
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e) return 0;
  }
  return 1;
}

int kest_credentials_md_is_legal(const char *key, size_t key_length, const char *value,
                                 size_t value_length) {
  if (key_length == 0) return 0;
  for (size_t i = 0; i < key_length; i++) {
    const char c = key[i];
    if (!(c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return 0;
  }
  // Binary headers may carry arbitrary bytes, so the value check is skipped for them, but the key
  // has already been checked.
  if (kest_is_binary_header(key, key_length)) return 1;
  return kest_credentials_md_value_is_legal(value, value_length);
}
