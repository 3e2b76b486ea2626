/*
 * Writes a complete header block for a stream's end by hand and cuts it into frames. The block is
 * first gathered in a local vector, field by field, each string as a length followed by raw bytes.
 * The frame loop then copies it piece by piece behind frame headers into the caller's buffer. No
 * state outlives a call, so the only demands on the caller are a nonzero stream id and a positive
 * frame size.
 */
#include "src/core/transport/chttp2/trailers_only.h"

#include <stdio.h>
#include <string.h>

#include <kest/support/log.h>

#include "src/core/transport/chttp2/frame.h"

namespace {

// HPACK static-table entries used here (RFC 7541 Appendix A).
constexpr uint8_t kIndexedStatus200 = 0x80 | 8;
constexpr uint32_t kContentTypeNameIndex = 31;

// RFC 7541 section 5.1 integer with an n-bit prefix; `first` carries the pattern bits.
void put_int(std::vector<uint8_t> *out, uint8_t first, int prefix_bits, uint64_t value) {
  // A value equal to max_prefix takes the long form too, because an all-ones prefix means that
  // more bytes follow: with 7 bits, 127 is written as 0x7f 0x00.
  uint64_t max_prefix = (1u << prefix_bits) - 1;
  if (value < max_prefix) {
    out->push_back(static_cast<uint8_t>(first | value));
    return;
  }
  out->push_back(static_cast<uint8_t>(first | max_prefix));
  value -= max_prefix;
  // Low seven bits go first. 300 with a 7-bit prefix leaves 173, written as 0xad 0x01.
  while (value >= 128) {
    out->push_back(static_cast<uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

void put_string(std::vector<uint8_t> *out, const uint8_t *s, size_t n, bool sanitize) {
  put_int(out, 0x00, 7, n);  // no Huffman coding
  size_t at = out->size();
  out->insert(out->end(), s, s + n);
  // Works on the copy, one byte for one byte, so the length already written stays right and the
  // caller's message is untouched.
  if (sanitize) {
    for (size_t i = at; i < out->size(); i++) {
      uint8_t c = (*out)[i];
      if (c == '\r' || c == '\n' || c == '\0') (*out)[i] = ' ';
    }
  }
}

// Literal without indexing, new name.
void put_literal(std::vector<uint8_t> *out, const char *key, const uint8_t *value, size_t n,
                 bool sanitize) {
  out->push_back(0x00);
  put_string(out, reinterpret_cast<const uint8_t *>(key), strlen(key), false);
  put_string(out, value, n, sanitize);
}

}  // namespace

void kest_chttp2_encode_trailers_only(uint32_t stream_id, int status, const uint8_t *message,
                                      size_t message_length, int with_response_headers,
                                      const char *content_type, uint32_t max_frame_size,
                                      std::vector<uint8_t> *out) {
  ZUP_ASSERT(stream_id != 0);
  ZUP_ASSERT(max_frame_size > 0);
  std::vector<uint8_t> block;
  if (with_response_headers) {
    block.push_back(kIndexedStatus200);
    // 31 does not fit a 4-bit prefix (limit 15), so this takes two bytes: 0x0f 0x10.
    put_int(&block, 0x00, 4, kContentTypeNameIndex);  // literal without indexing, indexed name
    put_string(&block, reinterpret_cast<const uint8_t *>(content_type), strlen(content_type),
               false);
  }
  char status_text[16];
  int n = snprintf(status_text, sizeof(status_text), "%d", status);
  put_literal(&block, "kest-status", reinterpret_cast<const uint8_t *>(status_text),
              static_cast<size_t>(n), false);
  // A null message leaves the field out; a non-null one of length zero sends it with an empty
  // value.
  if (message != nullptr) put_literal(&block, "kest-message", message, message_length, true);

  size_t pos = 0;
  bool first = true;
  // The status field keeps the block from being empty, so at least one frame goes out. A 40-byte
  // block with a limit of 16 gives payloads of 16, 16 and 8.
  do {
    size_t len = block.size() - pos;
    if (len > max_frame_size) len = max_frame_size;
    bool last = pos + len == block.size();
    // END_STREAM is defined for HEADERS and not for CONTINUATION, so it sits on the first frame
    // even when more follow; END_HEADERS marks the last. A single frame carries both.
    uint8_t flags = static_cast<uint8_t>((first ? KEST_CHTTP2_DATA_FLAG_END_STREAM : 0) |
                                         (last ? KEST_CHTTP2_DATA_FLAG_END_HEADERS : 0));
    uint8_t header[KEST_CHTTP2_FRAME_HEADER_SIZE];
    kest_chttp2_frame_header_encode(
        header, static_cast<uint32_t>(len),
        first ? KEST_CHTTP2_FRAME_HEADER : KEST_CHTTP2_FRAME_CONTINUATION, flags, stream_id);
    out->insert(out->end(), header, header + sizeof(header));
    out->insert(out->end(), block.begin() + static_cast<std::ptrdiff_t>(pos),
                block.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    first = false;
  } while (pos < block.size());
}
