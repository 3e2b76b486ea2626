#ifndef KEST_CORE_TRANSPORT_CHTTP2_VARINT_H
#define KEST_CORE_TRANSPORT_CHTTP2_VARINT_H

#include <cstdint>

// HPACK integers (RFC 7541 section 5.1): n with an N-bit prefix takes one
// byte when n < 2^N - 1; otherwise the prefix is all ones and the tail
// t = n - (2^N - 1) follows in 7-bit continuation bytes.

// Total bytes of an integer whose tail is t, the prefix byte included.
uint32_t kest_chttp2_hpack_varint_length(uint32_t tail_value);

// Writes the tail_length (1 to 5) continuation bytes of t, least
// significant group first, every byte but the last with its top bit set.
void kest_chttp2_hpack_write_varint_tail(uint32_t tail_value, uint8_t *target,
                                         uint32_t tail_length);

// Bytes an integer n takes with a prefix of prefix_bits bits.
inline uint32_t kest_chttp2_varint_length(uint32_t n, uint8_t prefix_bits) {
  const uint32_t max_in_prefix = (1u << prefix_bits) - 1;
  return n < max_in_prefix ? 1 : kest_chttp2_hpack_varint_length(n - max_in_prefix);
}

// Writes n with a prefix of prefix_bits bits into target, or-ing `first`
// (the representation's flag bits) into the prefix byte; target must hold
// kest_chttp2_varint_length(n, prefix_bits) bytes.
inline void kest_chttp2_write_varint(uint32_t n, uint8_t prefix_bits, uint8_t first,
                                     uint8_t *target, uint32_t length) {
  const uint32_t max_in_prefix = (1u << prefix_bits) - 1;
  if (n < max_in_prefix) {
    target[0] = static_cast<uint8_t>(first | n);
  } else {
    target[0] = static_cast<uint8_t>(first | max_in_prefix);
    kest_chttp2_hpack_write_varint_tail(n - max_in_prefix, target + 1, length - 1);
  }
}

#endif
