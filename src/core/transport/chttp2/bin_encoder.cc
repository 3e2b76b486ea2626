/*
 * Turns binary header values into unpadded base64, Huffman codes, or both in one pass. Input is
 * taken three bytes at a time as four 6-bit values, with a remainder of one or two bytes giving
 * two or three. The Huffman paths feed their codes to a shared bit writer that must be flushed
 * once at the end. Assertions then check that the input was used up or the output size fits.
 */
#include "src/core/transport/chttp2/bin_encoder.h"

#include <cstdint>
#include <cstring>

#include <kest/support/log.h>

#include "src/core/transport/chttp2/huffsyms.h"
#include "src/core/transport/metadata.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The longest Huffman code of a base64 character ("+").
constexpr size_t kMaxBase64HuffmanBits = 11;

// Collects codes most significant bit first and writes whole bytes.
struct BitWriter {
  uint8_t *out;
  uint64_t bits = 0;
  uint32_t count = 0;

  // At most 7 bits are left over between calls, so a code of up to 30 bits fits easily in the
  // 64-bit store. Bits already written stay above count and are dropped by the byte cast.
  void Add(kest_chttp2_huffsym sym) {
    bits = (bits << sym.length) | sym.bits;
    count += sym.length;
    while (count >= 8) {
      count -= 8;
      *out++ = static_cast<uint8_t>(bits >> count);
    }
  }

  // Pads a partial byte with 1 bits, the start of EOS.
  void Flush() {
    // With the three bits 101 left, this writes 10100000 | 00011111 = 0xbf. A full last byte gets
    // no padding.
    if (count > 0) {
      *out++ = static_cast<uint8_t>((bits << (8 - count)) | (0xffu >> count));
      count = 0;
    }
  }
};

}  // namespace

// Something must precede the suffix: "a-bin" passes, while "-bin" alone does not.
extern "C" int kest_is_binary_header(const char *key, size_t length) {
  return length >= 5 && memcmp(key + length - 4, "-bin", 4) == 0 ? 1 : 0;
}

zup_slice kest_chttp2_base64_encode(zup_slice input) {
  const size_t input_length = ZUP_SLICE_LENGTH(input);
  const size_t tail_case = input_length % 3;
  zup_slice output = zup_slice_malloc(kest_chttp2_base64_encoded_length(input_length));
  const uint8_t *in = ZUP_SLICE_START_PTR(input);
  char *out = reinterpret_cast<char *>(ZUP_SLICE_START_PTR(output));
  for (size_t i = 0; i < input_length / 3; i++) {
    *out++ = kAlphabet[in[0] >> 2];
    *out++ = kAlphabet[((in[0] & 0x3) << 4) | (in[1] >> 4)];
    *out++ = kAlphabet[((in[1] & 0xf) << 2) | (in[2] >> 6)];
    *out++ = kAlphabet[in[2] & 0x3f];
    in += 3;
  }
  switch (tail_case) {
    case 0: break;
    // One byte leaves 2 bits for the second character, filled up with zeros: 0xff gives indexes 63
    // and 48, so "/w".
    case 1:
      *out++ = kAlphabet[in[0] >> 2];
      *out++ = kAlphabet[(in[0] & 0x3) << 4];
      in += 1;
      break;
    case 2:
      *out++ = kAlphabet[in[0] >> 2];
      *out++ = kAlphabet[((in[0] & 0x3) << 4) | (in[1] >> 4)];
      *out++ = kAlphabet[(in[1] & 0xf) << 2];
      in += 2;
      break;
  }
  ZUP_ASSERT(out == (char *)ZUP_SLICE_END_PTR(output));
  ZUP_ASSERT(in == ZUP_SLICE_END_PTR(input));
  return output;
}

zup_slice kest_chttp2_huffman_compress(zup_slice input) {
  // A first pass adds up the code lengths, so the output is allocated exactly. "302" takes 6 + 5 +
  // 5 = 16 bits, hence two bytes.
  size_t nbits = 0;
  for (const uint8_t *in = ZUP_SLICE_START_PTR(input); in != ZUP_SLICE_END_PTR(input); ++in) {
    nbits += kest_chttp2_huffsyms[*in].length;
  }
  zup_slice output = zup_slice_malloc((nbits + 7) / 8);
  BitWriter w{ZUP_SLICE_START_PTR(output)};
  for (const uint8_t *in = ZUP_SLICE_START_PTR(input); in != ZUP_SLICE_END_PTR(input); ++in) {
    w.Add(kest_chttp2_huffsyms[*in]);
  }
  w.Flush();
  ZUP_ASSERT(w.out == ZUP_SLICE_END_PTR(output));
  return output;
}

zup_slice kest_chttp2_base64_encode_and_huffman_compress(zup_slice input) {
  const size_t input_length = ZUP_SLICE_LENGTH(input);
  const size_t tail_case = input_length % 3;
  static constexpr size_t kTailChars[3] = {0, 2, 3};
  // An upper bound that avoids a sizing pass: 4 input bytes make 6 characters, at most 66 bits, so
  // 9 bytes are allocated.
  const size_t max_bits =
      input_length / 3 * 4 * kMaxBase64HuffmanBits + kTailChars[tail_case] * kMaxBase64HuffmanBits;
  zup_slice output = zup_slice_malloc((max_bits + 7) / 8);
  const uint8_t *in = ZUP_SLICE_START_PTR(input);
  BitWriter w{ZUP_SLICE_START_PTR(output)};
  auto sym = [](uint32_t six_bits) { return kest_chttp2_huffsyms_base64[six_bits]; };
  for (size_t i = 0; i < input_length / 3; i++) {
    w.Add(sym(in[0] >> 2));
    w.Add(sym(((in[0] & 0x3) << 4) | (in[1] >> 4)));
    w.Add(sym(((in[1] & 0xf) << 2) | (in[2] >> 6)));
    w.Add(sym(in[2] & 0x3f));
    in += 3;
  }
  switch (tail_case) {
    case 0: break;
    case 1:
      w.Add(sym(in[0] >> 2));
      w.Add(sym((in[0] & 0x3) << 4));
      in += 1;
      break;
    case 2:
      w.Add(sym(in[0] >> 2));
      w.Add(sym(((in[0] & 0x3) << 4) | (in[1] >> 4)));
      w.Add(sym((in[1] & 0xf) << 2));
      in += 2;
      break;
  }
  w.Flush();
  ZUP_ASSERT(w.out <= ZUP_SLICE_END_PTR(output));
  ZUP_ASSERT(in == ZUP_SLICE_END_PTR(input));
  // Most codes are shorter than the bound, so the slice is cut to the bytes written.
  ZUP_SLICE_SET_LENGTH(output, w.out - ZUP_SLICE_START_PTR(output));
  return output;
}

// Passes the encoder as a callback, leaving it to the string's cache to call it.
zup_slice kest_mdstr_as_base64_encoded_and_huffman_compressed(kest_mdstr *s) {
  return kest_mdstr_cached_encoded_form(s, kest_chttp2_base64_encode_and_huffman_compress);
}
