/*
 * Runs kest_msg_compress and kest_msg_decompress over slice buffers and checks return values,
 * output bytes, slice layout, log lines and memory use. Compressed input for the decompression
 * tests comes mostly from ZlibCompress and CompressedZeros, so the library is judged against zlib
 * and not just against itself. Output buffers often start with a known prefix slice, which shows
 * that success appends and that failure leaves the buffer as it was. The last two tests watch the
 * allocation hooks: one bounds the peak memory of an oversized stream, the other checks that
 * allocations pass through the hooks and are all released.
 */
#include "src/core/compression/message_compress.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/compression_util.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::AddPieces;
using kest_test::CompressedZeros;
using kest_test::ScopedLogCapture;
using kest_test::SliceBuffer;
using kest_test::SliceBufferText;
using kest_test::ZlibCompress;

constexpr kest_compression_algorithm kZlibAlgorithms[] = {KEST_COMPRESS_DEFLATE,
                                                          KEST_COMPRESS_GZIP};
// One past the last real algorithm. The log text expected in InvalidAlgorithmIsLogged shows that
// its value is 3.
constexpr auto kInvalidAlgorithm = KEST_COMPRESS_ALGORITHMS_COUNT;

// The pointer starts unset and is read only after the lookup reports success, so an invalid
// algorithm gives the fixed text.
std::string algorithm_name(kest_compression_algorithm algorithm) {
  char *name;
  return kest_compression_algorithm_name(algorithm, &name) ? name : "invalid";
}

// A slice that output buffers start with, to show that the functions append and that
// a failure leaves what was there.
const std::string kPrefix = "bytes already in the output buffer";

// One message and the way it is sliced. The shrinks field picks both the expected return value of
// compression and the checks that follow it.
struct RoundTripCase {
  const char *what;
  std::string message;
  size_t piece;  // slice size of the input
  bool shrinks;  // whether compression pays
};

// The slice sizes matter as much as the contents: ten bytes in threes end in a slice of one byte,
// 1-byte slices give the compressor one byte at a time, and 4093 does not divide 1 MiB. Random
// bytes have no redundancy to remove, so that case must be passed through although it is large.
std::vector<RoundTripCase> round_trip_cases() {
  return {
      {"empty", "", 1, false},
      {"ten bytes", "0123456789", 3, false},
      {"repetitive 10000 bytes", std::string(10000, 'a'), 10000, true},
      {"text in 1-byte slices", kest_test::WordText(3000, 1), 1, true},
      {"1 MiB of text in odd slices", kest_test::WordText(1 << 20, 2), 4093, true},
      {"text of one output slice's size", kest_test::WordText(KEST_MSG_COMPRESS_SLICE_SIZE, 3),
       KEST_MSG_COMPRESS_SLICE_SIZE, true},
      {"random 256 KiB", kest_test::RandomBytes(256 << 10, 4), 65536, false},
  };
}

// Takes each message through compression and back. When compression declines, the message itself
// is no compressed stream, so the second half decompresses a stream made by zlib instead.
TEST(MessageCompressTest, RoundTripsEveryMessage) {
  for (kest_compression_algorithm algorithm : kZlibAlgorithms) {
    for (const RoundTripCase &c : round_trip_cases()) {
      SCOPED_TRACE(algorithm_name(algorithm) + ": " + c.what);
      SliceBuffer input, compressed, plain;
      AddPieces(input.get(), c.message, c.piece);
      // Taken before the call, to show afterwards that compression neither removed nor added input
      // slices.
      const size_t input_count = input->count;
      // The prefix becomes slice 0, so whatever compression adds starts at index 1.
      zup_slice_buffer_add(compressed.get(), zup_slice_from_copied_string(kPrefix.c_str()));

      // The return value tells the two outcomes apart: 1 means the output is compressed, 0 means
      // the message was appended as it is.
      ASSERT_EQ(kest_msg_compress(algorithm, input.get(), compressed.get()), c.shrinks ? 1 : 0);
      // The input is never changed.
      EXPECT_EQ(input->count, input_count);
      EXPECT_EQ(SliceBufferText(input.get()), c.message);
      std::string wire = SliceBufferText(compressed.get());
      // Must hold before the prefix is cut off below; what is left in wire is then exactly what
      // the call appended.
      ASSERT_EQ(wire.substr(0, kPrefix.size()), kPrefix);
      wire.erase(0, kPrefix.size());
      if (!c.shrinks) {
        // The message goes as it is, as references to the same slices.
        EXPECT_EQ(wire, c.message);
        // Also keeps the index 1 + i in the loop below inside the output buffer.
        ASSERT_EQ(compressed->count, 1 + input->count);
        for (size_t i = 0; i < input->count; i++) {
          // Equal addresses are asked just of slices with a refcount; for the others the
          // comparison of bytes above has to do.
          if (input->slices[i].refcount == nullptr) continue;
          EXPECT_EQ(ZUP_SLICE_START_PTR(compressed->slices[1 + i]),
                    ZUP_SLICE_START_PTR(input->slices[i]));
        }
        // A message that does not shrink still round trips through zlib's own form.
        wire = ZlibCompress(algorithm, c.message);
      } else {
        EXPECT_LT(wire.size(), c.message.size());
        // Output grows in slices of the fixed size; only the last is partly filled.
        for (size_t i = 1; i + 1 < compressed->count; i++) {
          // Index 0 is the prefix and the last index may be partly filled, so both are left out.
          // With five slices in the buffer, 1, 2 and 3 are checked.
          EXPECT_EQ(ZUP_SLICE_LENGTH(compressed->slices[i]), size_t{KEST_MSG_COMPRESS_SLICE_SIZE});
        }
      }

      SliceBuffer wire_slices;
      AddPieces(wire_slices.get(), wire, c.piece);
      // Decompression must append too, so the expected text below is the prefix followed by the
      // message.
      zup_slice_buffer_add(plain.get(), zup_slice_from_copied_string(kPrefix.c_str()));
      ASSERT_EQ(kest_msg_decompress(algorithm, wire_slices.get(), plain.get(),
                                    KEST_MSG_DECOMPRESS_MAX_BYTES),
                1);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing messages of up to 1 MiB.
      EXPECT_TRUE(SliceBufferText(plain.get()) == kPrefix + c.message);
    }
  }
}

// Checks the wire format from both sides: the first bytes of the library's own output, then the
// library's reading of a stream that zlib made from the same text.
TEST(MessageCompressTest, ZlibReadsWhatIsCompressed) {
  const std::string message = kest_test::WordText(50000, 5);
  for (kest_compression_algorithm algorithm : kZlibAlgorithms) {
    SliceBuffer input, compressed;
    AddPieces(input.get(), message, 777);
    ASSERT_EQ(kest_msg_compress(algorithm, input.get(), compressed.get()), 1);
    const std::string wire = SliceBufferText(compressed.get());
    ASSERT_GE(wire.size(), 2u);
    const auto b0 = static_cast<uint8_t>(wire[0]), b1 = static_cast<uint8_t>(wire[1]);
    if (algorithm == KEST_COMPRESS_GZIP) {
      EXPECT_EQ(b0, 0x1f);
      EXPECT_EQ(b1, 0x8b);
      EXPECT_EQ(static_cast<uint8_t>(wire[2]), 8) << "method deflate";
    } else {
      // A zlib header: method 8 with a 32 KiB window, and a valid check value.
      EXPECT_EQ(b0, 0x78);
      // The two header bytes, read as one big-endian number, must be a multiple of 31. With 0x78
      // first, 120 * 256 = 30720 leaves 30, so the second byte must leave 1, as 0x9c (156 = 5 * 31
      // + 1) does.
      EXPECT_EQ((b0 * 256 + b1) % 31, 0);
    }
    // zlib itself reads it back.
    SliceBuffer from_zlib, plain;
    // The piece size is larger than the stream, so all of it arrives in a single slice, unlike the
    // 777-byte pieces above.
    AddPieces(from_zlib.get(), ZlibCompress(algorithm, message), 100000);
    ASSERT_EQ(
        kest_msg_decompress(algorithm, from_zlib.get(), plain.get(), KEST_MSG_DECOMPRESS_MAX_BYTES),
        1);
    EXPECT_TRUE(SliceBufferText(plain.get()) == message);
  }
}

// Both calls append to the same output, which therefore holds the input twice. 100 bytes in pieces
// of 40 make three slices, so output slice 4 must point at the bytes of input slice 1. Compression
// returns 0 because nothing was compressed, while decompression returns 1 for success.
TEST(MessageCompressTest, IdentityPassesReferences) {
  SliceBuffer input, output;
  AddPieces(input.get(), kest_test::WordText(100, 6), 40);
  EXPECT_EQ(kest_msg_compress(KEST_COMPRESS_IDENTITY, input.get(), output.get()), 0);
  EXPECT_EQ(kest_msg_decompress(KEST_COMPRESS_IDENTITY, input.get(), output.get(),
                                KEST_MSG_DECOMPRESS_MAX_BYTES),
            1);
  ASSERT_EQ(output->count, 2 * input->count);
  for (size_t i = 0; i < output->count; i++) {
    EXPECT_EQ(ZUP_SLICE_START_PTR(output->slices[i]),
              ZUP_SLICE_START_PTR(input->slices[i % input->count]));
  }
}

// The two directions treat an unknown algorithm differently: compression falls back to passing the
// message on, while decompression fails. Each call logs one error.
TEST(MessageCompressTest, InvalidAlgorithmIsLogged) {
  SliceBuffer input, output;
  AddPieces(input.get(), std::string(5000, 'x'), 5000);
  ScopedLogCapture capture;
  // Compression still carries the message; decompression leaves the output alone.
  EXPECT_EQ(kest_msg_compress(kInvalidAlgorithm, input.get(), output.get()), 0);
  EXPECT_TRUE(SliceBufferText(output.get()) == std::string(5000, 'x'));
  EXPECT_EQ(kest_msg_decompress(kInvalidAlgorithm, input.get(), output.get(),
                                KEST_MSG_DECOMPRESS_MAX_BYTES),
            0);
  // Still the one slice that the compression call added, so the failed decompression appended
  // nothing.
  EXPECT_EQ(output->count, 1u);
  const std::vector<kest_test::CapturedLog> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto &line : lines) {
    EXPECT_EQ(line.severity, ZUP_LOG_SEVERITY_ERROR);
    EXPECT_EQ(line.message, "invalid compression algorithm 3");
  }
}

// Decompresses wire (split into slices of piece bytes) into an output that holds
// kPrefix; expects failure with the output as it was.
void expect_decompress_fails(kest_compression_algorithm algorithm, const std::string &wire,
                             size_t piece) {
  SliceBuffer input, output;
  AddPieces(input.get(), wire, piece);
  zup_slice_buffer_add(output.get(), zup_slice_from_copied_string(kPrefix.c_str()));
  // Kept for its address: the check at the end must find the very same slice in place, not an
  // equal copy put back after the failure.
  const zup_slice first = output->slices[0];
  EXPECT_EQ(
      kest_msg_decompress(algorithm, input.get(), output.get(), KEST_MSG_DECOMPRESS_MAX_BYTES), 0);
  // Stops the helper before slices[0] is read from a buffer that might be empty.
  ASSERT_EQ(output->count, 1u);
  EXPECT_EQ(output->length, kPrefix.size());
  EXPECT_EQ(ZUP_SLICE_START_PTR(output->slices[0]), ZUP_SLICE_START_PTR(first));
}

// The deflate and gzip algorithms wrap the same kind of data in different headers and trailers, so
// neither may accept the other's stream. Plain text and empty input must fail as well.
TEST(MessageDecompressTest, WrongFormatFails) {
  const std::string message = kest_test::WordText(20000, 7);
  ScopedLogCapture quiet;
  expect_decompress_fails(KEST_COMPRESS_DEFLATE, ZlibCompress(KEST_COMPRESS_GZIP, message), 512);
  expect_decompress_fails(KEST_COMPRESS_GZIP, ZlibCompress(KEST_COMPRESS_DEFLATE, message), 512);
  for (kest_compression_algorithm algorithm : kZlibAlgorithms) {
    SCOPED_TRACE(algorithm_name(algorithm));
    expect_decompress_fails(algorithm, message, 4096);
    // No bytes at all are not a stream either.
    expect_decompress_fails(algorithm, "", 1);
  }
}

TEST(MessageDecompressTest, TruncatedStreamFails) {
  // Long enough to need several output slices, so that a cut can fall anywhere.
  const std::string message = kest_test::WordText(30000, 8);
  ScopedLogCapture quiet;
  for (kest_compression_algorithm algorithm : kZlibAlgorithms) {
    const std::string wire = ZlibCompress(algorithm, message);
    // Tries each proper prefix, from no bytes to all but the last one. The longest ones hold all
    // the compressed data and lack just part of the trailer, so reaching the end of the data is
    // not enough for success.
    for (size_t cut = 0; cut < wire.size(); cut++) {
      SCOPED_TRACE(algorithm_name(algorithm) + " cut at " + std::to_string(cut));
      expect_decompress_fails(algorithm, wire.substr(0, cut), 97);
    }
  }
}

TEST(MessageDecompressTest, CorruptedStreamFails) {
  const std::string message = kest_test::WordText(8000, 9);
  ScopedLogCapture quiet;
  for (kest_compression_algorithm algorithm : kZlibAlgorithms) {
    const std::string wire = ZlibCompress(algorithm, message);
    // A gzip header's time, extra flags and system bytes (4 to 9) carry no meaning;
    // every other byte is covered by the format or its checksum, except the unused
    // high bits of the last byte of compressed data before the checksum.
    const size_t first = algorithm == KEST_COMPRESS_GZIP ? 10 : 0;
    // A gzip stream ends in 8 bytes of checksum and length, a zlib stream in a 4-byte checksum.
    // For a 1000-byte gzip stream this gives 1000 - 8 - 1 = 991, the last byte before the trailer
    // at 992 to 999.
    const size_t last_data = wire.size() - (algorithm == KEST_COMPRESS_GZIP ? 8 : 4) - 1;
    for (size_t at = first; at < wire.size(); at++) {
      for (uint8_t bit : {0x01, 0x80}) {
        // Deflate fills each byte from its lowest bit, so padding at the end sits in the high
        // bits. Flipping one of those can leave a valid stream, and the failure expected here
        // would not come.
        if (at == last_data && bit == 0x80) continue;
        std::string bad = wire;
        bad[at] = static_cast<char>(bad[at] ^ bit);
        expect_decompress_fails(algorithm, bad, 64);
        // The helper's own checks do not say which byte was changed. This adds the position and
        // stops at the first failure, since the loops would otherwise report many more.
        if (::testing::Test::HasFailure()) {
          ADD_FAILURE() << algorithm_name(algorithm) << ": byte " << at << " bit " << int(bit)
                        << " of " << wire.size();
          return;
        }
      }
    }
  }
}

// The first call puts the extra byte in the stream's own slice; in the second the stream fills one
// slice exactly and the extra bytes start the next. Leftover input must be noticed in both places.
TEST(MessageDecompressTest, BytesAfterTheStreamFail) {
  const std::string message = kest_test::WordText(3000, 10);
  ScopedLogCapture capture;
  for (kest_compression_algorithm algorithm : kZlibAlgorithms) {
    const std::string wire = ZlibCompress(algorithm, message);
    // In the same slice as the end of the stream, and in a slice after it.
    expect_decompress_fails(algorithm, wire + "x", wire.size() + 1);
    expect_decompress_fails(algorithm, wire + "trailing", wire.size());
  }
  for (const auto &line : capture.lines()) {
    EXPECT_EQ(line.message, "zlib: not all input consumed");
  }
}

// The limit is 104857600 bytes, which is 100 MiB, and it is inclusive: exactly that much is
// accepted and one byte more is refused.
TEST(MessageDecompressTest, OutputIsBounded) {
  ScopedLogCapture capture;
  for (kest_compression_algorithm algorithm : kZlibAlgorithms) {
    SCOPED_TRACE(algorithm_name(algorithm));
    // A few hundred kilobytes that expand to the largest message allowed.
    SliceBuffer at_limit, plain;
    AddPieces(at_limit.get(), CompressedZeros(algorithm, KEST_MSG_DECOMPRESS_MAX_BYTES), 65536);
    EXPECT_LT(at_limit->length, size_t{1} << 20);
    ASSERT_EQ(
        kest_msg_decompress(algorithm, at_limit.get(), plain.get(), KEST_MSG_DECOMPRESS_MAX_BYTES),
        1);
    EXPECT_EQ(plain->length, KEST_MSG_DECOMPRESS_MAX_BYTES);
    // Releases the 100 MiB of output before the next stream is inflated to about the same size.
    zup_slice_buffer_reset_and_unref(plain.get());

    // One byte more is refused, and nothing of it is kept.
    capture.clear();
    expect_decompress_fails(algorithm,
                            CompressedZeros(algorithm, KEST_MSG_DECOMPRESS_MAX_BYTES + 1), 65536);
    const std::vector<std::string> messages = capture.messages();
    // The capture was cleared just before, so the single line belongs to the refused stream.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "zlib: output exceeds 104857600 bytes");
  }
}

// Runs each case through both entry points. The bounded one tells output that is too large from
// input that is broken; the other folds both into 0.
TEST(MessageDecompressTest, LimitIsTheCallersAndTellsTooLargeFromCorrupt) {
  const std::string message = kest_test::WordText(5000, 11);
  ScopedLogCapture quiet;
  struct Case {
    const char *what;
    kest_compression_algorithm algorithm;
    std::string wire;
    size_t limit;
    kest_msg_decompress_result result;
  };
  const std::string gzipped = ZlibCompress(KEST_COMPRESS_GZIP, message);
  // Limits count plain bytes and are inclusive, also for identity: a message of 5000 bytes passes
  // with a limit of 5000 and is too large with 4999. The truncated stream gets the full message
  // size as its limit, so its failure cannot be put down to size.
  const std::vector<Case> cases = {
      {"gzip at the limit", KEST_COMPRESS_GZIP, gzipped, message.size(), KEST_MSG_DECOMPRESS_OK},
      {"gzip one byte over", KEST_COMPRESS_GZIP, gzipped, message.size() - 1,
       KEST_MSG_DECOMPRESS_TOO_LARGE},
      {"deflate far over", KEST_COMPRESS_DEFLATE, ZlibCompress(KEST_COMPRESS_DEFLATE, message), 10,
       KEST_MSG_DECOMPRESS_TOO_LARGE},
      {"zero limit", KEST_COMPRESS_GZIP, gzipped, 0, KEST_MSG_DECOMPRESS_TOO_LARGE},
      {"truncated, under the limit", KEST_COMPRESS_GZIP, gzipped.substr(0, gzipped.size() / 2),
       message.size(), KEST_MSG_DECOMPRESS_FAILED},
      {"not a stream", KEST_COMPRESS_DEFLATE, message, 1u << 20, KEST_MSG_DECOMPRESS_FAILED},
      {"identity at the limit", KEST_COMPRESS_IDENTITY, message, message.size(),
       KEST_MSG_DECOMPRESS_OK},
      {"identity over", KEST_COMPRESS_IDENTITY, message, message.size() - 1,
       KEST_MSG_DECOMPRESS_TOO_LARGE},
      {"invalid algorithm", kInvalidAlgorithm, gzipped, 1u << 20, KEST_MSG_DECOMPRESS_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SliceBuffer input, output;
    AddPieces(input.get(), c.wire, 700);
    EXPECT_EQ(kest_msg_decompress_bounded(c.algorithm, input.get(), output.get(), c.limit),
              c.result);
    if (c.result == KEST_MSG_DECOMPRESS_OK) {
      EXPECT_EQ(SliceBufferText(output.get()), message);
    } else {
      // Unlike a partly written result, a failed call must leave neither bytes nor empty slices
      // behind.
      EXPECT_EQ(output->length, 0u);
      EXPECT_EQ(output->count, 0u);
    }
    // Empties the output so that the second entry point starts from the same state as the first.
    zup_slice_buffer_reset_and_unref(output.get());
    EXPECT_EQ(kest_msg_decompress(c.algorithm, input.get(), output.get(), c.limit),
              c.result == KEST_MSG_DECOMPRESS_OK ? 1 : 0);
  }
}

// Live bytes taken through the allocation hooks, and their peak.
std::atomic<long> g_live_bytes{0};
std::atomic<long> g_peak_bytes{0};

// fetch_add returns the old total, so adding delta gives the total right after this change. A
// failed exchange reloads peak, and the loop ends once the stored peak is at least now. With 100
// live bytes, a delta of 50 and a peak of 120, the peak becomes 150.
void note_bytes(long delta) {
  const long now = g_live_bytes.fetch_add(delta) + delta;
  long peak = g_peak_bytes.load();
  while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {}
}

// Counts the usable size of the block, which may exceed the request, because that is the figure
// sized_free can look up again. Counting requested sizes would keep the total from returning to
// zero.
void *sized_malloc(size_t size) {
  void *p = malloc(size);
  note_bytes(static_cast<long>(malloc_usable_size(p)));
  return p;
}

void *sized_realloc(void *p, size_t size) {
  // Read before realloc, which may free the old block. A null pointer makes realloc act as malloc,
  // so nothing is subtracted.
  const long before = p != nullptr ? static_cast<long>(malloc_usable_size(p)) : 0;
  void *q = realloc(p, size);
  note_bytes(static_cast<long>(malloc_usable_size(q)) - before);
  return q;
}

// The size has to be looked up while the block is still allocated, hence before free.
void sized_free(void *p) {
  if (p == nullptr) return;
  note_bytes(-static_cast<long>(malloc_usable_size(p)));
  free(p);
}

TEST(MessageDecompressTest, BombStopsNearTheLimit) {
  // 1 GB of zeros in about 1 MB of gzip: inflating it whole would take a gigabyte.
  constexpr size_t kPlain = size_t{1} << 30;
  // About a thousandth of the plain size, so stopping at the limit and inflating everything differ
  // hugely in peak memory.
  constexpr size_t kLimit = 1000 * 1000;
  SliceBuffer bomb;
  AddPieces(bomb.get(), CompressedZeros(KEST_COMPRESS_GZIP, kPlain, 9), 16384);
  EXPECT_LT(bomb->length, size_t{2} << 20);
  ScopedLogCapture quiet;
  // The bomb already exists at this point and is destroyed after the saved functions are back, so
  // its own memory never enters the counts.
  const zup_allocation_functions saved = zup_get_allocation_functions();
  g_live_bytes = 0;
  g_peak_bytes = 0;
  zup_set_allocation_functions({sized_malloc, sized_realloc, sized_free});
  kest_msg_decompress_result result;
  size_t output_length;
  {
    // The inner scope destroys the output while the counting hooks are still installed. Otherwise
    // its blocks would be freed through other functions and the live total would not be comparable
    // with zero.
    SliceBuffer output;
    result = kest_msg_decompress_bounded(KEST_COMPRESS_GZIP, bomb.get(), output.get(), kLimit);
    output_length = output->length;
  }
  zup_set_allocation_functions(saved);
  EXPECT_EQ(result, KEST_MSG_DECOMPRESS_TOO_LARGE);
  EXPECT_EQ(output_length, 0u);
  EXPECT_EQ(g_live_bytes.load(), 0);
  // The output up to the limit, one more output slice, zlib's window and state.
  EXPECT_LT(g_peak_bytes.load(), static_cast<long>(kLimit + 256 * 1024));
  // The lower bound shows that the hooks saw the output being built up to the limit. Together the
  // two checks place the peak between 1000000 and 1262144 bytes.
  EXPECT_GT(g_peak_bytes.load(), static_cast<long>(kLimit));
}

// The counter outlives the buffers in the inner scope, so the final check runs after all of them
// have been released.
TEST(MessageCompressTest, ZlibMemoryComesFromTheHooks) {
  kest_test::ScopedAllocCounter counter;
  {
    SliceBuffer input, compressed, plain;
    AddPieces(input.get(), std::string(10000, 'a'), 10000);
    ASSERT_EQ(kest_msg_compress(KEST_COMPRESS_GZIP, input.get(), compressed.get()), 1);
    ASSERT_EQ(kest_msg_decompress(KEST_COMPRESS_GZIP, compressed.get(), plain.get(),
                                  KEST_MSG_DECOMPRESS_MAX_BYTES),
              1);
    // The deflate state's buffers come through zup_malloc besides the output slices.
    EXPECT_GT(counter.mallocs(), input->count + compressed->count + plain->count + 3);
  }
  EXPECT_EQ(counter.outstanding(), 0);
}

}  // namespace
