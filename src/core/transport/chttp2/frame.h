#ifndef KEST_CORE_TRANSPORT_CHTTP2_FRAME_H
#define KEST_CORE_TRANSPORT_CHTTP2_FRAME_H

#include <stddef.h>
#include <stdint.h>

// Frame types.
#define KEST_CHTTP2_FRAME_DATA 0
#define KEST_CHTTP2_FRAME_HEADER 1
#define KEST_CHTTP2_FRAME_PRIORITY 2
#define KEST_CHTTP2_FRAME_RST_STREAM 3
#define KEST_CHTTP2_FRAME_SETTINGS 4
#define KEST_CHTTP2_FRAME_PUSH_PROMISE 5
#define KEST_CHTTP2_FRAME_PING 6
#define KEST_CHTTP2_FRAME_GOAWAY 7
#define KEST_CHTTP2_FRAME_WINDOW_UPDATE 8
#define KEST_CHTTP2_FRAME_CONTINUATION 9

// Frame flags.
#define KEST_CHTTP2_DATA_FLAG_END_STREAM 0x1
#define KEST_CHTTP2_FLAG_ACK 0x1
#define KEST_CHTTP2_DATA_FLAG_END_HEADERS 0x4
#define KEST_CHTTP2_FLAG_PADDED 0x8
#define KEST_CHTTP2_FLAG_HAS_PRIORITY 0x20

// HTTP/2 error codes (RFC 7540 section 7).
typedef enum {
  KEST_CHTTP2_NO_ERROR = 0,
  KEST_CHTTP2_PROTOCOL_ERROR = 1,
  KEST_CHTTP2_INTERNAL_ERROR = 2,
  KEST_CHTTP2_FLOW_CONTROL_ERROR = 3,
  KEST_CHTTP2_SETTINGS_TIMEOUT = 4,
  KEST_CHTTP2_STREAM_CLOSED = 5,
  KEST_CHTTP2_FRAME_SIZE_ERROR = 6,
  KEST_CHTTP2_REFUSED_STREAM = 7,
  KEST_CHTTP2_CANCEL = 8,
  KEST_CHTTP2_COMPRESSION_ERROR = 9,
  KEST_CHTTP2_CONNECT_ERROR = 10,
  KEST_CHTTP2_ENHANCE_YOUR_CALM = 11,
  KEST_CHTTP2_INADEQUATE_SECURITY = 12,
  KEST_CHTTP2_HTTP_1_1_REQUIRED = 13,
} kest_chttp2_error_code;

// What a client sends before its first frame.
#define KEST_CHTTP2_CLIENT_PREFACE "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

// What every frame parser's begin-frame and parse step, and the HPACK parser, return:
// the HTTP/2 error code (NO_ERROR: the input was accepted), whether the error ends only
// the stream (RST_STREAM) rather than the connection (GOAWAY), and a static reason that
// the GOAWAY carries as its debug text. parsing.cc alone turns it into a frame.
typedef struct kest_chttp2_parse_error {
  uint32_t code;
  uint8_t stream_only;
  const char *reason;
} kest_chttp2_parse_error;

inline constexpr kest_chttp2_parse_error KEST_CHTTP2_PARSE_OK = {KEST_CHTTP2_NO_ERROR, 0, nullptr};

inline kest_chttp2_parse_error kest_chttp2_connection_error(uint32_t code, const char *reason) {
  return kest_chttp2_parse_error{code, 0, reason};
}
inline kest_chttp2_parse_error kest_chttp2_stream_error(uint32_t code, const char *reason) {
  return kest_chttp2_parse_error{code, 1, reason};
}
inline bool kest_chttp2_parse_failed(kest_chttp2_parse_error e) {
  return e.code != KEST_CHTTP2_NO_ERROR;
}
// Same verdict: the code and its reach (the reasons are for people).
inline bool operator==(const kest_chttp2_parse_error &a, const kest_chttp2_parse_error &b) {
  return a.code == b.code && a.stream_only == b.stream_only;
}

#define KEST_CHTTP2_FRAME_HEADER_SIZE 9
// The largest payload the 24-bit length field can announce.
#define KEST_CHTTP2_MAX_PAYLOAD_LENGTH ((1u << 24) - 1)

typedef struct kest_chttp2_frame_header {
  uint32_t length;
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;  // reserved top bit dropped
} kest_chttp2_frame_header;

kest_chttp2_frame_header kest_chttp2_frame_header_decode(
    const uint8_t bytes[KEST_CHTTP2_FRAME_HEADER_SIZE]);
void kest_chttp2_frame_header_encode(uint8_t out[KEST_CHTTP2_FRAME_HEADER_SIZE], uint32_t length,
                                     uint8_t type, uint8_t flags, uint32_t stream_id);

// Strips the pad-length byte and the padding of a PADDED frame, and a fixed number of
// leading content bytes (the 5-byte priority block of HEADERS with PRIORITY), leaving
// the frame's content. Accepts the payload split at any byte.
typedef struct kest_chttp2_frame_payload {
  uint32_t frame_left;    // payload bytes not seen yet
  uint32_t content_left;  // content bytes not seen yet (once the pad length is known)
  uint32_t skip_left;     // leading content bytes still to drop
  uint8_t need_pad_length;
} kest_chttp2_frame_payload;

// length: the frame's payload length; padded: the PADDED flag; skip: leading bytes to drop.
// A frame too short for its pad-length byte and skipped prefix is a PROTOCOL_ERROR.
kest_chttp2_parse_error kest_chttp2_frame_payload_begin(kest_chttp2_frame_payload *p,
                                                        uint32_t length, int padded, uint32_t skip);
// Narrows the piece [*cur, *end) to the content bytes it holds (maybe none). Padding
// longer than the rest of the frame is a PROTOCOL_ERROR.
kest_chttp2_parse_error kest_chttp2_frame_payload_next(kest_chttp2_frame_payload *p,
                                                       const uint8_t **cur, const uint8_t **end);

// Big-endian helpers for the writers.
inline uint8_t *kest_chttp2_put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

#endif
