/*
 * Declares the PING builder and a parser that holds one frame's state between pieces; begin_frame
 * must accept the frame before parse is called.
 */
#ifndef KEST_CORE_TRANSPORT_CHTTP2_FRAME_PING_H
#define KEST_CORE_TRANSPORT_CHTTP2_FRAME_PING_H

#include <stdint.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/frame.h"

// Returns a new slice with the complete 17-byte frame; any nonzero ack sets the ACK flag.
zup_slice kest_chttp2_ping_create(uint8_t ack, const uint8_t opaque_8bytes[8]);

typedef struct kest_chttp2_ping_parser {
  // Opaque bytes stored so far, 0 to 8, and so the index of the next.
  uint8_t byte;
  uint8_t is_ack;
  uint8_t opaque_8bytes[8];
} kest_chttp2_ping_parser;

kest_chttp2_parse_error kest_chttp2_ping_parser_begin_frame(kest_chttp2_ping_parser *parser,
                                                            uint32_t length, uint8_t flags);
// Once the last piece is parsed, is_ack and opaque_8bytes describe the frame.
kest_chttp2_parse_error kest_chttp2_ping_parser_parse(kest_chttp2_ping_parser *parser,
                                                      const uint8_t *cur, const uint8_t *end,
                                                      int is_last);

#endif
