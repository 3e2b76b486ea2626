/*
 * Builds and reads short texts: dumps of raw bytes, decimal conversion both ways, formatted and
 * joined strings, and splitting a slice by a separator. Texts of a known size are measured first
 * and allocated once, while dumps grow as they are written. Ownership of a returned text passes to
 * the caller. The string vector owns what is added to it and hands its array to the join code to
 * produce one text.
 */
#include "src/core/support/string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// A growing output text for zup_dump.
struct dump_out {
  // There is no destructor: data is handed out by zup_dump, which passes its ownership to the
  // caller.
  size_t capacity = 0;
  size_t length = 0;
  char *data = nullptr;

  void append(char c) {
    if (length == capacity) {
      // Capacities run 8, 16, 32 and so on, which keeps the number of reallocations small for long
      // dumps.
      capacity = capacity * 2 > 8 ? capacity * 2 : 8;
      data = static_cast<char *>(zup_realloc(data, capacity));
    }
    data[length++] = c;
  }
};

void hexdump(dump_out *out, const char *buf, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    // Where char is signed, a byte such as 0xff would be negative and its shifted value would
    // index before kHex, hence the unsigned copy.
    const uint8_t byte = static_cast<uint8_t>(buf[i]);
    if (i != 0) out->append(' ');
    out->append(kHex[byte >> 4]);
    out->append(kHex[byte & 0xf]);
  }
}

void asciidump(dump_out *out, const char *buf, size_t len) {
  // Decided by what has been written so far, so zup_dump must run the hex part first. An empty
  // input leaves no hex text and therefore gets no quotes either.
  const bool quoted = out->length != 0;
  if (quoted) {
    out->append(' ');
    out->append('\'');
  }
  for (size_t i = 0; i < len; i++) {
    // isprint is defined for unsigned char values and EOF, so a negative char must not be passed
    // to it.
    const unsigned char byte = static_cast<unsigned char>(buf[i]);
    out->append(isprint(byte) ? static_cast<char>(byte) : '.');
  }
  if (quoted) out->append('\'');
}

// Digits of value, last first, from the remainders' magnitudes so that the most
// negative value needs no negation.
template <typename Int>
int integer_to_text(Int value, char *output) {
  // The loop below would write no digit at all for zero.
  if (value == 0) {
    output[0] = '0';
    output[1] = 0;
    return 1;
  }
  const bool negative = value < 0;
  int i = 0;
  while (value != 0) {
    // Division truncates toward zero, so the remainder of a negative value is zero or negative.
    // For -120 the loop writes 0, 2, 1 and the sign follows, giving "021-", which is reversed to
    // "-120".
    Int digit = value % 10;
    output[i++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
    value /= 10;
  }
  if (negative) output[i++] = '-';
  output[i] = 0;
  zup_reverse_bytes(output, i);
  return i;
}

}  // namespace

extern "C" {

char *zup_strdup(const char *src) {
  if (src == nullptr) return nullptr;
  size_t len = strlen(src) + 1;
  char *dst = static_cast<char *>(zup_malloc(len));
  memcpy(dst, src, len);
  return dst;
}

int zup_asprintf(char **strp, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // This pass only measures: with size 0 nothing is written and the result is the length without
  // the NUL.
  int count = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (count < 0) {
    *strp = nullptr;
    return -1;
  }
  size_t size = static_cast<size_t>(count) + 1;
  *strp = static_cast<char *>(zup_malloc(size));
  // The first vsnprintf used up the argument list, so it has to be started again for the pass that
  // writes.
  va_start(args, format);
  int written = vsnprintf(*strp, size, format, args);
  va_end(args);
  if (written != count) {
    zup_free(*strp);
    *strp = nullptr;
    return -1;
  }
  return count;
}

}  // extern "C"

char *zup_dump(const char *buf, size_t len, uint32_t flags) {
  dump_out out;
  if (flags & ZUP_DUMP_HEX) hexdump(&out, buf, len);
  if (flags & ZUP_DUMP_ASCII) asciidump(&out, buf, len);
  // Added after both parts, so the text is terminated even when flags is 0 and nothing else was
  // written.
  out.append(0);
  return out.data;
}

char *zup_dump_slice(zup_slice slice, uint32_t flags) {
  // An inline slice keeps its bytes in this by-value parameter, which lives until zup_dump has
  // returned.
  return zup_dump(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(slice)),
                  ZUP_SLICE_LENGTH(slice), flags);
}

int zup_parse_bytes_to_uint32(const char *buf, size_t len, uint32_t *result) {
  if (len == 0) return 0;
  // Accumulated in 64 bits and checked at every digit, so no value above 32 bits can
  // wrap back into range.
  uint64_t value = 0;
  for (size_t i = 0; i < len; i++) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(buf[i] - '0');
    // 4294967295 passes, while 4294967296 is refused at its last digit. Leading zeros do no harm,
    // so "007" gives 7.
    if (value > UINT32_MAX) return 0;
  }
  *result = static_cast<uint32_t>(value);
  return 1;
}

void zup_reverse_bytes(char *str, int len) {
  for (char *p1 = str, *p2 = str + len - 1; p2 > p1; ++p1, --p2) {
    char temp = *p1;
    *p1 = *p2;
    *p2 = temp;
  }
}

// No buffer size is passed, so output must have room for the longest value, its sign and the NUL.
int zup_ltoa(long value, char *output) { return integer_to_text(value, output); }

int int64_ttoa(int64_t value, char *output) { return integer_to_text(value, output); }

char *zup_strjoin(const char **strs, size_t nstrs, size_t *total_length) {
  return zup_strjoin_sep(strs, nstrs, "", total_length);
}

char *zup_strjoin_sep(const char **strs, size_t nstrs, const char *sep, size_t *total_length) {
  const size_t sep_len = strlen(sep);
  size_t out_length = 0;
  for (size_t i = 0; i < nstrs; i++) out_length += strlen(strs[i]);
  // The guard keeps nstrs - 1 from wrapping when there are no strings; the result is then an empty
  // text. "a" and "bc" joined with ", " need 1 + 2 + 2 = 5 characters plus the NUL.
  if (nstrs > 0) out_length += sep_len * (nstrs - 1);
  char *out = static_cast<char *>(zup_malloc(out_length + 1));
  size_t at = 0;
  for (size_t i = 0; i < nstrs; i++) {
    if (i != 0) {
      memcpy(out + at, sep, sep_len);
      at += sep_len;
    }
    const size_t len = strlen(strs[i]);
    memcpy(out + at, strs[i], len);
    at += len;
  }
  out[at] = 0;
  if (total_length != nullptr) *total_length = out_length;
  return out;
}

void zup_slice_split(zup_slice str, const char *sep, zup_slice_buffer *dst) {
  const size_t sep_len = strlen(sep);
  ZUP_ASSERT(sep_len > 0);
  const uint8_t *bytes = ZUP_SLICE_START_PTR(str);
  const size_t length = ZUP_SLICE_LENGTH(str);
  size_t begin = 0;
  bool found = false;
  // The first test keeps length - sep_len from wrapping when the separator is longer than the
  // text.
  for (size_t i = 0; sep_len <= length && i <= length - sep_len;) {
    if (memcmp(bytes + i, sep, sep_len) == 0) {
      // Each piece needs its own slot: zup_slice_buffer_add could merge short inline pieces and
      // lose the boundary. Splitting "a,,b" at "," gives "a", an empty piece and "b".
      zup_slice_buffer_add_indexed(dst, zup_slice_sub(str, begin, i));
      found = true;
      i += sep_len;
      begin = i;
    } else {
      i++;
    }
  }
  if (found) {
    zup_slice_buffer_add_indexed(dst, zup_slice_sub(str, begin, length));
  } else {
    zup_slice_buffer_add_indexed(dst, zup_slice_ref(str));
  }
}

void zup_strvec_init(zup_strvec *strs) {
  strs->strs = nullptr;
  strs->count = 0;
  strs->capacity = 0;
}

void zup_strvec_destroy(zup_strvec *strs) {
  for (size_t i = 0; i < strs->count; i++) zup_free(strs->strs[i]);
  zup_free(strs->strs);
}

void zup_strvec_add(zup_strvec *strs, char *add) {
  if (strs->count == strs->capacity) {
    // Grows by at least 8 and doubles from 8 on: 0, 8, 16, 32.
    strs->capacity = strs->count + 8 > strs->count * 2 ? strs->count + 8 : strs->count * 2;
    strs->strs = static_cast<char **>(zup_realloc(strs->strs, sizeof(char *) * strs->capacity));
  }
  strs->strs[strs->count++] = add;
}

// The vector is left unchanged and still owns its strings, so it has to be destroyed separately.
char *zup_strvec_flatten(zup_strvec *strs, size_t *total_length) {
  return zup_strjoin_sep(const_cast<const char **>(strs->strs), strs->count, "", total_length);
}
