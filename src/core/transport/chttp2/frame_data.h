#ifndef KEST_CORE_TRANSPORT_CHTTP2_FRAME_DATA_H
#define KEST_CORE_TRANSPORT_CHTTP2_FRAME_DATA_H

#include <stdint.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/frame.h"

// Bytes of the message prefix: compressed flag (1) and length (4, big-endian).
#define KEST_CHTTP2_MESSAGE_PREFIX_SIZE 5
// Message flag bit for a compressed message.
#define KEST_CHTTP2_MESSAGE_FLAG_COMPRESSED 0x80000000u

// Appends a DATA frame header and moves the first write_bytes bytes of inbuf after it.
void kest_chttp2_encode_data(uint32_t stream_id, zup_slice_buffer *inbuf, uint32_t write_bytes,
                             int is_eof, zup_slice_buffer *outbuf);

typedef enum {
  KEST_CHTTP2_DATA_FH_0,  // compressed-flag byte
  KEST_CHTTP2_DATA_FH_1,  // length bytes, most significant first
  KEST_CHTTP2_DATA_FH_2,
  KEST_CHTTP2_DATA_FH_3,
  KEST_CHTTP2_DATA_FH_4,
  KEST_CHTTP2_DATA_FRAME  // inside a message body
} kest_chttp2_stream_state;

// Where the DATA parser delivers the messages of one stream. The byte ranges point into
// the piece being parsed.
typedef struct kest_chttp2_data_events {
  void *user_data;
  // A message prefix is complete: its length and flags (KEST_CHTTP2_MESSAGE_FLAG_COMPRESSED).
  void (*begin_message)(void *user_data, uint32_t length, uint32_t flags);
  void (*message_bytes)(void *user_data, const uint8_t *begin, const uint8_t *end);
  // The current message has all its bytes.
  void (*end_message)(void *user_data);
} kest_chttp2_data_events;

typedef struct kest_chttp2_data_parser {
  kest_chttp2_stream_state prefix_state;
  uint8_t frame_ends_stream;
  uint8_t message_flag_byte;
  uint32_t message_bytes_left;
  int message_compressed;
  kest_chttp2_frame_payload payload;
} kest_chttp2_data_parser;

void kest_chttp2_data_parser_init(kest_chttp2_data_parser *parser);

// PADDED frames are accepted (the padding is stripped); other flags than END_STREAM and
// PADDED are a stream PROTOCOL_ERROR.
kest_chttp2_parse_error kest_chttp2_data_parser_begin_frame(kest_chttp2_data_parser *parser,
                                                            uint8_t flags, uint32_t length);

// Feeds one piece of the frame's payload. A flag byte other than 0 or 1 is a stream
// PROTOCOL_ERROR, and so is a stream that ends (END_STREAM) inside a message.
kest_chttp2_parse_error kest_chttp2_data_parser_parse(kest_chttp2_data_parser *parser,
                                                      const kest_chttp2_data_events *events,
                                                      const uint8_t *cur, const uint8_t *end,
                                                      int is_last);

#endif
