/*
 * Builds inputs for compression tests: slice buffers cut into chosen pieces, reference streams
 * produced directly by zlib, and repeatable random or word-like data. Both compressing helpers
 * share one small streaming wrapper, which must be fed with Z_FINISH last before its output is
 * taken.
 */
#include "test/core/util/compression_util.h"

#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kest_test {

// The piece size must be above zero or the loop would not advance. Ten bytes in pieces of 4 give
// slices of 4, 4 and 2; an empty string adds none.
void AddPieces(zup_slice_buffer *sb, const std::string &bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    zup_slice_buffer_add_indexed(sb, zup_slice_from_copied_buffer(bytes.data() + at, n));
  }
}

std::string SliceText(zup_slice s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
}

std::string SliceBufferText(const zup_slice_buffer *sb) {
  std::string out;
  for (size_t i = 0; i < sb->count; i++) out += SliceText(sb->slices[i]);
  return out;
}

namespace {

class Deflater {
 public:
  Deflater(kest_compression_algorithm algorithm, int level) {
    // In zlib, 15 is the largest window with a zlib header, and adding 16 selects a gzip wrapper
    // instead.
    int bits = algorithm == KEST_COMPRESS_GZIP ? 31 : 15;
    EXPECT_EQ(deflateInit2(&zs_, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  }
  ~Deflater() { deflateEnd(&zs_); }

  void Feed(const void *bytes, size_t n, int flush) {
    zs_.next_in = static_cast<Bytef *>(const_cast<void *>(bytes));
    zs_.avail_in = static_cast<uInt>(n);
    uint8_t buf[16384];
    // A completely filled buffer may mean more output is pending, so deflate runs again until
    // space is left over. For 40000 bytes of output the passes yield 16384, 16384 and 7232.
    do {
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      int r = deflate(&zs_, flush);
      // Z_BUF_ERROR only says that no progress was possible, as when a repeat call finds nothing
      // left to do, so it is accepted.
      EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) << r;
      out_.append(reinterpret_cast<char *>(buf), sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0);
  }
  std::string Take() { return std::move(out_); }

 private:
  z_stream zs_{};
  std::string out_;
};

}  // namespace

std::string ZlibCompress(kest_compression_algorithm algorithm, const std::string &bytes,
                         int level) {
  Deflater d(algorithm, level);
  d.Feed(bytes.data(), bytes.size(), Z_FINISH);
  return d.Take();
}

std::string CompressedZeros(kest_compression_algorithm algorithm, size_t n, int level) {
  static const std::vector<uint8_t> zeros(1 << 20);
  Deflater d(algorithm, level);
  // The body runs at least once, so n of 0 still finishes a valid empty stream. For 2.5 MiB the
  // pieces are 1, 1 and 0.5 MiB, and only the last carries Z_FINISH.
  do {
    size_t piece = std::min(n, zeros.size());
    n -= piece;
    d.Feed(zeros.data(), piece, n == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (n > 0);
  return d.Take();
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere; each
  // draw keeps its low 8 bits.
  for (char &c : out) c = static_cast<char>(gen());
  return out;
}

std::string WordText(size_t n, unsigned seed) {
  // The modulus in the loop below must match the number of words here.
  static const char *const kWords[] = {"kest ",   "call ",  "stream ", "window ", "frame ",
                                       "header ", "slice ", "buffer ", "zlib\n",  "deadline "};
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < n) out += kWords[gen() % 10];
  // Whole words overshoot n, so the last one may be cut short.
  out.resize(n);
  return out;
}

}  // namespace kest_test
