#ifndef KEST_CORE_TRANSPORT_CHTTP2_HUFFMAN_DECODER_H
#define KEST_CORE_TRANSPORT_CHTTP2_HUFFMAN_DECODER_H

#include <cstddef>
#include <cstdint>

// Resumable decoder of the HPACK Huffman code (RFC 7541 section 5.2), four
// bits per step. The state is a node of the code tree: 0 at a symbol boundary.
// A string is decoded by starting at 0, feeding its octets in any number of
// pieces, and checking the final state with kest_chttp2_huff_decode_end.

// Every input octet yields at most two output octets (no code is shorter
// than 5 bits), so `out` must have room for 2 * length octets.
inline constexpr size_t KEST_CHTTP2_HUFF_MAX_OUTPUT_PER_OCTET = 2;

// Decodes `length` octets from `in`, appending the symbols at `out` and
// advancing *state. Returns the number of octets written, or -1 when the
// input holds the EOS code, which RFC 7541 forbids inside a string.
ptrdiff_t kest_chttp2_huff_decode(int16_t *state, const uint8_t *in, size_t length, uint8_t *out);

// 1 when a string may end in `state`: the bits after the last symbol are a
// prefix of EOS (all ones) of at most 7 bits; 0 otherwise.
int kest_chttp2_huff_decode_end(int16_t state);

#endif
