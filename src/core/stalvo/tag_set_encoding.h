#ifndef KEST_CORE_STALVO_TAG_SET_ENCODING_H
#define KEST_CORE_STALVO_TAG_SET_ENCODING_H

#include <cstddef>
#include <cstdint>

#include "src/core/stalvo/tag_set.h"

// An encoded list: byte 0 version, byte 1 header size, byte 2 tag header size, byte 3
// tag count, then the records. A later version may have a larger header (the bytes
// after byte 3 are skipped) and larger tag headers (the first three bytes keep their
// meaning, the rest are dropped).
inline constexpr uint8_t ENCODED_VERSION = 0;
inline constexpr uint8_t ENCODED_HEADER_SIZE = 4;
// TAG_HEADER_SIZE (3) is the record header of tag_set.h.

enum stalvo_decode_error {
  STALVO_DECODE_OK = 0,
  STALVO_DECODE_SHORT_HEADER,
  STALVO_DECODE_BAD_HEADER_SIZE,
  STALVO_DECODE_BAD_TAG_HEADER_SIZE,
  STALVO_DECODE_TRUNCATED_RECORD,
  STALVO_DECODE_BAD_KEY,
  STALVO_DECODE_EMPTY_VALUE,
  STALVO_DECODE_TRAILING_BYTES,
  STALVO_DECODE_DUPLICATE_KEY,
};

// A static text for the log.
const char *stalvo_decode_error_string(stalvo_decode_error error);

// Decodes one encoded list of size bytes into *list, records rebuilt with the 3-byte
// tag header and flags cut to the public ones. The whole buffer is checked before
// anything is allocated: on any error *list is left empty and the error returned.
stalvo_decode_error stalvo_tag_list_decode(const uint8_t *buf, size_t size, stalvo_tag_list *list);

// Writes list's header and records into buf (room for 4 + list->used bytes).
void stalvo_tag_list_encode(const stalvo_tag_list *list, char *buf);

#endif
