// Encodes seeded random metadata batches with our encoder and checks that
// two independent decoders get the same headers back: our own parser, and
// Python's hpack package (Debian python3-hpack, run with /usr/bin/python3).
// test-timeout: 180
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "src/core/transport/chttp2/bin_encoder.h"
#include "src/core/transport/chttp2/hpack_encoder.h"
#include "src/core/transport/chttp2/hpack_parser.h"
#include "test/core/util/hpack_util.h"

namespace {

using kest_test::Frame;
using kest_test::Header;
using kest_test::Headers;
using kest_test::TestBatch;
using kest_test::ToHex;

constexpr char kPython[] = "/usr/bin/python3";
// Three table sizes times 3400 gives 10200 blocks, just above the 10000 that the test demands
// further down.
constexpr int kBatchesPerTableSize = 3400;
// Python's decoder refuses header lists above 64 KiB by default, as ours.
constexpr size_t kMaxListSize = 60000;

// Gives the text form in which a binary value is compared on the Python side. The characters are
// copied into the string before the slice that holds them is released.
std::string Base64(const std::string &raw) {
  zup_slice in = zup_slice_from_copied_buffer(raw.data(), raw.size());
  zup_slice out = kest_chttp2_base64_encode(in);
  std::string text(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(out)), ZUP_SLICE_LENGTH(out));
  zup_slice_unref(out);
  zup_slice_unref(in);
  return text;
}

bool IsBinary(const std::string &key) { return kest_is_binary_header(key.data(), key.size()) != 0; }

// Headers shaped like real calls: a few pseudo-headers first, then names
// from a small pool (so that indexing and eviction happen) and some fresh
// ones, short and long values, binary values of any bytes.
class BatchGenerator {
 public:
  explicit BatchGenerator(uint32_t seed) : rng_(seed) {}

  // Builds one batch. The add helper counts a field as HPACK does, name plus wire value plus 32,
  // and drops one that would pass kMaxListSize; a later, smaller field may still fit.
  // Pseudo-headers come first because the encoder asserts on a colon key after a regular one.
  Headers Next() {
    Headers h;
    size_t list_size = 0;
    auto add = [&](std::string key, std::string value) {
      const size_t wire_value =
          IsBinary(key) ? kest_chttp2_base64_encoded_length(value.size()) : value.size();
      if (list_size + key.size() + wire_value + 32 > kMaxListSize) return;
      list_size += key.size() + wire_value + 32;
      h.emplace_back(std::move(key), std::move(value));
    };
    if (Chance(3)) add(":path", "/pkg.Service/Method" + std::to_string(Below(20)));
    if (Chance(2)) add(":authority", "host" + std::to_string(Below(3)) + ":443");
    const int count = static_cast<int>(Below(12));
    for (int i = 0; i < count; i++) {
      // About one name in five is new, which pushes older entries out; the others come from the
      // pool and can be found again.
      std::string key = Chance(5) ? "x-fresh-" + std::to_string(rng_()) : kNames[Below(kNameCount)];
      if (Chance(6)) key += "-bin";
      add(key, IsBinary(key) ? Bytes() : Text());
    }
    return h;
  }

  bool Chance(uint32_t one_in) { return rng_() % one_in == 0; }
  uint32_t Below(uint32_t n) { return rng_() % n; }

 private:
  size_t Length() {
    // 8000 to 27999 bytes. Bytes() halves the result, since base64 makes the value longer again on
    // the wire.
    if (Chance(40)) return 8000 + Below(20000);  // long: split across frames
    if (Chance(8)) return 100 + Below(900);
    return Below(24);
  }

  std::string Text() {
    if (Chance(2)) return "value-" + std::to_string(Below(8));  // repeats get indexed
    std::string s(Length(), ' ');
    // 0x20 to 0x7e, the printable ASCII characters including space.
    for (char &c : s) c = static_cast<char>(0x20 + Below(0x5f));
    return s;
  }

  std::string Bytes() {
    // Zero to three bytes. The length is passed explicitly because the literal starts with NUL.
    if (Chance(2)) return std::string("\x00\x01\x02", Below(4));
    std::string s(Length() / 2, '\0');
    for (char &c : s) c = static_cast<char>(rng_());
    return s;
  }

  static constexpr int kNameCount = 12;
  static constexpr const char *kNames[kNameCount] = {
      "content-type", "te",           "user-agent", "kest-encoding", "kest-accept-encoding",
      "x-request-id", "x-user",       "x-trace",    "cookie",        "a",
      "x-span",       "authorization"};
  std::mt19937 rng_;
};

TEST(HpackInteropTest, RandomBatchesDecodeAlikeWithOurParserAndPythonHpack) {
  ASSERT_EQ(access(kPython, X_OK), 0) << kPython << " is missing";
  ASSERT_EQ(system("/usr/bin/python3 -c 'import hpack' 2>/dev/null"), 0)
      << "Python's hpack package is missing: install python3-hpack";

  kest_test::ScopedMetadataContext metadata;
  // A writable array, because mkstemp replaces the X's in place. The descriptor is closed at once;
  // the file is then written through the stream and read by the script under the same name.
  char path[] = "/tmp/kest_hpack_interop_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream script_input(path);

  int blocks = 0;
  for (uint32_t table_size : {4096u, 256u, 0u}) {
    SCOPED_TRACE(testing::Message() << "table size " << table_size);
    kest_chttp2_hpack_compressor c;
    kest_chttp2_hpack_compressor_init(&c);
    kest_chttp2_hpack_parser parser;
    kest_chttp2_hpack_parser_init(&parser);
    // The parser's limit is set before the first block. For 256 and 0 it is below the parser's
    // starting size, so the compressor's first block has to open with a size update before it may
    // add entries.
    kest_chttp2_hptbl_set_max_bytes(&parser.table, table_size);
    kest_chttp2_hpack_compressor_set_max_table_size(&c, table_size);
    // The file is a list of lines: S and a table size start a run, B holds a block in hex, H a
    // name and value in hex, and E closes the batch.
    script_input << "S " << table_size << "\n";
    BatchGenerator gen(20240 + table_size);
    for (int n = 0; n < kBatchesPerTableSize; n++) {
      Headers headers = gen.Next();
      TestBatch batch(headers);
      // Drawing from the generator's own random numbers keeps the choice of batches and timeouts
      // repeatable for a seed.
      if (gen.Chance(10)) {
        batch.get()->deadline = zup_time_add(
            zup_now(ZUP_CLOCK_REALTIME), zup_time_from_millis(1 + gen.Below(100000), ZUP_TIMESPAN));
      }
      zup_slice_buffer out;
      zup_slice_buffer_init(&out);
      // Odd stream ids 1, 3, 5 and so on, the ones HTTP/2 gives to streams opened by a client.
      kest_chttp2_encode_header(&c, 1 + 2 * n, batch.get(), 0, &out);
      std::string block;
      for (const Frame &f : kest_test::SplitFrames(kest_test::Flatten(&out))) block += f.payload;
      zup_slice_buffer_destroy(&out);

      Headers got;
      ASSERT_TRUE(kest_test::ParseHeaderBlock(&parser, block, 0, &got)) << "batch " << n;
      // The timeout depends on the clock and cannot be predicted, so the decoded one joins the
      // expected list. The Python side is then held to the value our parser read.
      if (got.size() == headers.size() + 1 && got.back().first == "kest-timeout") {
        headers.push_back(got.back());
      }
      ASSERT_EQ(got, headers) << "batch " << n;

      script_input << "B " << ToHex(block) << "\n";
      for (const auto &[key, value] : headers) {
        // Binary values are written as base64 text, the form they have on the wire, whereas our
        // parser has already decoded them.
        script_input << "H " << ToHex(key) << " " << ToHex(IsBinary(key) ? Base64(value) : value)
                     << "\n";
      }
      script_input << "E\n";
      blocks++;
    }
    // Our parser counts binary values by their decoded bytes, so its table
    // may keep more entries than the peer model: a harmless superset.
    EXPECT_GE(parser.table.entry_count, c.table_elems);
    kest_chttp2_hpack_parser_destroy(&parser);
    kest_chttp2_hpack_compressor_destroy(&c);
  }
  // Closing flushes the stream; without it the script could read a file whose end is missing.
  script_input.close();
  ASSERT_GE(blocks, 10000);

  const std::string command = std::string(kPython) + " " + KEST_SOURCE_DIR +
                              "/test/core/transport/chttp2/hpack_interop_decode.py " + path;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) report += buffer;
  // The output was read to its end first, so the child cannot block on a full pipe. A status of 0
  // means that it exited normally with code 0.
  const int status = pclose(pipe);
  // Removed before the two checks, so a mismatch does not leave the file behind.
  unlink(path);
  EXPECT_EQ(status, 0) << report;
  // The count has to match as well, so a script that stops early without an error still fails the
  // test.
  EXPECT_EQ(report, "ok " + std::to_string(blocks) + "\n");
}

}  // namespace
