/*
 * Parses GOAWAY frames that may be split at any byte, and builds outgoing ones. begin_frame checks
 * the length and allocates the debug buffer, parse fills in the fields byte by byte, and
 * take_debug hands the buffer to the caller. The parser owns that buffer until it is taken, and
 * destroy frees it otherwise.
 */
#include "src/core/transport/chttp2/frame_goaway.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

void kest_chttp2_goaway_parser_init(kest_chttp2_goaway_parser *p) { memset(p, 0, sizeof(*p)); }

void kest_chttp2_goaway_parser_destroy(kest_chttp2_goaway_parser *p) {
  zup_free(p->debug_data);
  p->debug_data = nullptr;
}

kest_chttp2_parse_error kest_chttp2_goaway_parser_begin_frame(kest_chttp2_goaway_parser *p,
                                                              uint32_t length, uint8_t flags) {
  (void)flags;
  if (length < 8) {
    zup_log(ZUP_ERROR, "goaway frame too short (%d bytes)", static_cast<int>(length));
    return kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR, "goaway frame too short");
  }
  // Debug data of an earlier GOAWAY that was never taken is released here, or it would leak.
  zup_free(p->debug_data);
  // The 8 fixed bytes are not debug data. A 5000-byte frame carries 4992 debug bytes, of which
  // 4096 are kept.
  uint32_t keep = length - 8;
  if (keep > KEST_CHTTP2_MAX_GOAWAY_DEBUG_BYTES) keep = KEST_CHTTP2_MAX_GOAWAY_DEBUG_BYTES;
  p->debug_length = keep;
  p->debug_data = keep == 0 ? nullptr : static_cast<uint8_t *>(zup_malloc(keep));
  p->debug_pos = 0;
  p->last_stream_id = 0;
  p->error_code = 0;
  p->state = KEST_CHTTP2_GOAWAY_LSI0;
  return KEST_CHTTP2_PARSE_OK;
}

kest_chttp2_parse_error kest_chttp2_goaway_parser_parse(kest_chttp2_goaway_parser *p,
                                                        const uint8_t *cur, const uint8_t *end,
                                                        int is_last) {
  (void)is_last;
  // One state per fixed byte: four for the stream id, then four for the error code, both
  // big-endian.
  while (cur != end && p->state < KEST_CHTTP2_GOAWAY_DEBUG) {
    uint8_t b = *cur++;
    if (p->state <= KEST_CHTTP2_GOAWAY_LSI3) {
      p->last_stream_id = (p->last_stream_id << 8) | b;
    } else {
      p->error_code = (p->error_code << 8) | b;
    }
    p->state = static_cast<kest_chttp2_goaway_parse_state>(p->state + 1);
  }
  if (p->state == KEST_CHTTP2_GOAWAY_DEBUG) {
    size_t n = static_cast<size_t>(end - cur);
    size_t room = p->debug_length - p->debug_pos;
    // Bytes past the kept length are dropped without an error.
    if (n > room) n = room;
    // With nothing kept debug_data is null, so memcpy is skipped.
    if (n > 0) memcpy(p->debug_data + p->debug_pos, cur, n);
    p->debug_pos += static_cast<uint32_t>(n);
  }
  // The top bit of the id is reserved in HTTP/2 and is cleared once the frame is complete.
  if (is_last) p->last_stream_id &= 0x7fffffffu;
  return KEST_CHTTP2_PARSE_OK;
}

uint8_t *kest_chttp2_goaway_parser_take_debug(kest_chttp2_goaway_parser *p, uint32_t *length) {
  uint8_t *out = p->debug_data;
  *length = p->debug_pos;
  // Clearing the pointer passes ownership on; otherwise destroy would free the caller's buffer.
  p->debug_data = nullptr;
  p->debug_length = 0;
  p->debug_pos = 0;
  return out;
}

void kest_chttp2_goaway_append(uint32_t last_stream_id, uint32_t error_code, zup_slice debug_data,
                               zup_slice_buffer *out) {
  size_t debug_len = ZUP_SLICE_LENGTH(debug_data);
  // The payload also holds the 8 fixed bytes, so they come off the limit.
  ZUP_ASSERT(debug_len <= KEST_CHTTP2_MAX_PAYLOAD_LENGTH - 8);
  zup_slice header = zup_slice_malloc(KEST_CHTTP2_FRAME_HEADER_SIZE + 8);
  uint8_t *p = ZUP_SLICE_START_PTR(header);
  kest_chttp2_frame_header_encode(p, static_cast<uint32_t>(8 + debug_len), KEST_CHTTP2_FRAME_GOAWAY,
                                  0, 0);
  p = kest_chttp2_put_u32(p + KEST_CHTTP2_FRAME_HEADER_SIZE, last_stream_id);
  kest_chttp2_put_u32(p, error_code);
  zup_slice_buffer_add(out, header);
  zup_slice_buffer_add(out, debug_data);
}
