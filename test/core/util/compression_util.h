#ifndef KEST_TEST_CORE_UTIL_COMPRESSION_UTIL_H
#define KEST_TEST_CORE_UTIL_COMPRESSION_UTIL_H

#include <cstddef>
#include <string>

#include <kest/compression.h>
#include <kest/support/slice_buffer.h>

namespace kest_test {

// A slice buffer for the lifetime of the object.
class SliceBuffer {
 public:
  SliceBuffer() { zup_slice_buffer_init(&sb_); }
  ~SliceBuffer() { zup_slice_buffer_destroy(&sb_); }
  SliceBuffer(const SliceBuffer &) = delete;
  SliceBuffer &operator=(const SliceBuffer &) = delete;

  zup_slice_buffer *get() { return &sb_; }
  zup_slice_buffer *operator->() { return &sb_; }

 private:
  zup_slice_buffer sb_;
};

// Appends bytes as separate slices of at most piece bytes each (each a slice of its
// own, inline or refcounted as its length gives).
void AddPieces(zup_slice_buffer *sb, const std::string &bytes, size_t piece);

std::string SliceBufferText(const zup_slice_buffer *sb);
std::string SliceText(zup_slice s);

// bytes in the algorithm's format (deflate: zlib stream, gzip: gzip member), made by
// zlib itself at the given level.
std::string ZlibCompress(kest_compression_algorithm algorithm, const std::string &bytes,
                         int level = -1);

// n zero bytes in the algorithm's format, without holding them all in memory. The
// fastest level by default; level 9 packs about a thousand to one.
std::string CompressedZeros(kest_compression_algorithm algorithm, size_t n, int level = 1);

// Bytes from a fixed-seed generator: incompressible, the same on every run.
std::string RandomBytes(size_t n, unsigned seed);

// Words from a small vocabulary in a fixed-seed order: compressible, not trivially.
std::string WordText(size_t n, unsigned seed);

}  // namespace kest_test

#endif
