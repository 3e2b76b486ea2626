#ifndef KEST_CORE_JSON_JSON_STRING_H
#define KEST_CORE_JSON_JSON_STRING_H

#include <stddef.h>

#include "src/core/json/json.h"

/* Parses size bytes of input in place: strings are decoded over the text itself and
   every key and value of the tree points into it, zero-terminated, so the buffer must
   stay writable and alive as long as the tree. A zero byte ends the input early. A
   number is complete only once a character follows it. Top-level values joined by
   commas become `next` siblings of the first. NULL for NULL input or malformed text;
   the buffer's content is then unspecified. */
kest_json *kest_json_parse_string_with_len(char *input, size_t size);

/* The same for a zero-terminated text. */
kest_json *kest_json_parse_string(char *input);

/* The node and each of its `next` siblings as JSON text, indent spaces per level (0 for
   compact text); the caller frees the result with zup_free. */
char *kest_json_dump_to_string(const kest_json *json, int indent);

#endif
