/*
 * Converts between bytes and base64 text. The encoder sizes its buffer up front and writes groups
 * of four characters straight into it. The decoder filters the text character by character,
 * collects codes in groups of four and passes each full group, and a shorter last one, to a shared
 * routine that checks the padding. One table serves both alphabets, because URL-safe characters
 * are first mapped to their standard counterparts.
 */
#include "src/core/security/base64.h"

#include <stdint.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Codes above 63 in the decoding table.
constexpr uint8_t kPad = 64;
constexpr uint8_t kInvalid = 0xff;

// Characters of one full line in multiline output.
constexpr size_t kGroupsPerLine = 19;

// Built at compile time from the standard alphabet, so the two cannot drift apart. It covers 7-bit
// characters only; a larger index would read past its end.
struct DecodeTable {
  uint8_t code[128];
  constexpr DecodeTable() : code() {
    for (auto &c : code) c = kInvalid;
    for (uint8_t i = 0; i < 64; i++) code[static_cast<uint8_t>(kStandardAlphabet[i])] = i;
    code[static_cast<uint8_t>('=')] = kPad;
  }
};
constexpr DecodeTable kDecode;

// Writes the bytes of one group of 2 to 4 codes; false (with the log line) when the
// padding is misplaced. A padding code may only close a group.
bool decode_group(const uint8_t *codes, size_t count, uint8_t *out, size_t *written) {
  // One code carries six bits, too few for a byte. Leaving here also makes codes[1] readable
  // below.
  if (count == 1) {
    zup_log(ZUP_ERROR, "Invalid group. Must be at least 2 bytes.");
    return false;
  }
  if (codes[0] == kPad || codes[1] == kPad) {
    zup_log(ZUP_ERROR, "Invalid padding detected.");
    return false;
  }
  // Without padding, 2, 3 or 4 codes carry 1, 2 or 3 bytes. Each padding code in a full group
  // takes one byte off.
  size_t bytes = count - 1;
  if (count == 4 && codes[2] == kPad) {
    if (codes[3] != kPad) {
      zup_log(ZUP_ERROR, "Invalid padding detected.");
      return false;
    }
    bytes = 1;
  } else if (count == 4 && codes[3] == kPad) {
    bytes = 2;
  } else if (count == 3 && codes[2] == kPad) {
    // A final group cut short inside its padding.
    zup_log(ZUP_ERROR, "Invalid padding detected.");
    return false;
  }
  // Packs the codes into 24 bits. "TQ==" has the codes 19 and 16, which make 0x4D0000, and the top
  // byte 0x4D is "M". Padding counts as zero here, as its code 64 would spill into the
  // neighbouring bits.
  const uint32_t value =
      (static_cast<uint32_t>(codes[0]) << 18) | (static_cast<uint32_t>(codes[1]) << 12) |
      (count > 2 && codes[2] != kPad ? static_cast<uint32_t>(codes[2]) << 6 : 0) |
      (count > 3 && codes[3] != kPad ? static_cast<uint32_t>(codes[3]) : 0);
  out[(*written)++] = static_cast<uint8_t>(value >> 16);
  if (bytes > 1) out[(*written)++] = static_cast<uint8_t>(value >> 8);
  if (bytes > 2) out[(*written)++] = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

char *kest_base64_encode(const void *vdata, size_t data_size, int url_safe, int multiline) {
  const uint8_t *data = static_cast<const uint8_t *>(vdata);
  const char *alphabet = url_safe ? kUrlSafeAlphabet : kStandardAlphabet;
  // An upper bound that may exceed the need by one group. 57 bytes, the 19 groups of a full line,
  // reserve 80 + 2 + 1 = 83 and use 76 + 2 + 1 = 79; a single byte reserves and uses 5.
  const size_t projected = 4 * ((data_size + 3) / 3) + (multiline ? 2 * (data_size / 57) : 0) + 1;
  char *result = static_cast<char *>(zup_malloc(projected));
  char *current = result;
  size_t groups_in_line = 0;
  while (data_size >= 3) {
    *current++ = alphabet[data[0] >> 2];
    *current++ = alphabet[((data[0] & 0x03) << 4) | (data[1] >> 4)];
    *current++ = alphabet[((data[1] & 0x0f) << 2) | (data[2] >> 6)];
    *current++ = alphabet[data[2] & 0x3f];
    data += 3;
    data_size -= 3;
    // Only full groups are counted, and a last line shorter than 19 groups gets no line ending.
    if (multiline && ++groups_in_line == kGroupsPerLine) {
      *current++ = '\r';
      *current++ = '\n';
      groups_in_line = 0;
    }
  }
  if (data_size == 2) {
    *current++ = alphabet[data[0] >> 2];
    *current++ = alphabet[((data[0] & 0x03) << 4) | (data[1] >> 4)];
    *current++ = alphabet[(data[1] & 0x0f) << 2];
    *current++ = '=';
  } else if (data_size == 1) {
    *current++ = alphabet[data[0] >> 2];
    *current++ = alphabet[(data[0] & 0x03) << 4];
    *current++ = '=';
    *current++ = '=';
  }
  ZUP_ASSERT(current >= result);
  // Strictly less, because the terminator still needs a byte.
  ZUP_ASSERT((uintptr_t)(current - result) < projected);
  *current = 0;
  return result;
}

zup_slice kest_base64_decode_with_len(const char *b64, size_t b64_len, int url_safe) {
  // Four characters give at most three bytes, so the input length is always enough room.
  zup_slice result = zup_slice_malloc(b64_len);
  uint8_t *out = ZUP_SLICE_START_PTR(result);
  size_t written = 0;
  uint8_t codes[4];
  size_t count = 0;
  for (size_t i = 0; i < b64_len; i++) {
    unsigned char c = static_cast<unsigned char>(b64[i]);
    // Has to come before the lookup, since the table ends at 127.
    if (c & 0x80) continue;
    if (url_safe) {
      // The standard characters are refused before the mapping below, which would make them
      // indistinguishable from "-" and "_".
      if (c == '+' || c == '/') {
        zup_log(ZUP_ERROR, "Invalid character for url safe base64 %c", c);
        zup_slice_unref(result);
        return zup_empty_slice();
      }
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
    } else if (c == '-' || c == '_') {
      c = 0;  // invalid in the standard alphabet
    }
    const uint8_t code = c == 0 ? kInvalid : kDecode.code[c];
    if (code == kInvalid) {
      // Line breaks have no code in the table and are skipped here, even in the middle of a group.
      if (c == '\r' || c == '\n') continue;
      // Prints the input character, as c may have been mapped or set to 0 by now.
      zup_log(ZUP_ERROR, "Invalid character %c", b64[i]);
      zup_slice_unref(result);
      return zup_empty_slice();
    }
    codes[count++] = code;
    if (count == 4) {
      if (!decode_group(codes, count, out, &written)) {
        zup_slice_unref(result);
        return zup_empty_slice();
      }
      count = 0;
    }
  }
  if (count > 0 && !decode_group(codes, count, out, &written)) {
    zup_slice_unref(result);
    return zup_empty_slice();
  }
  if (written == 0) {
    // Callers test for the empty slice and drop it without an unref.
    zup_slice_unref(result);
    return zup_empty_slice();
  }
  // The slice was allocated at the input's length and is cut down to the bytes really written.
  ZUP_SLICE_SET_LENGTH(result, written);
  return result;
}

zup_slice kest_base64_decode(const char *b64, int url_safe) {
  return kest_base64_decode_with_len(b64, strlen(b64), url_safe);
}
