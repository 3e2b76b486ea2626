/*
 * Converts the 9-byte HTTP/2 frame header to and from its fields, and strips padding and a fixed
 * prefix from a payload that arrives in pieces. For each frame, begin sets the counters and next
 * is then called on every piece in order, narrowing it to content. The counters carry the position
 * from one piece to the next.
 */
#include "src/core/transport/chttp2/frame.h"

#include <kest/support/log.h>

kest_chttp2_frame_header kest_chttp2_frame_header_decode(
    const uint8_t b[KEST_CHTTP2_FRAME_HEADER_SIZE]) {
  kest_chttp2_frame_header h;
  // The length is 24 bits, big-endian: bytes 00 01 02 give 258.
  h.length = (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) | b[2];
  h.type = b[3];
  h.flags = b[4];
  h.stream_id = (static_cast<uint32_t>(b[5] & 0x7f) << 24) | (static_cast<uint32_t>(b[6]) << 16) |
                (static_cast<uint32_t>(b[7]) << 8) | b[8];
  return h;
}

void kest_chttp2_frame_header_encode(uint8_t out[KEST_CHTTP2_FRAME_HEADER_SIZE], uint32_t length,
                                     uint8_t type, uint8_t flags, uint32_t stream_id) {
  // A longer length would lose its top bits in the three bytes below.
  ZUP_ASSERT(length <= KEST_CHTTP2_MAX_PAYLOAD_LENGTH);
  out[0] = static_cast<uint8_t>(length >> 16);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length);
  out[3] = type;
  out[4] = flags;
  kest_chttp2_put_u32(out + 5, stream_id & 0x7fffffffu);
}

kest_chttp2_parse_error kest_chttp2_frame_payload_begin(kest_chttp2_frame_payload *p,
                                                        uint32_t length, int padded,
                                                        uint32_t skip) {
  uint32_t overhead = (padded ? 1 : 0) + skip;
  if (length < overhead) {
    zup_log(ZUP_ERROR, "frame of %u bytes too short for its padding and priority fields", length);
    return kest_chttp2_connection_error(KEST_CHTTP2_PROTOCOL_ERROR,
                                        "frame too short for its padding");
  }
  p->frame_left = length;
  p->need_pad_length = padded ? 1 : 0;
  // For a padded frame the content size is unknown until the pad-length byte is read, so it stays
  // 0 until then.
  p->content_left = padded ? 0 : length;
  p->skip_left = skip;
  return KEST_CHTTP2_PARSE_OK;
}

kest_chttp2_parse_error kest_chttp2_frame_payload_next(kest_chttp2_frame_payload *p,
                                                       const uint8_t **cur, const uint8_t **end) {
  const uint8_t *c = *cur;
  const uint8_t *e = *end;
  if (p->need_pad_length && c != e) {
    uint32_t pad = *c++;
    p->frame_left--;
    p->need_pad_length = 0;
    // Padding and the prefix must both fit. With length 10, skip 5 and a pad of 4, 9 bytes remain
    // and just suffice; a pad of 5 is refused.
    if (pad + p->skip_left > p->frame_left) {
      zup_log(ZUP_ERROR, "padding of %u bytes exceeds the frame's remaining %u bytes", pad,
              p->frame_left);
      return kest_chttp2_connection_error(KEST_CHTTP2_PROTOCOL_ERROR, "padding exceeds the frame");
    }
    p->content_left = p->frame_left - pad;
  }
  size_t avail = static_cast<size_t>(e - c);
  // The caller must not pass bytes beyond this frame, or frame_left would wrap below zero.
  ZUP_ASSERT(avail <= p->frame_left);
  p->frame_left -= static_cast<uint32_t>(avail);
  size_t content = avail < p->content_left ? avail : p->content_left;
  p->content_left -= static_cast<uint32_t>(content);
  const uint8_t *content_end = c + content;  // what follows is padding
  // Skipped bytes count as content, so content_left has already been reduced by them.
  size_t skip = content < p->skip_left ? content : p->skip_left;
  p->skip_left -= static_cast<uint32_t>(skip);
  *cur = c + skip;
  *end = content_end;
  return KEST_CHTTP2_PARSE_OK;
}
