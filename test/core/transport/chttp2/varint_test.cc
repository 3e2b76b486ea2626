/*
 * Checks the HPACK integer encoding in its two steps: first ask for the length, then write exactly
 * that many bytes. A table gives full encodings for several prefix widths, and a second test pins
 * the lengths at each 7-bit boundary.
 */
#include "src/core/transport/chttp2/varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// prefix_bits is the number of low bits of the first byte open to the value; first supplies the
// bits above them. With 5 bits, 1337 fills the prefix with 31 and leaves 1306 = 10 * 128 + 26,
// sent low group first as 0x9a, 0x0a.
struct VarintCase {
  uint32_t value;
  uint8_t prefix_bits;
  uint8_t first;
  std::vector<uint8_t> wire;
};

// RFC 7541 C.1 and the boundaries of each continuation length.
const VarintCase kCases[] = {
    {10, 5, 0x00, {0x0a}},                // C.1.1
    {1337, 5, 0x00, {0x1f, 0x9a, 0x0a}},  // C.1.2
    {42, 8, 0x00, {0x2a}},                // C.1.3
    {30, 5, 0x20, {0x3e}},
    {31, 5, 0x20, {0x3f, 0x00}},
    {126, 7, 0x80, {0xfe}},
    {127, 7, 0x80, {0xff, 0x00}},
    {127 + 127, 7, 0x00, {0x7f, 0x7f}},
    {127 + 128, 7, 0x00, {0x7f, 0x80, 0x01}},
    {127 + (1u << 14) - 1, 7, 0x00, {0x7f, 0xff, 0x7f}},
    {127 + (1u << 14), 7, 0x00, {0x7f, 0x80, 0x80, 0x01}},
    {127 + (1u << 21), 7, 0x00, {0x7f, 0x80, 0x80, 0x80, 0x01}},
    {127 + (1u << 28), 7, 0x00, {0x7f, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {UINT32_MAX, 7, 0x00, {0x7f, 0x80, 0xff, 0xff, 0xff, 0x0f}},
    {UINT32_MAX, 4, 0x00, {0x0f, 0xf0, 0xff, 0xff, 0xff, 0x0f}},
};

TEST(VarintTest, WritesRfcAndBoundaryEncodings) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value << " prefix " << int(c.prefix_bits));
    const uint32_t length = kest_chttp2_varint_length(c.value, c.prefix_bits);
    ASSERT_EQ(length, c.wire.size());
    // The filler makes a byte that the writer skips visible in the comparison.
    std::vector<uint8_t> out(length, 0xcc);
    kest_chttp2_write_varint(c.value, c.prefix_bits, c.first, out.data(), length);
    EXPECT_EQ(out, c.wire);
  }
}

// The argument is what remains after the full prefix is subtracted, and the result counts the
// prefix byte too: 127 needs one more byte, 128 needs two. 32 bits need five groups of 7, so 6 is
// the largest length.
TEST(VarintTest, TailLengths) {
  EXPECT_EQ(kest_chttp2_hpack_varint_length(0), 2u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length(127), 2u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length(128), 3u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length((1u << 14) - 1), 3u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length(1u << 14), 4u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length(1u << 21), 5u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length((1u << 28) - 1), 5u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length(1u << 28), 6u);
  EXPECT_EQ(kest_chttp2_hpack_varint_length(UINT32_MAX), 6u);
}

}  // namespace
