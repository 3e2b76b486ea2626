/*
 * Exercises byte buffers and their readers over plain, deflate and gzip contents, including input
 * that does not decompress. Strings are cut into slices and made into a buffer, which is read back
 * by a fresh reader either slice by slice or in one piece. Slices, buffers and readers are each
 * released by hand, and the tests check that a buffer, its copy and the slices read from it keep
 * the bytes alive independently. The tests that follow references share one release counter, so
 * each of them sets it to zero first.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/kest.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/compression_util.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

using kest_test::ScopedLogCapture;
using kest_test::SliceText;

// Slices over the test's own memory whose release is counted, so that references
// can be followed.
int g_released = 0;
// Runs when the last reference to a counted slice goes. The bytes came from new[] in
// counted_slice, so they must go back through delete[].
void count_release(void *p) {
  g_released++;
  delete[] static_cast<char *>(p);
}
// The slice takes over the new array instead of copying it, so its address can be compared later.
// The caller owns one reference.
zup_slice counted_slice(const std::string &text) {
  char *p = new char[text.size()];
  std::memcpy(p, text.data(), text.size());
  return zup_slice_new(p, text.size(), count_release);
}

// The last slice is shorter when piece does not divide the size: "hello" by 4 gives "hell" and
// "o". Empty input gives no slices, and piece must not be 0 or the loop would not advance. The
// caller owns a reference to each slice.
std::vector<zup_slice> slices_of(const std::string &bytes, size_t piece) {
  std::vector<zup_slice> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    out.push_back(
        zup_slice_from_copied_buffer(bytes.data() + at, std::min(piece, bytes.size() - at)));
  }
  return out;
}
void unref_all(std::vector<zup_slice> &slices) {
  for (zup_slice s : slices) zup_slice_unref(s);
  slices.clear();
}

// The algorithm is only a label put on the buffer: the bytes are stored as given, so callers that
// name one pass bytes that are already compressed.
kest_byte_buffer *buffer_of(const std::string &bytes, size_t piece,
                            kest_compression_algorithm compression = KEST_COMPRESS_IDENTITY) {
  std::vector<zup_slice> slices = slices_of(bytes, piece);
  kest_byte_buffer *bb =
      kest_raw_compressed_byte_buffer_create(slices.data(), slices.size(), compression);
  // The buffer holds references of its own, so these can go at once and the caller is left with
  // only bb to destroy.
  unref_all(slices);
  return bb;
}

// Every slice a reader on bb yields, in order.
std::vector<std::string> read_slices(kest_byte_buffer *bb) {
  // An empty result does not tell an empty buffer from one whose contents failed to decompress, so
  // tests of failing input rely on knowing what went in.
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, bb);
  std::vector<std::string> out;
  zup_slice s;
  while (kest_byte_buffer_reader_next(&reader, &s)) {
    out.push_back(SliceText(s));
    // Each slice the reader yields carries a reference that belongs to the caller.
    zup_slice_unref(s);
  }
  kest_byte_buffer_reader_destroy(&reader);
  return out;
}

// Starts a reader of its own, so it can run before or after read_slices on the same buffer and
// still sees everything.
std::string read_all(kest_byte_buffer *bb) {
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, bb);
  zup_slice s = kest_byte_buffer_reader_readall(&reader);
  std::string out = SliceText(s);
  zup_slice_unref(s);
  kest_byte_buffer_reader_destroy(&reader);
  return out;
}

// Lets a test compare contents without depending on where the reader cuts its slices.
std::string joined(const std::vector<std::string> &pieces) {
  std::string out;
  for (const std::string &p : pieces) out += p;
  return out;
}

TEST(ByteBufferTest, DestroyOfNullDoesNothing) { kest_byte_buffer_destroy(nullptr); }

TEST(ByteBufferTest, EmptyBuffer) {
  // A null slice array is accepted together with a count of 0.
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(nullptr, 0);
  EXPECT_EQ(bb->type, KEST_BYTE_BUFFER_RAW);
  EXPECT_EQ(bb->data.raw.compression, KEST_COMPRESS_IDENTITY);
  EXPECT_EQ(kest_byte_buffer_length(bb), 0u);
  EXPECT_TRUE(read_slices(bb).empty());
  EXPECT_EQ(read_all(bb), "");
  kest_byte_buffer *copy = kest_byte_buffer_copy(bb);
  EXPECT_EQ(kest_byte_buffer_length(copy), 0u);
  kest_byte_buffer_destroy(copy);
  kest_byte_buffer_destroy(bb);
}

// Two buffers are made and destroyed while the counter is active. Both sides are checked, so an
// allocation or a free that went through the counted functions alone would show.
TEST(ByteBufferTest, RecordComesFromTheCRuntimeHeap) {
  kest_test::ScopedAllocCounter counter;
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(nullptr, 0);
  kest_byte_buffer *copy = kest_byte_buffer_copy(bb);
  kest_byte_buffer_destroy(copy);
  kest_byte_buffer_destroy(bb);
  EXPECT_EQ(counter.mallocs(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(ByteBufferTest, SlicesAreSharedInOrderAndOutliveTheCaller) {
  g_released = 0;
  zup_slice slices[] = {counted_slice("the first slice of the message"),
                        counted_slice("and the second, shorter one")};
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(slices, 2);
  // The addresses are taken while the test still owns its references, since the handles are given
  // up just below.
  const uint8_t *bytes[] = {ZUP_SLICE_START_PTR(slices[0]), ZUP_SLICE_START_PTR(slices[1])};
  zup_slice_unref(slices[0]);
  zup_slice_unref(slices[1]);
  EXPECT_EQ(g_released, 0);
  // 30 bytes in the first slice and 27 in the second.
  EXPECT_EQ(kest_byte_buffer_length(bb), 57u);

  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, bb);
  EXPECT_EQ(reader.buffer_out, bb);
  zup_slice got[2];
  ASSERT_EQ(kest_byte_buffer_reader_next(&reader, &got[0]), 1);
  ASSERT_EQ(kest_byte_buffer_reader_next(&reader, &got[1]), 1);
  // Never unreffed, because a return of 0 hands out no slice.
  zup_slice none;
  EXPECT_EQ(kest_byte_buffer_reader_next(&reader, &none), 0);
  kest_byte_buffer_reader_destroy(&reader);
  EXPECT_EQ(SliceText(got[0]), "the first slice of the message");
  EXPECT_EQ(SliceText(got[1]), "and the second, shorter one");
  // The same bytes, no copies.
  EXPECT_EQ(ZUP_SLICE_START_PTR(got[0]), bytes[0]);
  EXPECT_EQ(ZUP_SLICE_START_PTR(got[1]), bytes[1]);

  // The slices handed out are references of their own.
  kest_byte_buffer_destroy(bb);
  EXPECT_EQ(g_released, 0);
  zup_slice_unref(got[0]);
  zup_slice_unref(got[1]);
  // Exactly two: one release for each slice, after the buffer, the reader and the test have all
  // let go.
  EXPECT_EQ(g_released, 2);
}

TEST(ByteBufferTest, CopySharesSlicesAndLivesOnItsOwn) {
  g_released = 0;
  zup_slice s = counted_slice("a slice longer than the inline size");
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(&s, 1);
  zup_slice_unref(s);
  kest_byte_buffer *copy = kest_byte_buffer_copy(bb);
  // The refcounted member is meaningful only for a slice that is not stored inline, which is why
  // the text has to be long. Equal pointers show that the copy shares the bytes.
  EXPECT_EQ(copy->data.raw.slice_buffer.slices[0].data.refcounted.bytes,
            bb->data.raw.slice_buffer.slices[0].data.refcounted.bytes);
  kest_byte_buffer_destroy(bb);
  EXPECT_EQ(g_released, 0);
  EXPECT_EQ(read_all(copy), "a slice longer than the inline size");
  kest_byte_buffer_destroy(copy);
  EXPECT_EQ(g_released, 1);
}

// Each TEST_P below runs once with deflate and once with gzip.
class CompressedByteBufferTest : public ::testing::TestWithParam<kest_compression_algorithm> {};

INSTANTIATE_TEST_SUITE_P(Zlib, CompressedByteBufferTest,
                         ::testing::Values(KEST_COMPRESS_DEFLATE, KEST_COMPRESS_GZIP));

TEST_P(CompressedByteBufferTest, ReadsBackPlainBytes) {
  const std::string wire = kest_test::ZlibCompress(GetParam(), "hello");
  // Slices of 4 bytes make the decompressor carry its state from one slice to the next.
  kest_byte_buffer *bb = buffer_of(wire, 4, GetParam());
  EXPECT_EQ(bb->data.raw.compression, GetParam());
  // The length is that of what the buffer holds: the compressed bytes.
  EXPECT_EQ(kest_byte_buffer_length(bb), wire.size());
  EXPECT_EQ(read_all(bb), "hello");
  EXPECT_EQ(joined(read_slices(bb)), "hello");
  // The buffer itself is not changed by reading it.
  EXPECT_EQ(kest_byte_buffer_length(bb), wire.size());
  kest_byte_buffer_destroy(bb);
}

TEST_P(CompressedByteBufferTest, LargeMessageReadsBackWhole) {
  const std::string message = kest_test::WordText(200000, 21);
  kest_byte_buffer *bb = buffer_of(kest_test::ZlibCompress(GetParam(), message), 333, GetParam());
  const std::vector<std::string> pieces = read_slices(bb);
  EXPECT_GT(pieces.size(), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 characters twice.
  EXPECT_TRUE(joined(pieces) == message);
  EXPECT_TRUE(read_all(bb) == message);
  kest_byte_buffer_destroy(bb);
}

TEST_P(CompressedByteBufferTest, CopyKeepsTheCompression) {
  kest_byte_buffer *bb = buffer_of(kest_test::ZlibCompress(GetParam(), "hello"), 100, GetParam());
  kest_byte_buffer *copy = kest_byte_buffer_copy(bb);
  // The original goes before the copy is read, so the copy must hold both the algorithm and the
  // slices itself.
  kest_byte_buffer_destroy(bb);
  EXPECT_EQ(copy->data.raw.compression, GetParam());
  EXPECT_EQ(read_all(copy), "hello");
  kest_byte_buffer_destroy(copy);
}

TEST_P(CompressedByteBufferTest, BytesThatDoNotDecompressYieldNothing) {
  const std::string wire = kest_test::ZlibCompress(GetParam(), kest_test::WordText(5000, 22));
  const std::string bad[] = {
      "hello",                          // not compressed at all
      wire.substr(0, wire.size() / 2),  // cut short
      wire.substr(0, wire.size() - 1),  // the checksum cut short
      // The other wrapper of the same data.
      kest_test::ZlibCompress(
          GetParam() == KEST_COMPRESS_GZIP ? KEST_COMPRESS_DEFLATE : KEST_COMPRESS_GZIP, "hello"),
  };
  ScopedLogCapture quiet;
  for (const std::string &bytes : bad) {
    kest_byte_buffer *bb = buffer_of(bytes, 50, GetParam());
    // Failure is all or nothing: even the input cut in half, whose beginning is valid, must not
    // yield the part that could be read.
    EXPECT_TRUE(read_slices(bb).empty());
    EXPECT_EQ(read_all(bb), "");
    kest_byte_buffer_destroy(bb);
  }
}

TEST(ByteBufferReaderTest, InvalidAlgorithmYieldsNothing) {
  // The count is one past the last algorithm, which is the 3 in the expected message.
  kest_byte_buffer *bb = buffer_of("hello", 5, KEST_COMPRESS_ALGORITHMS_COUNT);
  ScopedLogCapture capture;
  EXPECT_TRUE(read_slices(bb).empty());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"invalid compression algorithm 3"});
  kest_byte_buffer_destroy(bb);
}

TEST(ByteBufferReaderTest, ReadAllJoinsEverySlice) {
  const std::string message = kest_test::WordText(10000, 23);
  kest_byte_buffer *bb = buffer_of(message, 7);
  // Rounded up: 1428 slices of 7 bytes hold 9996, and one more holds the last 4, so 1429.
  EXPECT_EQ(bb->data.raw.slice_buffer.count, (10000u + 6) / 7);
  EXPECT_TRUE(read_all(bb) == message);
  kest_byte_buffer_destroy(bb);
}

TEST(ByteBufferReaderTest, BufferFromReaderTakesWhatIsLeft) {
  const std::string message = kest_test::WordText(3000, 24);
  kest_byte_buffer *compressed =
      buffer_of(kest_test::ZlibCompress(KEST_COMPRESS_GZIP, message), 100, KEST_COMPRESS_GZIP);
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, compressed);
  // Pulls the decompressed bytes out of the reader, so the new buffer is plain and outlives both
  // the reader and the compressed source.
  kest_byte_buffer *plain = kest_raw_byte_buffer_from_reader(&reader);
  kest_byte_buffer_reader_destroy(&reader);
  kest_byte_buffer_destroy(compressed);
  EXPECT_EQ(plain->data.raw.compression, KEST_COMPRESS_IDENTITY);
  EXPECT_TRUE(read_all(plain) == message);

  // After one slice was taken, the rest.
  kest_byte_buffer_reader_init(&reader, plain);
  zup_slice first;
  ASSERT_EQ(kest_byte_buffer_reader_next(&reader, &first), 1);
  kest_byte_buffer *rest = kest_raw_byte_buffer_from_reader(&reader);
  kest_byte_buffer_reader_destroy(&reader);
  // Holds wherever the first slice ended, even if it was the whole message and rest is empty.
  EXPECT_TRUE(SliceText(first) + read_all(rest) == message);
  zup_slice_unref(first);
  kest_byte_buffer_destroy(rest);
  kest_byte_buffer_destroy(plain);
}

TEST(ByteBufferReaderTest, ReadAllAfterNextReadsTheRest) {
  // Sized by what is left, so the result holds no bytes that were never written.
  const std::string message = kest_test::WordText(100, 26);
  kest_byte_buffer *bb = buffer_of(message, 30);
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, bb);
  zup_slice first;
  ASSERT_EQ(kest_byte_buffer_reader_next(&reader, &first), 1);
  zup_slice rest = kest_byte_buffer_reader_readall(&reader);
  // The slices are 30, 30, 30 and 10 bytes, so 70 remain after the first.
  EXPECT_EQ(ZUP_SLICE_LENGTH(rest), message.size() - 30);
  EXPECT_TRUE(SliceText(first) + SliceText(rest) == message);
  zup_slice_unref(first);
  zup_slice_unref(rest);
  kest_byte_buffer_reader_destroy(&reader);
  kest_byte_buffer_destroy(bb);
}

using ByteBufferDeathTest = ::testing::Test;

TEST_F(ByteBufferDeathTest, OtherTypesAreFatal) {
  kest_byte_buffer *bb = kest_raw_byte_buffer_create(nullptr, 0);
  bb->type = static_cast<kest_byte_buffer_type>(1);
  EXPECT_DEATH(kest_byte_buffer_length(bb), "Should never reach here\\.");
  EXPECT_DEATH(kest_byte_buffer_copy(bb), "Should never reach here\\.");
  // EXPECT_DEATH runs its statement in a child process, so this buffer is still alive here and
  // needs its real type back before it is destroyed.
  bb->type = KEST_BYTE_BUFFER_RAW;
  kest_byte_buffer_destroy(bb);
}

TEST_F(ByteBufferDeathTest, ReadAllRefusesToOverrun) {
  // A buffer whose recorded length is short of its slices stops the process before a
  // byte is written past the result.
  kest_byte_buffer *bb = buffer_of(kest_test::WordText(100, 25), 30);
  // The record now says 99 while the slices hold 100, so a result sized from the record is one
  // byte too small.
  bb->data.raw.slice_buffer.length -= 1;
  EXPECT_DEATH(read_all(bb), kest_test::AssertionRegex("bytes_read <= input_size"));
  bb->data.raw.slice_buffer.length += 1;
  kest_byte_buffer_destroy(bb);
}

}  // namespace
