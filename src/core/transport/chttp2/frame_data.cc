/*
 * Splits the DATA payload of a stream into length-prefixed messages and writes outgoing DATA
 * frames. Each frame starts with begin_frame, then its pieces go to parse, which strips the
 * padding and reports messages through the event callbacks. The prefix state and bytes left
 * outlive a frame, so a message may span several frames or start in the middle of one.
 */
#include "src/core/transport/chttp2/frame_data.h"

#include <string.h>

#include <kest/support/log.h>

void kest_chttp2_data_parser_init(kest_chttp2_data_parser *parser) {
  memset(parser, 0, sizeof(*parser));
  parser->prefix_state = KEST_CHTTP2_DATA_FH_0;
}

// Resets only what belongs to the frame. prefix_state is left alone because the previous frame may
// have stopped inside a message.
kest_chttp2_parse_error kest_chttp2_data_parser_begin_frame(kest_chttp2_data_parser *parser,
                                                            uint8_t flags, uint32_t length) {
  if (flags & ~(KEST_CHTTP2_DATA_FLAG_END_STREAM | KEST_CHTTP2_FLAG_PADDED)) {
    zup_log(ZUP_ERROR, "unsupported data flags: 0x%02x", flags);
    return kest_chttp2_stream_error(KEST_CHTTP2_PROTOCOL_ERROR, "unsupported data flags");
  }
  parser->frame_ends_stream = (flags & KEST_CHTTP2_DATA_FLAG_END_STREAM) != 0;
  return kest_chttp2_frame_payload_begin(&parser->payload, length,
                                         (flags & KEST_CHTTP2_FLAG_PADDED) != 0, 0);
}

kest_chttp2_parse_error kest_chttp2_data_parser_parse(kest_chttp2_data_parser *p,
                                                      const kest_chttp2_data_events *ev,
                                                      const uint8_t *cur, const uint8_t *end,
                                                      int is_last) {
  kest_chttp2_parse_error err = kest_chttp2_frame_payload_next(&p->payload, &cur, &end);
  if (kest_chttp2_parse_failed(err)) return err;
  while (cur != end) {
    switch (p->prefix_state) {
      case KEST_CHTTP2_DATA_FH_0:
        p->message_flag_byte = *cur;
        if (*cur > 1) {
          zup_log(ZUP_ERROR, "Bad KEST frame type 0x%02x", *cur);
          return kest_chttp2_stream_error(KEST_CHTTP2_PROTOCOL_ERROR, "bad message flag byte");
        }
        p->message_compressed = *cur == 1;
        // The length is built up by shifting, so what the last message left must be cleared first.
        p->message_bytes_left = 0;
        p->prefix_state = KEST_CHTTP2_DATA_FH_1;
        cur++;
        break;
      case KEST_CHTTP2_DATA_FH_1:
      case KEST_CHTTP2_DATA_FH_2:
      case KEST_CHTTP2_DATA_FH_3:
        p->message_bytes_left = (p->message_bytes_left << 8) | *cur++;
        // This relies on the FH states being consecutive in the enum.
        p->prefix_state = static_cast<kest_chttp2_stream_state>(p->prefix_state + 1);
        break;
      case KEST_CHTTP2_DATA_FH_4:
        p->message_bytes_left = (p->message_bytes_left << 8) | *cur++;
        ev->begin_message(ev->user_data, p->message_bytes_left,
                          p->message_compressed ? KEST_CHTTP2_MESSAGE_FLAG_COMPRESSED : 0);
        // An empty message ends at once. In the body state it would wait for a further byte, and a
        // stream ending here would be taken as cut short.
        if (p->message_bytes_left == 0) {
          ev->end_message(ev->user_data);
          p->prefix_state = KEST_CHTTP2_DATA_FH_0;
        } else {
          p->prefix_state = KEST_CHTTP2_DATA_FRAME;
        }
        break;
      case KEST_CHTTP2_DATA_FRAME: {
        size_t r = static_cast<size_t>(end - cur);
        // A piece that ends exactly with the message takes the else branch, so end_message is not
        // delayed. With 10 bytes left, a piece of 4 leaves 6; a next piece of 20 delivers 6, and
        // its other 14 start a new prefix.
        if (r < p->message_bytes_left) {
          ev->message_bytes(ev->user_data, cur, end);
          p->message_bytes_left -= static_cast<uint32_t>(r);
          cur = end;
        } else {
          const uint8_t *msg_end = cur + p->message_bytes_left;
          ev->message_bytes(ev->user_data, cur, msg_end);
          ev->end_message(ev->user_data);
          p->message_bytes_left = 0;
          p->prefix_state = KEST_CHTTP2_DATA_FH_0;
          cur = msg_end;
        }
        break;
      }
    }
  }
  // Ending is legal only between messages, so a partly read prefix is an error too. Earlier pieces
  // of the frame are not checked, as more bytes are still to come.
  if (is_last && p->frame_ends_stream && p->prefix_state != KEST_CHTTP2_DATA_FH_0) {
    zup_log(ZUP_ERROR, "stream ended inside a message (%u bytes missing)", p->message_bytes_left);
    return kest_chttp2_stream_error(KEST_CHTTP2_PROTOCOL_ERROR, "stream ended inside a message");
  }
  return KEST_CHTTP2_PARSE_OK;
}

void kest_chttp2_encode_data(uint32_t stream_id, zup_slice_buffer *inbuf, uint32_t write_bytes,
                             int is_eof, zup_slice_buffer *outbuf) {
  // The frame's length field has 24 bits.
  ZUP_ASSERT(write_bytes < (1 << 24));
  uint8_t *p = zup_slice_buffer_tiny_add(outbuf, KEST_CHTTP2_FRAME_HEADER_SIZE);
  kest_chttp2_frame_header_encode(p, write_bytes, KEST_CHTTP2_FRAME_DATA,
                                  is_eof ? KEST_CHTTP2_DATA_FLAG_END_STREAM : 0, stream_id);
  zup_slice_buffer_move_first(inbuf, write_bytes, outbuf);
}
