#ifndef KEST_CORE_JSON_JSON_READER_H
#define KEST_CORE_JSON_JSON_READER_H

#include <stdint.h>

#include "src/core/json/json.h"

/* A push tokenizer: it pulls bytes through `read_char` and reports strings, numbers,
   literals and containers back through the same table. It keeps its whole state in the
   record, so input may arrive split at any byte. */

typedef enum kest_json_reader_status {
  KEST_JSON_DONE,
  /* read_char has no input yet; run again later. */
  KEST_JSON_EAGAIN,
  /* read_char reported an error. */
  KEST_JSON_READ_ERROR,
  KEST_JSON_PARSE_ERROR
} kest_json_reader_status;

typedef enum kest_json_reader_state {
  KEST_JSON_READER_KEY_OPEN,
  KEST_JSON_READER_KEY_TEXT,
  KEST_JSON_READER_KEY_COLON,
  KEST_JSON_READER_VALUE_OPEN,
  KEST_JSON_READER_STRING_TEXT,
  KEST_JSON_READER_ESCAPE,
  KEST_JSON_READER_HEX_1,
  KEST_JSON_READER_HEX_2,
  KEST_JSON_READER_HEX_3,
  KEST_JSON_READER_HEX_4,
  KEST_JSON_READER_NUMBER_INT,
  KEST_JSON_READER_NUMBER_FRACTION,
  KEST_JSON_READER_NUMBER_ZERO,
  KEST_JSON_READER_NUMBER_POINT,
  KEST_JSON_READER_NUMBER_EXP_START,
  KEST_JSON_READER_NUMBER_EXP_DIGITS,
  KEST_JSON_READER_TRUE_R,
  KEST_JSON_READER_TRUE_U,
  KEST_JSON_READER_TRUE_E,
  KEST_JSON_READER_FALSE_A,
  KEST_JSON_READER_FALSE_L,
  KEST_JSON_READER_FALSE_S,
  KEST_JSON_READER_FALSE_E,
  KEST_JSON_READER_NULL_U,
  KEST_JSON_READER_NULL_L1,
  KEST_JSON_READER_NULL_L2,
  KEST_JSON_READER_AFTER_VALUE,
  KEST_JSON_READER_FINISHED
} kest_json_reader_state;

/* Values of read_char besides a byte (0 to 0xff). */
constexpr uint32_t KEST_JSON_READ_CHAR_EOF = 0x7ffffff0;
constexpr uint32_t KEST_JSON_READ_CHAR_EAGAIN = 0x7ffffff1;
constexpr uint32_t KEST_JSON_READ_CHAR_ERROR = 0x7ffffff2;

/* Open containers beyond this are a parse error. The documents read here (key files,
   token replies, key sets, JWT parts) nest a few levels; the bound keeps `depth` far
   from overflow and every consumer that walks a tree by recursion within its stack. */
constexpr int KEST_JSON_MAX_DEPTH = 512;

typedef struct kest_json_reader_vtable {
  /* Finish the scratch string and start a new, empty one. */
  void (*string_clear)(void *userdata);
  /* Append one byte (c <= 0xff). */
  void (*string_add_char)(void *userdata, uint32_t c);
  /* Append the UTF-8 form of a code point. */
  void (*string_add_utf32)(void *userdata, uint32_t c);
  /* The next byte, or one of the KEST_JSON_READ_CHAR_ values. */
  uint32_t (*read_char)(void *userdata);
  /* type is KEST_JSON_OBJECT or KEST_JSON_ARRAY. */
  void (*container_begins)(void *userdata, kest_json_type type);
  /* The innermost container closed; returns the type of the one that is now innermost,
     or KEST_JSON_TOP_LEVEL. */
  kest_json_type (*container_ends)(void *userdata);
  /* The scratch string is the next member's name. */
  void (*set_key)(void *userdata);
  /* The scratch string is a string value. */
  void (*set_string)(void *userdata);
  /* The scratch string is a number's text; 0 rejects it as a parse error. */
  int (*set_number)(void *userdata);
  void (*set_true)(void *userdata);
  void (*set_false)(void *userdata);
  void (*set_null)(void *userdata);
} kest_json_reader_vtable;

typedef struct kest_json_reader {
  void *userdata;
  const kest_json_reader_vtable *vtable;
  /* Open containers. */
  int depth;
  /* The kind of the innermost open container; both 0 at the top. */
  int in_object;
  int in_array;
  /* The escape being decoded belongs to a member name. */
  int escaped_string_was_key;
  /* The last character opened a container, so it may close at once. */
  int container_just_begun;
  /* The code unit gathered from \u digits. */
  uint16_t unicode_char;
  /* A UTF-16 high surrogate waiting for its low half; 0 when none. */
  uint16_t unicode_high_surrogate;
  int state;
} kest_json_reader;

/* Zeroes the reader, keeps table and userdata, starts a scratch string and waits for a
   value. */
void kest_json_reader_init(kest_json_reader *reader, const kest_json_reader_vtable *vtable,
                           void *userdata);

/* Reads until the input ends (DONE when the text was complete, else PARSE_ERROR), the
   input is not there yet (EAGAIN: run again to continue), read_char fails (READ_ERROR),
   or the text is malformed (PARSE_ERROR). */
kest_json_reader_status kest_json_reader_run(kest_json_reader *reader);

/* 1 when no container is open and a complete value was read. */
int kest_json_reader_is_complete(const kest_json_reader *reader);

#endif
