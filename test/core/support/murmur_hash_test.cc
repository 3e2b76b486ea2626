/*
 * Compares the 32-bit hash with known results for keys of 0 to 43 bytes and checks that the key's
 * address does not change the result.
 */
#include "src/core/support/murmur_hash.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Published MurmurHash3 x86_32 vectors.
TEST(MurmurHashTest, MatchesPublishedVectors) {
  struct Case {
    // A std::string with an explicit length keeps zero bytes in the key, which a plain literal
    // would cut at the first one.
    std::string key;
    uint32_t seed;
    uint32_t want;
  };
  // The hash reads blocks of four bytes and then a tail of up to three, so the short keys cover
  // each tail length with and without a full block before it.
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string("\xff\xff\xff\xff", 4), 0, 0x76293B50},
      {"!Ce\x87", 0, 0xF55B516B},
      {"!Ce\x87", 0x5082EDEE, 0x2362F9DE},
      {"!Ce", 0, 0x7E4A8634},
      {"!C", 0, 0xA0F7B07A},
      {"!", 0, 0x72661CF4},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {std::string("\0\0\0", 3), 0, 0x85F0B427},
      {std::string("\0\0", 2), 0, 0x30F4C306},
      {std::string("\0", 1), 0, 0x514E28B7},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"aaa", 0x9747b28c, 0x283E0130},
      {"aa", 0x9747b28c, 0x5D211726},
      {"a", 0x9747b28c, 0x7FA09EA6},
      {"abcd", 0x9747b28c, 0xF0478627},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"ab", 0x9747b28c, 0x74875592},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zup_murmur_hash3(c.key.data(), c.key.size(), c.seed), c.want)
        << '"' << c.key << "\" seed " << c.seed;
  }
}

TEST(MurmurHashTest, UnalignedKeysHashLikeAlignedOnes) {
  // With the buffer aligned to 8, offsets 1 to 7 are all misaligned for an 8-byte word. The
  // 28-byte key ends at byte 35 at the latest.
  alignas(8) char buf[64];
  const std::string key = "unaligned key of some length";
  const uint32_t want = zup_murmur_hash3(key.data(), key.size(), 7);
  for (int offset = 1; offset < 8; offset++) {
    memcpy(buf + offset, key.data(), key.size());
    EXPECT_EQ(zup_murmur_hash3(buf + offset, key.size(), 7), want) << offset;
  }
}

}  // namespace
