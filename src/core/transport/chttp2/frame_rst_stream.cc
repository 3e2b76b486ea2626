/*
 * Decodes and builds HTTP/2 RST_STREAM frames, whose payload is one 32-bit big-endian error code.
 * The begin call checks the length and rewinds the parser, parse may then run several times as
 * pieces arrive, and the reason can be read once four bytes are in.
 */
#include "src/core/transport/chttp2/frame_rst_stream.h"

#include <kest/support/log.h>

kest_chttp2_parse_error kest_chttp2_rst_stream_parser_begin_frame(
    kest_chttp2_rst_stream_parser *parser, uint32_t length, uint8_t flags) {
  if (length != 4) {
    zup_log(ZUP_ERROR, "invalid rst_stream: length=%d, flags=%02x", static_cast<int>(length),
            flags);
    return kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR, "invalid rst_stream");
  }
  parser->byte = 0;
  return KEST_CHTTP2_PARSE_OK;
}

kest_chttp2_parse_error kest_chttp2_rst_stream_parser_parse(kest_chttp2_rst_stream_parser *p,
                                                            const uint8_t *cur, const uint8_t *end,
                                                            int is_last) {
  while (p->byte < 4 && cur != end) p->reason_bytes[p->byte++] = *cur++;
  ZUP_ASSERT(cur == end);
  // begin_frame admitted only length 4, so a fourth byte in a piece not marked last means the
  // caller's framing is off.
  if (p->byte == 4) ZUP_ASSERT(is_last);
  return KEST_CHTTP2_PARSE_OK;
}

uint32_t kest_chttp2_rst_stream_parser_reason(const kest_chttp2_rst_stream_parser *p) {
  // Widening comes before the shift, as a byte promoted to int and shifted by 24 could reach the
  // sign bit.
  return (static_cast<uint32_t>(p->reason_bytes[0]) << 24) |
         (static_cast<uint32_t>(p->reason_bytes[1]) << 16) |
         (static_cast<uint32_t>(p->reason_bytes[2]) << 8) | p->reason_bytes[3];
}

zup_slice kest_chttp2_rst_stream_create(uint32_t stream_id, uint32_t code) {
  zup_slice slice = zup_slice_malloc(KEST_CHTTP2_FRAME_HEADER_SIZE + 4);
  uint8_t *p = ZUP_SLICE_START_PTR(slice);
  kest_chttp2_frame_header_encode(p, 4, KEST_CHTTP2_FRAME_RST_STREAM, 0, stream_id);
  kest_chttp2_put_u32(p + KEST_CHTTP2_FRAME_HEADER_SIZE, code);
  return slice;
}
