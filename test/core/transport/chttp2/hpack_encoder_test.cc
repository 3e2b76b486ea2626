/*
 * Encodes metadata batches with the HPACK compressor and checks the bytes, the framing and what
 * the parser reads back. The fixture gives each test a fresh compressor and parser, whose dynamic
 * tables have to change in step. RoundTrip goes through Encode and EncodeFrames, joins the frame
 * payloads and parses them, so both tables advance by the same block. Encode and EncodeFrames
 * alone advance just the compressor, so a test that calls them directly parses the block itself
 * before it encodes more on the same pair.
 */
#include "src/core/transport/chttp2/hpack_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/core/transport/chttp2/bin_encoder.h"
#include "src/core/transport/chttp2/hpack_parser.h"
#include "src/core/transport/chttp2/timeout_encoding.h"
#include "test/core/util/hpack_util.h"

namespace {

using kest_test::Frame;
using kest_test::Header;
using kest_test::Headers;
using kest_test::TestBatch;

// Frame types and flags as HTTP/2 numbers them. kHeaders and kEndStream are both 0x1 but are
// compared with different fields of a Frame, the type and the flags.
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

class HpackEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_chttp2_hpack_compressor_init(&c_);
    kest_chttp2_hpack_parser_init(&parser_);
  }
  void TearDown() override {
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_compressor_destroy(&c_);
  }

  // Encodes a batch and returns its frames.
  std::vector<Frame> EncodeFrames(kest_metadata_batch *batch, int is_eof = 0) {
    zup_slice_buffer out;
    zup_slice_buffer_init(&out);
    // Stream id 3 is fixed here, and LongBlockIsSplitIntoContinuationFrames expects it back in
    // each frame.
    kest_chttp2_encode_header(&c_, 3, batch, is_eof, &out);
    std::vector<Frame> frames = kest_test::SplitFrames(kest_test::Flatten(&out));
    zup_slice_buffer_destroy(&out);
    return frames;
  }

  // The header block of one encoded batch, checked to be well framed.
  std::string Encode(const Headers &headers) {
    TestBatch batch(headers);
    std::string block;
    for (const Frame &f : EncodeFrames(batch.get())) block += f.payload;
    return block;
  }

  // Encodes, decodes with our parser, and checks the round trip.
  std::string RoundTrip(const Headers &headers) {
    const std::string block = Encode(headers);
    Headers got;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void and this one returns the block.
    EXPECT_TRUE(kest_test::ParseHeaderBlock(&parser_, block, 0, &got));
    EXPECT_EQ(got, headers);
    return block;
  }

  // Constructed before SetUp and destroyed after TearDown, so the compressor and the parser live
  // entirely inside its scope.
  kest_test::ScopedMetadataContext metadata_;
  kest_chttp2_hpack_compressor c_;
  kest_chttp2_hpack_parser parser_;
};

TEST_F(HpackEncoderTest, RepeatedBatchGoesOutAsIndices) {
  const Headers headers = {{":path", "/service/Method"},
                           {":authority", "localhost:1234"},
                           {"content-type", "application/kest"},
                           {"x-custom", "value"}};
  const std::string first = RoundTrip(headers);
  EXPECT_EQ(static_cast<uint8_t>(first[0]), 0x40);  // literal, new name, incremental indexing
  // The static table ends at 61, so dynamic indices start at 62, and an indexed field is 0x80 plus
  // its index: 0x80 + 65 = 0xc1 for the oldest entry, down to 0xbe for the newest.
  const std::string second = RoundTrip(headers);
  // Newest entry is 62: the four entries are 65, 64, 63, 62 in batch order.
  EXPECT_EQ(kest_test::ToHex(second), "c1c0bfbe");
  // Indexed fields insert nothing, so the positions have not moved and a third pass gives the same
  // bytes.
  EXPECT_EQ(RoundTrip(headers), second);
}

TEST_F(HpackEncoderTest, KnownKeyIsSentByIndex) {
  RoundTrip({{"x-key", "one"}});
  const std::string block = RoundTrip({{"x-key", "two"}});
  EXPECT_EQ(kest_test::ToHex(block), "7e0374776f");  // 0x40 | 62, then "two"
}

TEST_F(HpackEncoderTest, LargeHeadersAreNeverIndexed) {
  // The value is 473 bytes, so the entry counts 7 + 473 + 32 = 512. At that size the field must
  // stay a literal without indexing (first byte 0x00), however often it is repeated.
  const Headers headers = {{"x-large", std::string(512 - 7 - 32, 'v')}};
  for (int i = 0; i < 3; i++) {
    const std::string block = RoundTrip(headers);
    EXPECT_EQ(static_cast<uint8_t>(block[0]), 0x00) << i;
  }
  EXPECT_EQ(c_.table_elems, 0u);
}

TEST_F(HpackEncoderTest, OnlyBinaryValuesAreHuffmanCoded) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  const std::string raw("\x00\x01\xfe\xff hello", 10);
  const std::string block = RoundTrip({{"x-trace-bin", raw}, {"x-text", "aaaaaaaaaaaaaaaa"}});
  // Literal new name: 0x40, key length, key, then the value length byte.
  const size_t bin_value_at = 2 + strlen("x-trace-bin");
  // Bit 0x80 marks a Huffman-coded string and the low seven bits hold its length. Reading one byte
  // is enough while the coded value is shorter than 127 bytes, as it is for these ten raw bytes.
  const uint8_t bin_length = static_cast<uint8_t>(block[bin_value_at]);
  EXPECT_EQ(bin_length & 0x80, 0x80);
  zup_slice in = zup_slice_from_copied_buffer(raw.data(), raw.size());
  zup_slice expected = kest_chttp2_base64_encode_and_huffman_compress(in);
  EXPECT_EQ(block.substr(bin_value_at + 1, bin_length & 0x7f),
            std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(expected)),
                        ZUP_SLICE_LENGTH(expected)));
  zup_slice_unref(expected);
  zup_slice_unref(in);
  // Skips the binary value's length byte and its body, then the 0x40 byte, the key length and the
  // key of the second field. Sixteen 'a's would shrink to 10 bytes in Huffman code (5 bits each),
  // so a plain length of 16 shows that text is left uncoded even where coding would pay.
  const size_t text_value_at = bin_value_at + 1 + (bin_length & 0x7f) + 2 + strlen("x-text");
  EXPECT_EQ(static_cast<uint8_t>(block[text_value_at]), 16);  // raw, no Huffman flag
}

TEST_F(HpackEncoderTest, BinaryEntriesAreSizedByTheirBase64Text) {
  const std::string raw(100, '\x7f');
  RoundTrip({{"a-bin", raw}});
  ASSERT_EQ(c_.table_elems, 1u);
  // 5 is the length of "a-bin" and 32 the per-entry overhead of HPACK. Base64 turns 100 bytes into
  // at least 134 characters, so the entry counts at least 171 and not the 137 that the raw bytes
  // would give.
  EXPECT_EQ(c_.table_size, 5 + kest_chttp2_base64_encoded_length(raw.size()) + 32);
}

TEST_F(HpackEncoderTest, LongBlockIsSplitIntoContinuationFrames) {
  const Headers headers = {{"x-a", std::string(20000, 'a')}, {"x-b", std::string(20000, 'b')}};
  TestBatch batch(headers);
  const std::vector<Frame> frames = EncodeFrames(batch.get(), 1);
  // Three frames give one first, one middle and one last frame, so the loop sees each combination
  // of flags: END_STREAM on the HEADERS frame, nothing in the middle, END_HEADERS at the end.
  ASSERT_EQ(frames.size(), 3u);
  std::string block;
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].type, i == 0 ? kHeaders : kContinuation);
    EXPECT_EQ(frames[i].stream_id, 3u);
    EXPECT_LE(frames[i].payload.size(), KEST_CHTTP2_HPACK_MAX_FRAME_PAYLOAD);
    const uint8_t expected_flags =
        (i == 0 ? kEndStream : 0) | (i + 1 == frames.size() ? kEndHeaders : 0);
    EXPECT_EQ(frames[i].flags, expected_flags);
    // A string may be cut at a frame border, so the payloads are joined before parsing.
    block += frames[i].payload;
  }
  Headers got;
  ASSERT_TRUE(kest_test::ParseHeaderBlock(&parser_, block, 0, &got));
  EXPECT_EQ(got, headers);
}

TEST_F(HpackEncoderTest, DeadlineBecomesTheLastHeader) {
  TestBatch batch(Headers{{":path", "/a"}});
  // The deadline is an absolute time but travels as a remaining timeout. Time passes before
  // encoding, so the decoded value may be at most one second; the lower bound of 500 ms leaves
  // room for a slow run.
  batch.get()->deadline =
      zup_time_add(zup_now(ZUP_CLOCK_REALTIME), zup_time_from_seconds(1, ZUP_TIMESPAN));
  std::string block;
  for (const Frame &f : EncodeFrames(batch.get())) block += f.payload;
  Headers got;
  ASSERT_TRUE(kest_test::ParseHeaderBlock(&parser_, block, 0, &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, "kest-timeout");
  zup_timespec timeout;
  ASSERT_TRUE(kest_chttp2_decode_timeout(got[1].second.c_str(), &timeout)) << got[1].second;
  EXPECT_LE(zup_time_cmp(timeout, zup_time_from_seconds(1, ZUP_TIMESPAN)), 0) << got[1].second;
  EXPECT_GE(zup_time_cmp(timeout, zup_time_from_millis(500, ZUP_TIMESPAN)), 0) << got[1].second;

  // The same compressor then encodes a batch without a deadline, which must not carry over the
  // timeout. Parsing the first block beforehand keeps parser_ in step for this one.
  const std::string without = Encode({{":path", "/a"}});
  got.clear();
  ASSERT_TRUE(kest_test::ParseHeaderBlock(&parser_, without, 0, &got));
  EXPECT_EQ(got, (Headers{{":path", "/a"}}));
}

TEST_F(HpackEncoderTest, TableSizeZeroNeverIndexes) {
  kest_chttp2_hpack_compressor_set_max_table_size(&c_, 0);
  const Headers headers = {{"x-a", "1"}, {"x-b", "2"}};
  std::string block = RoundTrip(headers);
  // 0x20 is a size update to 0. It has to come before the first field, as the parser refuses one
  // after a field.
  EXPECT_EQ(static_cast<uint8_t>(block[0]), 0x20);
  EXPECT_EQ(parser_.table.current_table_size, 0u);
  for (int i = 0; i < 5; i++) {
    block = RoundTrip(headers);
    for (size_t at = 0; at < block.size(); at++) {
      // Every field starts with 0x40 (literal); never 0x80 and up (indexed).
      EXPECT_EQ(static_cast<uint8_t>(block[at]) & 0x80, 0) << i;
      // Moves to the last byte of the key, and the next line to the last byte of the value, so the
      // loop's at++ lands on the next field. For 40 03 "x-a" 01 "1", at goes 0, 4, 6 and then 7.
      at += 1 + static_cast<uint8_t>(block[at + 1]);
      at += static_cast<uint8_t>(block[at + 1]) + 1;
    }
  }
  EXPECT_EQ(c_.table_elems, 0u);
}

TEST_F(HpackEncoderTest, ElementLargerThanTheTableEmptiesTheModel) {
  kest_chttp2_hpack_compressor_set_max_table_size(&c_, 100);
  // Each entry counts 3 + 1 + 32 = 36 bytes, so both fit in 100 with 72 in use.
  RoundTrip({{"x-a", "1"}, {"x-b", "2"}});
  EXPECT_EQ(c_.table_elems, 2u);
  RoundTrip({{"x-c", std::string(70, 'c')}});  // 105 bytes > 100
  EXPECT_EQ(c_.table_elems, 0u);
  EXPECT_EQ(c_.table_size, 0u);
  EXPECT_EQ(parser_.table.entry_count, 0u);
  // Both sides agree again afterwards.
  RoundTrip({{"x-a", "1"}});
  // The inner call adds nothing new: the entry inserted just before is the sole one, at index 62,
  // hence 0x80 + 62 = 0xbe.
  EXPECT_EQ(kest_test::ToHex(RoundTrip({{"x-a", "1"}})), "be");
}

TEST_F(HpackEncoderTest, TableSizeAbove16BitsIsClampedNotWrapped) {
  // The parser's own limit is raised first, since it would refuse a size update above that limit.
  kest_chttp2_hptbl_set_max_bytes(&parser_.table, 1 << 20);
  kest_chttp2_hpack_compressor_set_max_usable_size(&c_, 1 << 20);
  // 65536 + 4096 cut to 16 bits would be 4096, a plausible size that would hide the mistake; the
  // clamp must give the maximum instead.
  kest_chttp2_hpack_compressor_set_max_table_size(&c_, 65536 + 4096);
  EXPECT_EQ(c_.max_table_size, KEST_CHTTP2_HPACK_ENCODER_MAX_TABLE_SIZE);
  RoundTrip({{"x-a", "1"}});
  EXPECT_EQ(parser_.table.current_table_size, KEST_CHTTP2_HPACK_ENCODER_MAX_TABLE_SIZE);
  // Fill well past 64 KiB of entries: the model and the decoder agree.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 300; i++) {
      // An entry counts about 340 bytes, so one round inserts roughly 102,000 and forces
      // evictions. The value changes with the round, so later rounds insert again instead of
      // finding their fields in the table.
      RoundTrip({{"x-key-" + std::to_string(i), std::string(300, 'a' + round)}});
    }
  }
  EXPECT_LE(c_.table_size, KEST_CHTTP2_HPACK_ENCODER_MAX_TABLE_SIZE);
  EXPECT_EQ(c_.table_elems, parser_.table.entry_count);
}

TEST_F(HpackEncoderTest, InsertionCountersPast32Bits) {
  // Starts two below 2^32, so that inserting three entries carries the count across the 32-bit
  // limit. The expected c0bfbe (64, 63, 62) holds only if the index arithmetic keeps all 64 bits.
  c_.tail_remote_index = (uint64_t{1} << 32) - 2;
  const Headers headers = {{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}};
  RoundTrip(headers);
  EXPECT_EQ(kest_test::ToHex(RoundTrip(headers)), "c0bfbe");
  // Evictions move the tail past 2^32 and indices stay right.
  kest_chttp2_hpack_compressor_set_max_table_size(&c_, 70);
  // An entry counts 36 bytes and two need 72, so a table of 70 holds one, and each insertion here
  // evicts its predecessor.
  RoundTrip(headers);
  RoundTrip(headers);
  EXPECT_GT(c_.tail_remote_index, uint64_t{1} << 32);
}

TEST_F(HpackEncoderTest, RandomBatchesRoundTripThroughOurParser) {
  std::mt19937 rng(1234);
  for (uint32_t table_size : {4096u, 256u, 0u}) {
    // Compressor and parser are replaced together, because a fresh one paired with a used one
    // would start from different tables.
    kest_chttp2_hpack_compressor_destroy(&c_);
    kest_chttp2_hpack_compressor_init(&c_);
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
    kest_chttp2_hpack_compressor_set_max_table_size(&c_, table_size);
    for (int n = 0; n < 300; n++) {
      Headers headers;
      const int count = 1 + rng() % 8;
      for (int i = 0; i < count; i++) {
        // Twenty base names repeat often enough to hit the table, while values of up to 1999 bytes
        // overflow the 256-byte one.
        std::string key = "k" + std::to_string(rng() % 20);
        if (rng() % 4 == 0) key += "-bin";
        std::string value(rng() % 3 == 0 ? rng() % 2000 : rng() % 20, '\0');
        for (char &ch : value)
          ch = static_cast<char>(key.ends_with("-bin") ? rng() : 'a' + rng() % 26);
        headers.emplace_back(key, value);
      }
      RoundTrip(headers);
    }
  }
}

using HpackEncoderDeathTest = HpackEncoderTest;

// The batch is built outside EXPECT_DEATH, so the expected death comes from encoding it. The
// parentheses are escaped because the message is matched as a regular expression.
TEST_F(HpackEncoderDeathTest, ColonKeyAfterRegularOneIsAnAssertion) {
  TestBatch batch(Headers{{"x-a", "1"}, {":path", "/"}});
  EXPECT_DEATH(EncodeFrames(batch.get()),
               "Reserved header \\(colon-prefixed\\) happening after regular ones");
}

}  // namespace
