/*
 * Feeds hand-written HPACK bytes to the parser and checks the headers, the dynamic table, the
 * error codes and the memory it keeps. Most tests go through Parse, which handles one whole header
 * block; those that need control over frame ends, callbacks or split points call the parser
 * functions directly. Parser state carries over from block to block, so the order of blocks
 * matters. An error is final for a parser, and tests that go on after one destroy it and
 * initialise it again.
 */
#include "src/core/transport/chttp2/hpack_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test/core/util/hpack_util.h"

namespace {

using kest_test::FromHex;
using kest_test::Header;
using kest_test::Headers;
using kest_test::ParseHeaderBlock;

// Malformed input must give this code, while a block that exceeds a size cap must give kCalm. The
// tests keep the two apart because the peer is told which one it was.
const kest_chttp2_parse_error kCompressionError =
    kest_chttp2_connection_error(KEST_CHTTP2_COMPRESSION_ERROR, nullptr);
const kest_chttp2_parse_error kCalm =
    kest_chttp2_connection_error(KEST_CHTTP2_ENHANCE_YOUR_CALM, nullptr);

class HpackParserTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_chttp2_hpack_parser_init(&parser_); }
  void TearDown() override { kest_chttp2_hpack_parser_destroy(&parser_); }

  // Both local limit and peer's size, as after an acknowledged SETTINGS
  // frame that the examples of RFC 7541 assume.
  void SetTableSize(uint32_t size) {
    // The limit goes first: a current size above the limit is refused, so the other order would
    // fail when the table grows.
    kest_chttp2_hptbl_set_max_bytes(&parser_.table, size);
    ASSERT_TRUE(kest_chttp2_hptbl_set_current_table_size(&parser_.table, size));
  }

  // A non-zero piece cuts the input into chunks of that many bytes, which makes the parser stop
  // and resume inside fields; 0 feeds it whole.
  bool Parse(const std::string &wire, Headers *out, size_t piece = 0) {
    return ParseHeaderBlock(&parser_, wire, piece, out);
  }

  // Outlives the parser's use: it is constructed before SetUp and destroyed after TearDown.
  kest_test::ScopedMetadataContext metadata_;
  kest_chttp2_hpack_parser parser_;
};

// One header block and the state expected after it. table_size adds up name length, value length
// and 32 for each entry: custom-key with custom-header is 10 + 13 + 32 = 55.
struct Block {
  const char *wire_hex;
  Headers headers;
  Headers table;  // newest first
  uint32_t table_size;
};

// The blocks run in order through one parser, because later ones refer to entries that earlier
// ones added.
struct Example {
  const char *name;
  uint32_t table_size;
  std::vector<Block> blocks;
};

const Headers kReq1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Headers kReq2 = {{":method", "GET"},
                       {":scheme", "http"},
                       {":path", "/"},
                       {":authority", "www.example.com"},
                       {"cache-control", "no-cache"}};
const Headers kReq3 = {{":method", "GET"},
                       {":scheme", "https"},
                       {":path", "/index.html"},
                       {":authority", "www.example.com"},
                       {"custom-key", "custom-value"}};
// Fields found whole in the static table, such as :method GET, are not inserted, so the first
// request leaves just :authority: 10 + 15 + 32 = 57 bytes. The second adds 53 for a total of 110,
// the third 54 for 164.
const Headers kReqTable1 = {{":authority", "www.example.com"}};
const Headers kReqTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Headers kReqTable3 = {{"custom-key", "custom-value"},
                            {"cache-control", "no-cache"},
                            {":authority", "www.example.com"}};

const char kDate1[] = "Mon, 21 Oct 2013 20:13:21 GMT";
const char kDate2[] = "Mon, 21 Oct 2013 20:13:22 GMT";
const char kLocation[] = "https://www.example.com";
const char kCookie[] = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Headers kResp1 = {
    {":status", "302"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const Headers kResp2 = {
    {":status", "307"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const Headers kResp3 = {
    {":status", "200"},      {"cache-control", "private"}, {"date", kDate2},
    {"location", kLocation}, {"content-encoding", "gzip"}, {"set-cookie", kCookie}};
// These lists assume a table of 256 bytes. The first response fills 42 + 52 + 65 + 63 = 222 of
// them.
const Headers kRespTable1 = {
    {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}, {":status", "302"}};
// A new :status of 42 bytes would make 264, so the oldest entry, the 302 status, is evicted and
// the total is 222 again.
const Headers kRespTable2 = {
    {":status", "307"}, {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}};
// The new date evicts cache-control (235 in use), and content-encoding evicts the old date (222).
// The cookie entry counts 98, giving 320; dropping location still leaves 257, one too many, so the
// 307 status goes too and 215 remain.
const Headers kRespTable3 = {
    {"set-cookie", kCookie}, {"content-encoding", "gzip"}, {"date", kDate2}};

// RFC 7541 Appendix C.2 to C.6.
const std::vector<Example> &Examples() {
  // Reading the C.3 blocks shows how indices move. 82, 86 and 84 are static entries, and 41 is a
  // literal whose name is static entry 1. In the second block be (62) is :authority, the newest
  // entry; in the third it is bf (63), because cache-control was inserted after it.
  static const std::vector<Example> examples = {
      {"C.2.1 literal with indexing",
       4096,
       {{"400a637573746f6d2d6b65790d637573746f6d2d686561646572",
         {{"custom-key", "custom-header"}},
         {{"custom-key", "custom-header"}},
         55}}},
      {"C.2.2 literal without indexing",
       4096,
       {{"040c2f73616d706c652f70617468", {{":path", "/sample/path"}}, {}, 0}}},
      {"C.2.3 literal never indexed",
       4096,
       {{"100870617373776f726406736563726574", {{"password", "secret"}}, {}, 0}}},
      {"C.2.4 indexed", 4096, {{"82", {{":method", "GET"}}, {}, 0}}},
      {"C.3 requests",
       4096,
       {{"828684410f7777772e6578616d706c652e636f6d", kReq1, kReqTable1, 57},
        {"828684be58086e6f2d6361636865", kReq2, kReqTable2, 110},
        {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kReq3, kReqTable3, 164}}},
      {"C.4 requests with Huffman",
       4096,
       {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kReq1, kReqTable1, 57},
        {"828684be5886a8eb10649cbf", kReq2, kReqTable2, 110},
        {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kReq3, kReqTable3, 164}}},
      {"C.5 responses",
       256,
       {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a3231"
         "20474d546e1768747470733a2f2f7777772e6578616d706c652e636f6d",
         kResp1, kRespTable1, 222},
        {"4803333037c1c0bf", kResp2, kRespTable2, 222},
        {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a6970"
         "7738666f6f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d61"
         "67653d333630303b2076657273696f6e3d31",
         kResp3, kRespTable3, 215}}},
      {"C.6 responses with Huffman",
       256,
       {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad"
         "171863c78f0b97c8e9ae82ae43d3",
         kResp1, kRespTable1, 222},
        {"4883640effc1c0bf", kResp2, kRespTable2, 222},
        {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2"
         "e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         kResp3, kRespTable3, 215}}},
  };
  return examples;
}

TEST_F(HpackParserTest, Rfc7541ExamplesWholeAndByteByByte) {
  for (const Example &example : Examples()) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(testing::Message() << example.name << ", pieces of " << piece);
      // Each piece size starts from an empty table, or entries left by the previous pass would
      // shift the indices.
      kest_chttp2_hpack_parser_destroy(&parser_);
      kest_chttp2_hpack_parser_init(&parser_);
      SetTableSize(example.table_size);
      for (const Block &block : example.blocks) {
        Headers got;
        ASSERT_TRUE(Parse(FromHex(block.wire_hex), &got, piece));
        EXPECT_EQ(got, block.headers);
        // Comparing the table as well as the headers catches a wrong insertion or eviction that
        // this block's own fields would not reveal.
        EXPECT_EQ(kest_test::DynamicTable(&parser_.table), block.table);
        EXPECT_EQ(parser_.table.mem_used, block.table_size);
      }
    }
  }
}

TEST_F(HpackParserTest, MalformedBlocksAreDecodingErrors) {
  // Most cases sit just past a limit. 3fe21f is 31 + 98 + 31 * 128 = 4097, one above the default
  // 4096. A fifth byte of 0x10 would add 16 * 2^28 = 2^32. Huffman 0x18 is 'a' (00011) followed by
  // zeros where padding must be ones, and 1f ff pads with 11 ones. The base64 text "AB" leaves
  // non-zero bits after its one whole byte.
  const struct {
    const char *what;
    const char *wire_hex;
  } cases[] = {
      {"index 0", "80"},
      {"index past the static table with an empty dynamic table", "be"},
      {"large index", "ff80 01"},
      {"literal with an unknown indexed name", "7e 01 61"},
      {"literal without indexing, unknown name index", "0f 30 01 61"},
      {"size update above the limit", "3fe2 1f"},
      {"size update after a field", "82 20"},
      {"three size updates", "20 20 20"},
      {"integer overflow on byte 5", "ff ff ff ff ff 0f"},
      {"fifth byte above 15", "ff 80 80 80 80 10"},
      {"non-zero byte after byte 5", "ff 80 80 80 80 8f 81 00"},
      {"string length overflow", "00 7f ff ff ff ff 0f"},
      {"Huffman padding of zeros", "00 81 18 01 61"},
      {"Huffman padding longer than 7 bits", "00 82 1f ff 01 61"},
      {"Huffman EOS inside a string", "00 84 ff ff ff ff 01 61"},
      {"base64 of one character", "00 05 612d62696e 01 41"},
      {"base64 with trailing bits", "00 05 612d62696e 02 4142"},
      {"base64 with a character outside the alphabet", "00 05 612d62696e 04 41424321"},
      {"block ends inside a string", "00 01 61 05 6162"},
      {"block ends inside an integer", "ff 80"},
      {"block ends after the first byte", "40"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The case before left the parser failed, so without a new one the remaining cases would be
    // refused whatever their bytes.
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
    Headers got;
    EXPECT_FALSE(Parse(FromHex(c.wire_hex), &got));
    // A failed parser stays failed.
    const uint8_t indexed = 0x82;
    // A coding error is not a cap: the peer hears COMPRESSION_ERROR.
    EXPECT_EQ(kCompressionError, kest_chttp2_hpack_parser_parse(&parser_, &indexed, &indexed + 1));
  }
}

TEST_F(HpackParserTest, IntegerEdges) {
  // RFC 7541 C.1.1 and C.1.2, read as the 5-bit prefix of size updates.
  {
    // 2000 leaves room for 1337. In 3f9a0a the prefix is full, so the value is 31 + 26 + 10 * 128
    // = 1337, while 2a holds 10 in the prefix itself.
    kest_chttp2_hptbl_set_max_bytes(&parser_.table, 2000);
    Headers got;
    ASSERT_TRUE(Parse(FromHex("2a"), &got));
    EXPECT_EQ(parser_.table.current_table_size, 10u);
    ASSERT_TRUE(Parse(FromHex("3f9a0a"), &got));
    EXPECT_EQ(parser_.table.current_table_size, 1337u);
    // The same integers fed one byte at a time.
    ASSERT_TRUE(Parse(FromHex("2a"), &got, 1));
    // The block before this one set the size back to 10, so the 1337 checked next really comes
    // from the byte-wise pass.
    ASSERT_TRUE(Parse(FromHex("3f9a0a"), &got, 1));
    EXPECT_EQ(parser_.table.current_table_size, 1337u);
  }
  // 31 + 15 * 2^28, with zero groups after the fifth byte.
  kest_chttp2_hptbl_set_max_bytes(&parser_.table, UINT32_MAX);
  Headers got;
  // The fifth byte, 8f, supplies the top four bits. The 80 00 after it adds only zero groups and
  // is accepted, in contrast to the non-zero sixth byte among the malformed blocks.
  ASSERT_TRUE(Parse(FromHex("3f 80 80 80 80 8f 80 00"), &got));
  EXPECT_EQ(parser_.table.current_table_size, 31u + (15u << 28));
  // The largest value: UINT32_MAX exactly.
  ASSERT_TRUE(Parse(FromHex("3f e0 ff ff ff 0f"), &got));
  // The five bytes add up to UINT32_MAX - 31 and the prefix supplies the other 31, so one more
  // would overflow.
  EXPECT_EQ(parser_.table.current_table_size, UINT32_MAX);
  EXPECT_TRUE(got.empty());
}

TEST_F(HpackParserTest, SizeUpdates) {
  Headers got;
  // Two at the start of a block are fine, and each block may have them.
  ASSERT_TRUE(Parse(FromHex("20 3fe1 1f 82"), &got));
  // The first update sets 0 and the second 31 + 97 + 31 * 128 = 4096; the last one counts.
  EXPECT_EQ(parser_.table.current_table_size, 4096u);
  ASSERT_TRUE(Parse(FromHex("3f e1 01 82"), &got));
  EXPECT_EQ(parser_.table.current_table_size, 256u);
  // Not after a field, even when a new frame of the same block begins.
  const std::string first = FromHex("82");
  const std::string second = FromHex("20");
  // The callback is handed a reference to the element and has to release it. A lambda without
  // captures converts to a plain function pointer, so the output list travels through
  // header_callback_arg.
  parser_.header_callback = [](void *arg, kest_mdelem *md) {
    static_cast<Headers *>(arg)->emplace_back(kest_test::MdstrText(md->key), "");
    kest_mdelem_unref(md);
  };
  parser_.header_callback_arg = &got;
  auto bytes = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
  ASSERT_EQ(KEST_CHTTP2_PARSE_OK,
            kest_chttp2_hpack_parser_parse(&parser_, bytes(first), bytes(first) + 1));
  // Ends the frame but not the block. The parser must remember that a field was already seen,
  // otherwise the size update that follows would be accepted as if it opened a block.
  kest_chttp2_hpack_parser_end_frame(&parser_);
  EXPECT_EQ(kCompressionError,
            kest_chttp2_hpack_parser_parse(&parser_, bytes(second), bytes(second) + 1));
}

TEST_F(HpackParserTest, LocalLimitLoweredRequiresSizeUpdateBeforeAdding) {
  Headers got;
  ASSERT_TRUE(Parse(FromHex("4001610162"), &got));  // a: b, indexed
  // Lowers the limit while the table's current size is still 4096. Until the peer answers with a
  // size update, a field that adds an entry is refused.
  kest_chttp2_hptbl_set_max_bytes(&parser_.table, 100);
  EXPECT_FALSE(Parse(FromHex("4001630164"), &got));
  kest_chttp2_hpack_parser_destroy(&parser_);
  kest_chttp2_hpack_parser_init(&parser_);
  kest_chttp2_hptbl_set_max_bytes(&parser_.table, 100);
  got.clear();
  // 3f45 is 31 + 69 = 100, exactly the new limit, so the literal after it may be added.
  ASSERT_TRUE(Parse(FromHex("3f45 4001630164"), &got));
  EXPECT_EQ(got, (Headers{{"c", "d"}}));
  EXPECT_EQ(parser_.table.current_table_size, 100u);
}

TEST_F(HpackParserTest, BinaryValuesAreBase64Decoded) {
  // The wire carries base64 text and the parser must deliver the decoded bytes. "ABCD" stands for
  // the 6-bit groups 0, 1, 2, 3, which make 00 10 83. In the last case 0f 2f is 15 + 47 = 62, so
  // the -bin name comes from the dynamic table and still triggers decoding.
  const struct {
    const char *what;
    const char *wire_hex;
    std::string value;
  } cases[] = {
      {"4 characters", "00 05 612d62696e 04 41424344", std::string("\x00\x10\x83", 3)},
      {"4 characters, Huffman-coded", "00 05 612d62696e 84 86edebff",
       std::string("\x00\x10\x83", 3)},
      {"2 characters, low bits zero", "00 05 612d62696e 02 5a67", "f"},
      {"3 characters", "00 05 612d62696e 03 5a6d38", "fo"},
      {"padding is ignored", "00 05 612d62696e 04 5a673d3d", "f"},
      {"empty", "00 05 612d62696e 00", ""},
      {"by indexed name", "40 05 612d62696e 03 5a6d38 0f 2f 04 5a6d3976", "foo"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Headers got;
    ASSERT_TRUE(Parse(FromHex(c.wire_hex), &got));
    ASSERT_FALSE(got.empty());
    // Looks at the last field because the indexed-name case emits two.
    EXPECT_EQ(got.back(), Header("a-bin", c.value));
  }
}

TEST_F(HpackParserTest, EntryLargerThanTableEmptiesItAndIsStillEmitted) {
  // The first entry counts 1 + 1 + 32 = 34 bytes and fits in 64.
  SetTableSize(64);
  Headers got;
  ASSERT_TRUE(Parse(FromHex("4001610162"), &got));
  ASSERT_EQ(parser_.table.entry_count, 1u);
  const std::string long_value(40, 'v');
  // Length byte 0x28 is 40, so this entry would count 1 + 40 + 32 = 73. Being too large for the
  // table is not an error: the older entry is evicted, nothing is stored, and the field still
  // reaches the caller.
  ASSERT_TRUE(Parse(FromHex("4001 61 28") + long_value, &got));
  EXPECT_EQ(got.back(), Header("a", long_value));
  EXPECT_EQ(parser_.table.entry_count, 0u);
  EXPECT_EQ(parser_.table.mem_used, 0u);
}

// A block split into two pieces at every byte parses to the same fields: inside a
// string (which then continues in the next frame of the block) and inside the priority
// bytes of a HEADERS frame.
TEST_F(HpackParserTest, BlocksSplitAtEveryByteParseTheSame) {
  const struct {
    const char *what;
    const char *wire_hex;
    bool has_priority;
    Headers headers;
  } cases[] = {
      {"literal with new name", "00 03 6b6579 05 76616c7565", false, {{"key", "value"}}},
      {"priority fields, then an indexed field", "8000000010 82", true, {{":method", "GET"}}},
  };
  for (const auto &c : cases) {
    const std::string wire = FromHex(c.wire_hex);
    // Both ends are included, so an empty first piece and an empty second piece are covered as
    // well.
    for (size_t split = 0; split <= wire.size(); split++) {
      SCOPED_TRACE(std::string(c.what) + ", split at " + std::to_string(split));
      Headers got;
      parser_.header_callback = [](void *arg, kest_mdelem *md) {
        static_cast<Headers *>(arg)->emplace_back(kest_test::MdstrText(md->key),
                                                  kest_test::MdstrText(md->value));
        kest_mdelem_unref(md);
      };
      parser_.header_callback_arg = &got;
      // Has to be set before the parse: it makes the parser take the first five bytes, a four-byte
      // stream dependency and a weight, as priority data. Without it 0x80 would be read as an
      // indexed field with index 0, which is an error.
      if (c.has_priority) kest_chttp2_hpack_parser_set_has_priority(&parser_);
      auto *b = reinterpret_cast<const uint8_t *>(wire.data());
      ASSERT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_hpack_parser_parse(&parser_, b, b + split));
      // Stopped inside the field: a block may not end here.
      if (!c.has_priority && split > 0 && split < wire.size()) {
        // Left out for the priority case, where a split right after the five bytes falls between
        // the priority data and the first field rather than inside a field.
        EXPECT_FALSE(kest_chttp2_hpack_parser_is_at_boundary(&parser_));
      }
      ASSERT_EQ(KEST_CHTTP2_PARSE_OK,
                kest_chttp2_hpack_parser_parse(&parser_, b + split, b + wire.size()));
      // Closing the block lets the same parser take the next split from a clean start. Neither
      // wire adds to the dynamic table, so the passes do not affect one another.
      ASSERT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_hpack_parser_end_header_block(&parser_));
      EXPECT_EQ(got, c.headers);
    }
  }
}

TEST_F(HpackParserTest, BlocksPastTheCapsAreRefusedWithBoundedMemory) {
  // Wire cap: one literal whose value keeps coming in CONTINUATION frames.
  {
    Headers got;
    // The length is 127 + 1 + 127 * 128 + 63 * 16384 = 1048576. It is refused as soon as it has
    // been read, before a single byte of the value arrives.
    const std::string start = FromHex("00 01 61 7f 81 ff 3f");  // value of 1 MiB
    auto *b = reinterpret_cast<const uint8_t *>(start.data());
    EXPECT_EQ(kCalm, kest_chttp2_hpack_parser_parse(&parser_, b, b + start.size()));
  }
  {
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
    Headers got;
    parser_.header_callback = [](void *, kest_mdelem *md) { kest_mdelem_unref(md); };
    // A size update whose integer never ends costs wire bytes only.
    const std::string start = FromHex("3f 80 80 80 80 80");
    // 0x80 is a continuation byte with no value bits, so the integer stays valid and unfinished
    // for as long as these arrive.
    const std::string zeros(1000, '\x80');
    auto *b = reinterpret_cast<const uint8_t *>(start.data());
    ASSERT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_hpack_parser_parse(&parser_, b, b + start.size()));
    size_t fed = start.size();
    kest_chttp2_parse_error last = KEST_CHTTP2_PARSE_OK;
    // The second condition makes the loop end, and the checks below fail, if the cap never
    // triggers.
    while (!kest_chttp2_parse_failed(last) && fed < 10 * KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES) {
      b = reinterpret_cast<const uint8_t *>(zeros.data());
      last = kest_chttp2_hpack_parser_parse(&parser_, b, b + zeros.size());
      fed += zeros.size();
    }
    EXPECT_EQ(kCalm, last);
    EXPECT_GT(fed, KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES);
    // The error has to come within the chunk that crosses the cap, so the overshoot is at most one
    // chunk.
    EXPECT_LE(fed, KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES + zeros.size());
  }
  {
    // Many small literals: their decoded size passes the cap before the
    // wire bytes do, and the buffers stay small.
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
    parser_.header_callback = [](void *, kest_mdelem *md) { kest_mdelem_unref(md); };
    // One field takes 130 bytes on the wire but counts 1 + 126 + 32 = 159 towards the decoded
    // size, which is why that cap is reached first.
    const std::string field = FromHex("00 01 61 7e") + std::string(0x7e, 'x');
    size_t fed = 0;
    kest_chttp2_parse_error last = KEST_CHTTP2_PARSE_OK;
    while (!kest_chttp2_parse_failed(last) && fed < 10 * KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES) {
      auto *b = reinterpret_cast<const uint8_t *>(field.data());
      last = kest_chttp2_hpack_parser_parse(&parser_, b, b + field.size());
      fed += field.size();
    }
    EXPECT_EQ(kCalm, last);
    // Turns the bytes fed into a number of fields times 159; the slack of two fields covers the
    // one that was refused.
    EXPECT_LE(fed / field.size() * (1 + 0x7e + 32),
              KEST_CHTTP2_HPACK_MAX_HEADER_LIST_SIZE + 2 * (1 + 0x7e + 32));
    // The values together go far beyond this, so the bound shows that the buffer is reused from
    // field to field rather than growing with the block.
    EXPECT_LE(parser_.value_buf.capacity, 4096u);
  }
  {
    // A Huffman string within the wire cap whose decoded bytes are not.
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
    // The declared length is 127 + 1 + 124 * 128 + 3 * 16384 = 65152 coded bytes. A zero byte
    // stream decodes to '0' characters of 5 bits each, so the 60000 bytes sent would yield 96000
    // characters. The decoded size has to be checked while the string is still coming in.
    const std::string wire = FromHex("00 01 61 ff 81 fc 03") + std::string(60000, '\0');
    auto *b = reinterpret_cast<const uint8_t *>(wire.data());
    EXPECT_EQ(kCalm, kest_chttp2_hpack_parser_parse(&parser_, b, b + wire.size()));
    EXPECT_LE(parser_.value_buf.capacity, 2 * KEST_CHTTP2_HPACK_MAX_HEADER_LIST_SIZE + 4096);
  }
  {
    // Decoded cap: a 4000-byte entry in the table, then one-byte indices.
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
    Headers got;
    const std::string value(4000, 'v');
    // The length is 127 + 33 + 30 * 128 = 4000, and the entry counts 4033, which still fits in the
    // default table of 4096.
    ASSERT_TRUE(Parse(FromHex("4001617f a11e") + value, &got));
    std::string indices(17, '\xbe');  // 17 x 4033 bytes > 64 KiB, in 17 wire bytes
    int emitted = 0;
    parser_.header_callback = [](void *arg, kest_mdelem *md) {
      ++*static_cast<int *>(arg);
      kest_mdelem_unref(md);
    };
    parser_.header_callback_arg = &emitted;
    auto *b = reinterpret_cast<const uint8_t *>(indices.data());
    EXPECT_EQ(kCalm, kest_chttp2_hpack_parser_parse(&parser_, b, b + indices.size()));
    // 16 * 4033 = 64528 stays below 65536 and the seventeenth would reach 68561, so that one is
    // refused before it gets to the callback.
    EXPECT_EQ(emitted, 16);
  }
  {
    // Just below both caps the same kinds of block pass, in every block.
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
    Headers got;
    const std::string value(4000, 'v');
    ASSERT_TRUE(Parse(FromHex("4001617f a11e") + value, &got));
    // Three blocks of 64528 bytes each pass, which shows that the count starts again with each
    // block; a running total would exceed the cap in the second.
    for (int block = 0; block < 3; block++) {
      got.clear();
      ASSERT_TRUE(Parse(std::string(16, '\xbe'), &got));
      EXPECT_EQ(got.size(), 16u);
    }
  }
}

// Garbage and corrupted blocks: every outcome is a clean success or error,
// never a crash, a leak or a read past the input (run under ASan in CI).
TEST_F(HpackParserTest, RandomAndCorruptedInputIsHandledSafely) {
  std::mt19937 rng(99);
  std::vector<std::string> seeds;
  for (const Example &example : Examples()) {
    // Valid blocks serve as seeds, so that corrupted copies get deeper into the parser than pure
    // noise does.
    for (const Block &block : example.blocks) seeds.push_back(FromHex(block.wire_hex));
  }
  for (int round = 0; round < 3000; round++) {
    std::string wire;
    if (round % 2 == 0) {
      wire.resize(rng() % 64);
      for (char &c : wire) c = static_cast<char>(rng());
    } else {
      wire = seeds[rng() % seeds.size()];
      for (int flips = 1 + rng() % 3; flips > 0; flips--) {
        // Overwrites up to three random bytes. The modulo is well defined because none of the
        // example blocks is empty.
        wire[rng() % wire.size()] = static_cast<char>(rng());
      }
    }
    // Between these resets accepted rounds leave their table entries and sizes behind, so later
    // input also meets a parser with history.
    if (round % 50 == 0) {
      kest_chttp2_hpack_parser_destroy(&parser_);
      kest_chttp2_hpack_parser_init(&parser_);
    }
    Headers got;
    if (Parse(wire, &got, 1 + rng() % 8)) {
      // Accepted: the block ended between fields, and the next one may start.
      EXPECT_TRUE(kest_chttp2_hpack_parser_is_at_boundary(&parser_)) << "round " << round;
      continue;
    }
    // Refused: with a code for the peer, and the parser stays failed.
    const uint8_t indexed = 0x82;
    // 0x82 names a static entry and would succeed on a working parser, so an error here can come
    // only from the earlier failure.
    kest_chttp2_parse_error again =
        kest_chttp2_hpack_parser_parse(&parser_, &indexed, &indexed + 1);
    EXPECT_TRUE(again == kCompressionError || again == kCalm)
        << "round " << round << ": code " << again.code;
    // Needed after each refusal, otherwise the rounds up to the next reset would fail at once and
    // test nothing.
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_chttp2_hpack_parser_init(&parser_);
  }
}

}  // namespace
