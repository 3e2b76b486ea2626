/*
 * Interface for writing and reading RST_STREAM frames, with a parser that keeps its place across
 * payload pieces.
 */
#ifndef KEST_CORE_TRANSPORT_CHTTP2_FRAME_RST_STREAM_H
#define KEST_CORE_TRANSPORT_CHTTP2_FRAME_RST_STREAM_H

#include <stdint.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/frame.h"

zup_slice kest_chttp2_rst_stream_create(uint32_t stream_id, uint32_t code);

typedef struct kest_chttp2_rst_stream_parser {
  // Count of reason bytes stored so far, 0 to 4, which is also the index of the next one to fill.
  uint8_t byte;
  // Error code in wire order, most significant byte first.
  uint8_t reason_bytes[4];
} kest_chttp2_rst_stream_parser;

kest_chttp2_parse_error kest_chttp2_rst_stream_parser_begin_frame(
    kest_chttp2_rst_stream_parser *parser, uint32_t length, uint8_t flags);
kest_chttp2_parse_error kest_chttp2_rst_stream_parser_parse(kest_chttp2_rst_stream_parser *parser,
                                                            const uint8_t *cur, const uint8_t *end,
                                                            int is_last);
// The error code, once the last piece is parsed.
uint32_t kest_chttp2_rst_stream_parser_reason(const kest_chttp2_rst_stream_parser *parser);

#endif
