#ifndef KEST_CORE_TRANSPORT_CHTTP2_FRAME_GOAWAY_H
#define KEST_CORE_TRANSPORT_CHTTP2_FRAME_GOAWAY_H

#include <stdint.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/frame.h"

// Debug data beyond this is dropped: it is only logged, and a peer could otherwise
// make us allocate 16 MiB per GOAWAY frame.
#define KEST_CHTTP2_MAX_GOAWAY_DEBUG_BYTES 4096

// Appends the GOAWAY header and then debug_data, whose reference passes to out.
void kest_chttp2_goaway_append(uint32_t last_stream_id, uint32_t error_code, zup_slice debug_data,
                               zup_slice_buffer *out);

typedef enum {
  KEST_CHTTP2_GOAWAY_LSI0,
  KEST_CHTTP2_GOAWAY_LSI1,
  KEST_CHTTP2_GOAWAY_LSI2,
  KEST_CHTTP2_GOAWAY_LSI3,
  KEST_CHTTP2_GOAWAY_ERR0,
  KEST_CHTTP2_GOAWAY_ERR1,
  KEST_CHTTP2_GOAWAY_ERR2,
  KEST_CHTTP2_GOAWAY_ERR3,
  KEST_CHTTP2_GOAWAY_DEBUG
} kest_chttp2_goaway_parse_state;

typedef struct kest_chttp2_goaway_parser {
  kest_chttp2_goaway_parse_state state;
  uint32_t last_stream_id;
  uint32_t error_code;
  uint8_t *debug_data;    // owned; zup_malloc'd
  uint32_t debug_length;  // bytes kept (at most KEST_CHTTP2_MAX_GOAWAY_DEBUG_BYTES)
  uint32_t debug_pos;
} kest_chttp2_goaway_parser;

void kest_chttp2_goaway_parser_init(kest_chttp2_goaway_parser *parser);
void kest_chttp2_goaway_parser_destroy(kest_chttp2_goaway_parser *parser);
kest_chttp2_parse_error kest_chttp2_goaway_parser_begin_frame(kest_chttp2_goaway_parser *parser,
                                                              uint32_t length, uint8_t flags);
kest_chttp2_parse_error kest_chttp2_goaway_parser_parse(kest_chttp2_goaway_parser *parser,
                                                        const uint8_t *cur, const uint8_t *end,
                                                        int is_last);
// After the last piece: hands over the debug buffer (free with zup_free; may be NULL
// when empty) and its length.
uint8_t *kest_chttp2_goaway_parser_take_debug(kest_chttp2_goaway_parser *parser, uint32_t *length);

#endif
