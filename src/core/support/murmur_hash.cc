/*
 * Hashes a byte range to 32 bits by folding in four-byte blocks, then the one to three leftover
 * bytes, then the length and a final mix. It is not a cryptographic hash.
 */
#include "src/core/support/murmur_hash.h"

#include <cstring>

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

// r must be from 1 to 31, since a shift by 32 is undefined.
constexpr uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Each step is reversible, so different inputs to the final mix never collide in it.
constexpr uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

constexpr uint32_t scramble(uint32_t k) {
  k *= kC1;
  k = rotl32(k, 15);
  return k * kC2;
}

}  // namespace

uint32_t zup_murmur_hash3(const void *key, size_t len, uint32_t seed) {
  const uint8_t *data = static_cast<const uint8_t *>(key);
  const size_t nblocks = len / 4;
  uint32_t h1 = seed;

  for (size_t i = 0; i < nblocks; i++) {
    // Blocks are little-endian words, read byte by byte: key need not be aligned.
    const uint8_t *b = data + i * 4;
    uint32_t k1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    h1 ^= scramble(k1);
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64;
  }

  const uint8_t *tail = data + nblocks * 4;
  uint32_t k1 = 0;
  // The cases fall through to gather the tail: length 7 is one block plus three bytes, entering at
  // case 3.
  switch (len & 3) {
    case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1: k1 ^= tail[0]; h1 ^= scramble(k1);
  }

  // Without the length, inputs differing only in trailing zero bytes of the tail would hash alike.
  h1 ^= static_cast<uint32_t>(len);
  return fmix32(h1);
}
