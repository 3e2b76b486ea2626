#ifndef KEST_CORE_SUPPORT_STRING_H
#define KEST_CORE_SUPPORT_STRING_H

#include <cstddef>
#include <cstdint>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/string_util.h>

/* Internal text helpers. Every returned text comes from zup_malloc; the caller frees it
   with zup_free. */

/* Flags of zup_dump. */
constexpr uint32_t ZUP_DUMP_HEX = 0x00000001;
constexpr uint32_t ZUP_DUMP_ASCII = 0x00000002;

/* HEX: "41 0a"; ASCII: "A."; both: "41 0a 'A.'" (the ASCII part is quoted only after
   some hex output). */
char *zup_dump(const char *buf, size_t len, uint32_t flags);
char *zup_dump_slice(zup_slice slice, uint32_t flags);

/* 1 and *result set when buf holds 1 or more decimal digits and nothing else, with a
   value that fits 32 bits; else 0 and *result untouched. */
int zup_parse_bytes_to_uint32(const char *buf, size_t len, uint32_t *result);

void zup_reverse_bytes(char *str, int len);

/* Buffer sizes for every value of the type: a sign, the digits and the NUL fit in three
   characters per byte. */
#define ZUP_LTOA_MIN_BUFSIZE (3 * sizeof(long))
#define ZUP_INT64TOA_MIN_BUFSIZE (3 * sizeof(int64_t))

/* Decimal text with a leading '-' for negatives, NUL-terminated; returns its length
   without the NUL. The most negative value converts too. */
int zup_ltoa(long value, char *output);
int int64_ttoa(int64_t value, char *output);

/* The strings joined with sep between neighbours ("" for none); *total_length, when
   given, receives the length without the NUL. */
char *zup_strjoin(const char **strs, size_t nstrs, size_t *total_length);
char *zup_strjoin_sep(const char **strs, size_t nstrs, const char *sep, size_t *total_length);

/* Appends to dst each piece of str between occurrences of sep (non-empty), and the rest
   after the last one even when empty; each piece is zup_slice_sub of str. Without any
   sep, str itself is appended with a new reference. */
void zup_slice_split(zup_slice str, const char *sep, zup_slice_buffer *dst);

/* A growable vector that owns its strings. */
typedef struct zup_strvec {
  char **strs;
  size_t count;
  size_t capacity;
} zup_strvec;

void zup_strvec_init(zup_strvec *strs);
/* Frees every string, then the array. */
void zup_strvec_destroy(zup_strvec *strs);
/* Takes ownership of add. */
void zup_strvec_add(zup_strvec *strs, char *add);
/* All strings concatenated into a new text. */
char *zup_strvec_flatten(zup_strvec *strs, size_t *total_length);

#endif
