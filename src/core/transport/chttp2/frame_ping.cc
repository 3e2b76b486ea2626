/*
 * Checks and collects the 8 opaque bytes of a PING frame, and builds PING frames to send.
 */
#include "src/core/transport/chttp2/frame_ping.h"

#include <string.h>

#include <kest/support/log.h>

kest_chttp2_parse_error kest_chttp2_ping_parser_begin_frame(kest_chttp2_ping_parser *parser,
                                                            uint32_t length, uint8_t flags) {
  // ACK is the only flag accepted, and the length must be exactly 8, which the parse step relies
  // on.
  if ((flags & ~KEST_CHTTP2_FLAG_ACK) != 0 || length != 8) {
    zup_log(ZUP_ERROR, "invalid ping: length=%d, flags=%02x", static_cast<int>(length), flags);
    return kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR, "invalid ping");
  }
  parser->byte = 0;
  parser->is_ack = flags & KEST_CHTTP2_FLAG_ACK;
  return KEST_CHTTP2_PARSE_OK;
}

kest_chttp2_parse_error kest_chttp2_ping_parser_parse(kest_chttp2_ping_parser *p,
                                                      const uint8_t *cur, const uint8_t *end,
                                                      int is_last) {
  while (p->byte < 8 && cur != end) p->opaque_8bytes[p->byte++] = *cur++;
  // Bytes left over after the eighth mean that the caller passed more than the frame holds.
  ZUP_ASSERT(cur == end);
  // The piece that completes the 8 bytes must be the one marked last.
  if (p->byte == 8) ZUP_ASSERT(is_last);
  return KEST_CHTTP2_PARSE_OK;
}

zup_slice kest_chttp2_ping_create(uint8_t ack, const uint8_t opaque_8bytes[8]) {
  zup_slice slice = zup_slice_malloc(KEST_CHTTP2_FRAME_HEADER_SIZE + 8);
  uint8_t *p = ZUP_SLICE_START_PTR(slice);
  // PING belongs to the connection, hence stream id 0.
  kest_chttp2_frame_header_encode(p, 8, KEST_CHTTP2_FRAME_PING, ack ? KEST_CHTTP2_FLAG_ACK : 0, 0);
  memcpy(p + KEST_CHTTP2_FRAME_HEADER_SIZE, opaque_8bytes, 8);
  return slice;
}
