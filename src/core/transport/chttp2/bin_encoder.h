#ifndef KEST_CORE_TRANSPORT_CHTTP2_BIN_ENCODER_H
#define KEST_CORE_TRANSPORT_CHTTP2_BIN_ENCODER_H

#include <cstddef>

#include <kest/kest.h>
#include <kest/support/slice.h>

// Encoders of binary ("-bin") header values, whose values travel as
// unpadded base64 text. None of them can fail; each returns a new slice.

// Length of the unpadded base64 text of `length` bytes: what a standard HPACK
// decoder stores and counts for a binary value.
inline size_t kest_chttp2_base64_encoded_length(size_t length) {
  static constexpr size_t kTail[3] = {0, 2, 3};
  return length / 3 * 4 + kTail[length % 3];
}

// Standard base64 alphabet, without "=" padding.
zup_slice kest_chttp2_base64_encode(zup_slice input);

// The HPACK Huffman form (RFC 7541 Appendix B), padded with 1 bits.
zup_slice kest_chttp2_huffman_compress(zup_slice input);

// The Huffman form of the unpadded base64 text, in one pass without the text.
zup_slice kest_chttp2_base64_encode_and_huffman_compress(zup_slice input);

#endif
