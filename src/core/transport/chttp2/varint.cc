/*
 * Sizes and writes the bytes that follow a full HPACK prefix; the length counts the prefix byte as
 * well, so the writer is given that length less one.
 */
#include "src/core/transport/chttp2/varint.h"

#include <kest/support/log.h>

uint32_t kest_chttp2_hpack_varint_length(uint32_t tail_value) {
  if (tail_value < (1u << 7)) return 2;
  if (tail_value < (1u << 14)) return 3;
  if (tail_value < (1u << 21)) return 4;
  if (tail_value < (1u << 28)) return 5;
  return 6;
}

void kest_chttp2_hpack_write_varint_tail(uint32_t tail_value, uint8_t *target,
                                         uint32_t tail_length) {
  ZUP_ASSERT(tail_length >= 1 && tail_length <= 5);
  for (uint32_t i = 0; i < tail_length; i++) {
    target[i] = static_cast<uint8_t>(0x80 | (tail_value & 0x7f));
    tail_value >>= 7;
  }
  // The loop marks each byte as continued; clearing the last one ends the integer, so 173 in two
  // bytes is 0xad 0x01.
  target[tail_length - 1] &= 0x7f;
}
