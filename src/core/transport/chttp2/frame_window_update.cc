/*
 * Decodes and builds HTTP/2 WINDOW_UPDATE frames, whose payload is one 32-bit big-endian
 * increment. After the begin call has checked the header and cleared the parser, parse gathers the
 * bytes from any number of pieces and validates the sum at the fourth.
 */
#include "src/core/transport/chttp2/frame_window_update.h"

#include <kest/support/log.h>

kest_chttp2_parse_error kest_chttp2_window_update_parser_begin_frame(
    kest_chttp2_window_update_parser *parser, uint32_t length, uint8_t flags) {
  if (flags != 0 || length != 4) {
    zup_log(ZUP_ERROR, "invalid window update: length=%d, flags=%02x", static_cast<int>(length),
            flags);
    return kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR, "invalid window update");
  }
  parser->byte = 0;
  parser->amount = 0;
  return KEST_CHTTP2_PARSE_OK;
}

kest_chttp2_parse_error kest_chttp2_window_update_parser_parse(kest_chttp2_window_update_parser *p,
                                                               const uint8_t *cur,
                                                               const uint8_t *end, int is_last) {
  while (p->byte < 4 && cur != end) {
    // Shifts run 24, 16, 8, 0, so the OR relies on amount having been zeroed by begin_frame.
    p->amount |= static_cast<uint32_t>(*cur) << (8 * (3 - p->byte));
    cur++;
    p->byte++;
  }
  ZUP_ASSERT(cur == end);
  if (p->byte == 4) {
    // Read as signed, a value with the top bit set turns negative, so one comparison rejects it
    // together with zero.
    int32_t received = static_cast<int32_t>(p->amount);
    if (received <= 0) {
      zup_log(ZUP_ERROR, "invalid window update bytes: %d", received);
      return kest_chttp2_connection_error(KEST_CHTTP2_PROTOCOL_ERROR, "invalid window update");
    }
    ZUP_ASSERT(is_last);
  }
  return KEST_CHTTP2_PARSE_OK;
}

zup_slice kest_chttp2_window_update_create(uint32_t stream_id, uint32_t window_update) {
  // A zero increment is a protocol error for the receiver.
  ZUP_ASSERT(window_update);
  ZUP_ASSERT(window_update <= KEST_CHTTP2_MAX_WINDOW);
  zup_slice slice = zup_slice_malloc(KEST_CHTTP2_FRAME_HEADER_SIZE + 4);
  uint8_t *p = ZUP_SLICE_START_PTR(slice);
  kest_chttp2_frame_header_encode(p, 4, KEST_CHTTP2_FRAME_WINDOW_UPDATE, 0, stream_id);
  kest_chttp2_put_u32(p + KEST_CHTTP2_FRAME_HEADER_SIZE, window_update);
  return slice;
}
