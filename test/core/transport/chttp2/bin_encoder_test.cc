/*
 * Checks the encoders for binary header values, base64 without padding, Huffman coding and the
 * fused form of both, together with the Huffman decoder and the test for binary header names.
 * Small helpers turn the slice functions into string functions, so that cases can be compared by
 * value. Fixed vectors pin down the two single encoders; the fused one is then compared with their
 * composition, and the decoder serves as the inverse.
 */
#include "src/core/transport/chttp2/bin_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/core/transport/chttp2/huffman_decoder.h"

namespace {

// Takes over the caller's reference and drops it once the bytes are copied, which suits the fresh
// slices the encoders return.
std::string ToString(zup_slice s) {
  std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
  zup_slice_unref(s);
  return out;
}

zup_slice FromString(const std::string &s) {
  return zup_slice_from_copied_buffer(s.data(), s.size());
}

std::string Hex(const std::string &s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the shift from going negative for octets above 0x7f: 0xf1 gives the
  // indices 15 and 1.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string Base64(const std::string &s) {
  zup_slice in = FromString(s);
  std::string out = ToString(kest_chttp2_base64_encode(in));
  // The encoder leaves the input's reference with its caller, so it is released here, apart from
  // the output's.
  zup_slice_unref(in);
  return out;
}

std::string Huffman(const std::string &s) {
  zup_slice in = FromString(s);
  std::string out = ToString(kest_chttp2_huffman_compress(in));
  zup_slice_unref(in);
  return out;
}

std::string Fused(const std::string &s) {
  zup_slice in = FromString(s);
  std::string out = ToString(kest_chttp2_base64_encode_and_huffman_compress(in));
  zup_slice_unref(in);
  return out;
}

TEST(BinEncoderTest, Base64WithoutPadding) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xef", "++8"},
  };
  for (const auto &c : cases) EXPECT_EQ(Base64(c.in), c.out) << c.in;
  // Lengths 0 to 39 cover each remainder modulo 3: 4 octets, for example, give 4 characters for
  // the full group and 2 for the rest, so 6.
  for (size_t n = 0; n < 40; n++) {
    EXPECT_EQ(Base64(std::string(n, 'x')).size(), kest_chttp2_base64_encoded_length(n));
  }
}

TEST(BinEncoderTest, HuffmanMatchesRfc7541Examples) {
  const struct {
    const char *in;
    const char *hex;
  } cases[] = {
      {"", ""},
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
      // 8 five-bit codes: 40 bits, no padding byte.
      {"00000000", "0000000000"},
  };
  // "302" can be followed by hand: 011001, 00000 and 00010 join to 16 bits, 0x6402, with no
  // padding needed.
  for (const auto &c : cases) EXPECT_EQ(Hex(Huffman(c.in)), c.hex) << c.in;
}

// Decodes a whole string in one call. *ok needs both a non-negative count and a state in which the
// input may end, since an unfinished code or bad padding can show up only at the end. A decoding
// error gives an empty string.
std::string HuffDecode(const std::string &wire, bool *ok) {
  std::string out(wire.size() * KEST_CHTTP2_HUFF_MAX_OUTPUT_PER_OCTET, '\0');
  int16_t state = 0;
  ptrdiff_t n = kest_chttp2_huff_decode(&state, reinterpret_cast<const uint8_t *>(wire.data()),
                                        wire.size(), reinterpret_cast<uint8_t *>(out.data()));
  *ok = n >= 0 && kest_chttp2_huff_decode_end(state);
  out.resize(n < 0 ? 0 : n);
  return out;
}

TEST(BinEncoderTest, FusedEqualsHuffmanOfBase64AndDecodesBack) {
  // A fixed seed gives the same octets on each run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 300; n++) {
    std::string raw(n, '\0');
    for (auto &c : raw) c = static_cast<char>(rng());
    const std::string fused = Fused(raw);
    ASSERT_EQ(fused, Huffman(Base64(raw))) << n;
    bool ok = false;
    // Undoing the Huffman step gives back the base64 text, not the raw octets.
    EXPECT_EQ(HuffDecode(fused, &ok), Base64(raw));
    EXPECT_TRUE(ok);
  }
}

TEST(BinEncoderTest, HuffmanRoundTripsEveryOctet) {
  std::mt19937 rng(11);
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (int round = 0; round < 200; round++) {
    // A suffix of the 256 octets, 1 to 256 long, is shuffled, so short and long inputs both occur
    // and no octet repeats within one.
    std::string s = all.substr(rng() % 256);
    std::shuffle(s.begin(), s.end(), rng);
    const std::string wire = Huffman(s);
    // Decoding split at every position gives the same octets.
    for (size_t split = 0; split <= wire.size(); split += 1 + wire.size() / 7) {
      // Twice the wire size is enough room: the shortest codes have 5 bits, so 5 wire octets hold
      // at most 8 symbols.
      std::string out(wire.size() * 2, '\0');
      int16_t state = 0;
      auto *w = reinterpret_cast<const uint8_t *>(wire.data());
      auto *o = reinterpret_cast<uint8_t *>(out.data());
      ptrdiff_t a = kest_chttp2_huff_decode(&state, w, split, o);
      ASSERT_GE(a, 0);
      // The split may cut a code in two. The state carries the bits already seen into this call,
      // and the output goes on at o + a, right after what the first call wrote.
      ptrdiff_t b = kest_chttp2_huff_decode(&state, w + split, wire.size() - split, o + a);
      ASSERT_GE(b, 0);
      EXPECT_TRUE(kest_chttp2_huff_decode_end(state));
      EXPECT_EQ(out.substr(0, a + b), s);
    }
  }
}

TEST(BinEncoderTest, HuffmanDecoderRejectsBadPaddingAndEos) {
  const struct {
    const char *wire;
    size_t length;
    bool ok;
    const char *what;
  } cases[] = {
      {"", 0, true, "empty"},
      {"\x1f", 1, true, "'a' (00011) + 3 bits of ones"},
      {"\x18", 1, false, "'a' + padding of zeros"},
      {"\x1d", 1, false, "'a' + padding 101"},
      {"\xff", 1, false, "8 bits of padding"},
      {"\x1f\xff", 2, false, "'a' + 11 bits of padding"},
      {"\xff\xff\xff\xff", 4, false, "the EOS code (30 ones) in the data"},
      {"\x00\x3f\xff\xff\xff", 5, false, "'0' '0' then EOS"},
      {"\xfe", 1, false, "an unfinished code that is not a prefix of EOS"},
  };
  for (const auto &c : cases) {
    bool ok = false;
    // The explicit length keeps zero octets in the input. In 00 3f ff ff ff the first ten bits are
    // two '0' codes and the other 30 are the ones of EOS, which must be refused even though it
    // ends the data exactly.
    HuffDecode(std::string(c.wire, c.length), &ok);
    EXPECT_EQ(ok, c.ok) << c.what;
  }
}

TEST(BinEncoderTest, IsBinaryHeader) {
  const struct {
    const char *key;
    int binary;
  } cases[] = {
      {"a-bin", 1}, {"stalvo-bin", 1}, {"-bin", 0},   {"bin", 0},    {"", 0},
      {"a-bi", 0},  {"a-BIN", 0},      {"a-binx", 0}, {"x--bin", 1},
  };
  for (const auto &c : cases) {
    // The name must end in lowercase "-bin" with at least one character before it: "-bin" alone
    // has none and is not binary, while "x--bin" is.
    EXPECT_EQ(kest_is_binary_header(c.key, strlen(c.key)), c.binary) << c.key;
  }
}

}  // namespace
