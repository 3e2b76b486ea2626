#ifndef KEST_CORE_JSON_JSON_WRITER_H
#define KEST_CORE_JSON_JSON_WRITER_H

#include <stddef.h>

#include "src/core/json/json.h"

/* Emits JSON text through a three-slot output table, compact or indented. The caller
   drives the structure; the writer adds separators, indentation and string escapes. It
   never fails: invalid UTF-8 in a string shortens that string. */

typedef struct kest_json_writer_vtable {
  void (*output_char)(void *userdata, char c);
  void (*output_string)(void *userdata, const char *str);
  void (*output_string_with_len)(void *userdata, const char *str, size_t len);
} kest_json_writer_vtable;

typedef struct kest_json_writer {
  void *userdata;
  const kest_json_writer_vtable *vtable;
  /* Spaces per nesting level; 0 writes compact text. */
  int indent;
  /* Open containers. */
  int depth;
  /* Nothing was written in the innermost container yet. */
  int container_empty;
  /* A member name was just written and its value is due. */
  int got_key;
} kest_json_writer;

void kest_json_writer_init(kest_json_writer *writer, int indent,
                           const kest_json_writer_vtable *vtable, void *userdata);

/* type is KEST_JSON_OBJECT or KEST_JSON_ARRAY. */
void kest_json_writer_container_begins(kest_json_writer *writer, kest_json_type type);
void kest_json_writer_container_ends(kest_json_writer *writer, kest_json_type type);
void kest_json_writer_object_key(kest_json_writer *writer, const char *key);
/* The text as it is (a number or literal). */
void kest_json_writer_value_raw(kest_json_writer *writer, const char *text);
void kest_json_writer_value_raw_with_len(kest_json_writer *writer, const char *text, size_t len);
/* The text as a quoted, escaped string; non-ASCII text is written as \u escapes. */
void kest_json_writer_value_string(kest_json_writer *writer, const char *text);

#endif
