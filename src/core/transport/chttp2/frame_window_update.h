#ifndef KEST_CORE_TRANSPORT_CHTTP2_FRAME_WINDOW_UPDATE_H
#define KEST_CORE_TRANSPORT_CHTTP2_FRAME_WINDOW_UPDATE_H

#include <stdint.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/frame.h"

// The largest window and the largest WINDOW_UPDATE increment HTTP/2 allows.
#define KEST_CHTTP2_MAX_WINDOW 0x7fffffff

// window_update must be 1 .. 2^31-1.
zup_slice kest_chttp2_window_update_create(uint32_t stream_id, uint32_t window_update);

typedef struct kest_chttp2_window_update_parser {
  uint8_t byte;
  uint8_t is_client;
  uint32_t amount;
} kest_chttp2_window_update_parser;

kest_chttp2_parse_error kest_chttp2_window_update_parser_begin_frame(
    kest_chttp2_window_update_parser *parser, uint32_t length, uint8_t flags);
// Once the last piece is parsed, amount is the increment (1 .. 2^31-1); 0 or the top bit
// set is a connection error.
kest_chttp2_parse_error kest_chttp2_window_update_parser_parse(
    kest_chttp2_window_update_parser *parser, const uint8_t *cur, const uint8_t *end, int is_last);

#endif
