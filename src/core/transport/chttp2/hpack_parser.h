#ifndef KEST_CORE_TRANSPORT_CHTTP2_HPACK_PARSER_H
#define KEST_CORE_TRANSPORT_CHTTP2_HPACK_PARSER_H

#include <cstdint>

#include "src/core/transport/chttp2/frame.h"
#include "src/core/transport/chttp2/hpack_table.h"
#include "src/core/transport/metadata.h"

// Decoder of HPACK header blocks (RFC 7541) into interned elements. The
// parser is a resumable state machine: a block may be fed split at any byte
// and the parser remembers where it stopped, down to the middle of an
// integer, a Huffman code or a base64 quartet.

// A peer must not be able to make us hold unbounded memory for one header
// block: the wire bytes of a block (HEADERS plus CONTINUATION payloads) and
// its decoded size (name + value + 32 over its fields, which indexed fields
// can inflate far beyond the wire size) are both capped. 64 KiB is well
// above what real request and response headers need.
inline constexpr uint32_t KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES = 64 * 1024;
inline constexpr uint32_t KEST_CHTTP2_HPACK_MAX_HEADER_LIST_SIZE = 64 * 1024;

struct kest_chttp2_hpack_parser;

typedef const uint8_t *(*kest_chttp2_hpack_parser_state)(kest_chttp2_hpack_parser *p,
                                                         const uint8_t *cur, const uint8_t *end);

// A growable byte buffer that keeps its capacity between strings.
struct kest_chttp2_hpack_parser_string {
  uint8_t *bytes;
  uint32_t length;
  uint32_t capacity;
};

struct kest_chttp2_hpack_parser {
  // Receives each complete element with one reference.
  void (*header_callback)(void *arg, kest_mdelem *md);
  void *header_callback_arg;
  // Where the next input byte goes.
  kest_chttp2_hpack_parser_state state;
  // The steps of the current representation still to run.
  const kest_chttp2_hpack_parser_state *and_then;
  kest_chttp2_hpack_parser_state state_after_priority;
  uint8_t priority_bytes_left;
  // The integer being read: its destination, value so far, continuation
  // bytes seen, and the step that takes over when it is complete.
  uint32_t *int_target;
  uint64_t int_value;
  uint8_t int_bytes;
  kest_chttp2_hpack_parser_state after_int;
  kest_chttp2_hpack_parser_string key_buf;
  kest_chttp2_hpack_parser_string value_buf;
  kest_chttp2_hpack_parser_string *string_target;
  // Index of the current representation, or the size of a size update.
  uint32_t index;
  // Announced length of the current string in wire octets, and octets seen.
  uint32_t string_length;
  uint32_t strgot;
  int16_t huff_state;
  // 0: not binary; 1 to 4: expecting that character of a base64 quartet.
  uint8_t base64_state;
  uint8_t is_huffman;
  // Size updates still allowed before the first field of this block.
  uint8_t size_updates_left;
  // Set by the frame layer per frame; 0xde between frames.
  uint8_t ends_header_block;
  uint8_t ends_stream;
  uint32_t base64_bits;
  // Accounting of the current header block against the caps above.
  uint32_t block_wire_bytes;
  uint32_t block_decoded_bytes;
  // Set when the parser failed because a block passed a cap: the peer is
  // abusive rather than broken, and hears ENHANCE_YOUR_CALM.
  uint8_t stopped_at_cap;
  kest_chttp2_hptbl table;
};

void kest_chttp2_hpack_parser_init(kest_chttp2_hpack_parser *p);
void kest_chttp2_hpack_parser_destroy(kest_chttp2_hpack_parser *p);

// The next 5 input bytes (the priority fields of a HEADERS frame) are
// skipped before parsing resumes.
void kest_chttp2_hpack_parser_set_has_priority(kest_chttp2_hpack_parser *p);

// Feeds [begin, end). Returns KEST_CHTTP2_PARSE_OK when the bytes were
// accepted (possibly stopping inside a representation); a connection error
// otherwise: COMPRESSION_ERROR for a bad index or opcode, a misplaced or too
// large size update, an integer above 2^32 - 1, bad Huffman or base64 coding
// or a table refusal; ENHANCE_YOUR_CALM for a block past either cap. After an
// error every further call fails the same way: the connection must end.
kest_chttp2_parse_error kest_chttp2_hpack_parser_parse(kest_chttp2_hpack_parser *p,
                                                       const uint8_t *begin, const uint8_t *end);

// 1 when the parser stands between representations (a header block may end).
int kest_chttp2_hpack_parser_is_at_boundary(const kest_chttp2_hpack_parser *p);

// Ends the current header block (after its END_HEADERS frame). Returns a
// COMPRESSION_ERROR, failing the parser, when the block stops inside a
// representation (or the parser had failed before: that error again); resets
// the per-block caps and size-update allowance.
kest_chttp2_parse_error kest_chttp2_hpack_parser_end_header_block(kest_chttp2_hpack_parser *p);

// Ends one HEADERS or CONTINUATION frame: the callback becomes the
// placeholder until the frame layer sets it for the next frame, and the
// per-frame flags return to their sentinel.
void kest_chttp2_hpack_parser_end_frame(kest_chttp2_hpack_parser *p);

#endif
