#include "src/core/compression/message_compress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// zlib's defaults: level -1, memory level 8, default strategy.
constexpr int kDefaultLevel = Z_DEFAULT_COMPRESSION;
constexpr int kMemoryLevel = 8;
// 15 bits of window; adding 16 selects the gzip wrapper instead of the zlib one.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 15 + 16;

using flate_func = int (*)(z_streamp, int);

void *zalloc_hook(void *, unsigned items, unsigned size) {
  return zup_malloc(static_cast<size_t>(items) * size);
}

void zfree_hook(void *, void *address) { zup_free(address); }

void init_stream(z_stream *zs) {
  *zs = z_stream{};
  zs->zalloc = zalloc_hook;
  zs->zfree = zfree_hook;
  zs->opaque = nullptr;
}

int window_bits(kest_compression_algorithm algorithm) {
  return algorithm == KEST_COMPRESS_GZIP ? kGzipWindowBits : kZlibWindowBits;
}

// Where the output buffer stood before a pass, so that a failed pass can be undone.
struct output_mark {
  size_t count;
  size_t length;
};

output_mark mark(const zup_slice_buffer *output) { return {output->count, output->length}; }

void roll_back(zup_slice_buffer *output, output_mark m) {
  for (size_t i = m.count; i < output->count; i++) zup_slice_unref(output->slices[i]);
  output->count = m.count;
  output->length = m.length;
}

// Inflated output starts in slices of the compressed size and doubles up to this:
// a large message then costs few allocations and few calls into zlib, and a bound
// on the output is overshot by at most one slice.
constexpr size_t kMaxInflateSlice = 64 * 1024;

zup_slice new_output_slice(z_stream *zs, size_t size) {
  zup_slice out = zup_slice_malloc(size);
  zs->avail_out = static_cast<uInt>(ZUP_SLICE_LENGTH(out));
  zs->next_out = ZUP_SLICE_START_PTR(out);
  return out;
}

void log_too_large(size_t max_output) {
  zup_log(ZUP_INFO, "zlib: output exceeds %lu bytes", static_cast<unsigned long>(max_output));
}

// Runs every input byte through flate, appending full output slices as they fill and
// the partly filled last one at the end. On failure the slices already appended stay
// for the caller to roll back. stream_end is set once flate reports the end of the
// stream; produced bytes beyond max_output fail the pass and set *too_large. With
// grow, each output slice is twice the one before, up to kMaxInflateSlice.
bool run_pass(z_stream *zs, zup_slice_buffer *input, zup_slice_buffer *output, flate_func flate,
              size_t max_output, bool grow, bool *stream_end, bool *too_large) {
  static_assert(kMaxInflateSlice <= UINT_MAX, "output slices fit zlib's counters");
  const size_t start_length = output->length;
  size_t slice_size = KEST_MSG_COMPRESS_SLICE_SIZE;
  zup_slice out = new_output_slice(zs, slice_size);
  for (size_t i = 0; i < input->count; i++) {
    const zup_slice *in = &input->slices[i];
    const uint8_t *next = ZUP_SLICE_START_PTR(*in);
    size_t left = ZUP_SLICE_LENGTH(*in);
    // zlib counts in 32 bits, so larger slices go in pieces; each piece is consumed
    // whole before the next.
    do {
      const size_t piece = std::min<size_t>(left, UINT_MAX);
      left -= piece;
      const int flush = (i == input->count - 1 && left == 0) ? Z_FINISH : Z_NO_FLUSH;
      zs->next_in = const_cast<Bytef *>(next);
      zs->avail_in = static_cast<uInt>(piece);
      next += piece;
      do {
        if (zs->avail_out == 0) {
          zup_slice_buffer_add_indexed(output, out);
          if (output->length - start_length > max_output) {
            log_too_large(max_output);
            *too_large = true;
            return false;
          }
          if (grow) slice_size = std::min(slice_size * 2, kMaxInflateSlice);
          out = new_output_slice(zs, slice_size);
        }
        const int r = flate(zs, flush);
        if (r < 0 && r != Z_BUF_ERROR) {
          zup_log(ZUP_INFO, "zlib error (%d)", r);
          zup_slice_unref(out);
          return false;
        }
        if (r == Z_STREAM_END) *stream_end = true;
      } while (zs->avail_out == 0);
      if (zs->avail_in != 0) {
        zup_log(ZUP_INFO, "zlib: not all input consumed");
        zup_slice_unref(out);
        return false;
      }
    } while (left > 0);
  }
  ZUP_ASSERT(out.refcount);
  ZUP_SLICE_SET_LENGTH(out, slice_size - zs->avail_out);
  zup_slice_buffer_add_indexed(output, out);
  if (output->length - start_length > max_output) {
    log_too_large(max_output);
    *too_large = true;
    return false;
  }
  return true;
}

bool zlib_compress(kest_compression_algorithm algorithm, zup_slice_buffer *input,
                   zup_slice_buffer *output) {
  const output_mark before = mark(output);
  z_stream zs;
  init_stream(&zs);
  int r = deflateInit2(&zs, kDefaultLevel, Z_DEFLATED, window_bits(algorithm), kMemoryLevel,
                       Z_DEFAULT_STRATEGY);
  ZUP_ASSERT(r == Z_OK);
  bool stream_end = false;
  bool too_large = false;
  bool ok = run_pass(&zs, input, output, deflate, SIZE_MAX, false, &stream_end, &too_large) &&
            output->length - before.length < input->length;
  if (!ok) roll_back(output, before);
  deflateEnd(&zs);
  return ok;
}

kest_msg_decompress_result zlib_decompress(kest_compression_algorithm algorithm,
                                           zup_slice_buffer *input, zup_slice_buffer *output,
                                           size_t max_length) {
  const output_mark before = mark(output);
  z_stream zs;
  init_stream(&zs);
  int r = inflateInit2(&zs, window_bits(algorithm));
  ZUP_ASSERT(r == Z_OK);
  bool stream_end = false;
  bool too_large = false;
  bool ok = run_pass(&zs, input, output, inflate, max_length, true, &stream_end, &too_large);
  // A stream cut short inflates without error as far as it goes; only its end proves
  // that the message is whole and its checksum right.
  if (ok && !stream_end) {
    zup_log(ZUP_INFO, "zlib: stream ended early");
    ok = false;
  }
  if (!ok) roll_back(output, before);
  inflateEnd(&zs);
  if (ok) return KEST_MSG_DECOMPRESS_OK;
  return too_large ? KEST_MSG_DECOMPRESS_TOO_LARGE : KEST_MSG_DECOMPRESS_FAILED;
}

void copy_slices(zup_slice_buffer *input, zup_slice_buffer *output) {
  for (size_t i = 0; i < input->count; i++) {
    zup_slice_buffer_add_indexed(output, zup_slice_ref(input->slices[i]));
  }
}

}  // namespace

int kest_msg_compress(kest_compression_algorithm algorithm, zup_slice_buffer *input,
                      zup_slice_buffer *output) {
  bool compressed = false;
  switch (algorithm) {
    case KEST_COMPRESS_IDENTITY: break;
    case KEST_COMPRESS_DEFLATE:
    case KEST_COMPRESS_GZIP: compressed = zlib_compress(algorithm, input, output); break;
    case KEST_COMPRESS_ALGORITHMS_COUNT:
    default:
      zup_log(ZUP_ERROR, "invalid compression algorithm %d", static_cast<int>(algorithm));
      break;
  }
  if (!compressed) copy_slices(input, output);
  return compressed;
}

kest_msg_decompress_result kest_msg_decompress_bounded(kest_compression_algorithm algorithm,
                                                       zup_slice_buffer *input,
                                                       zup_slice_buffer *output,
                                                       size_t max_length) {
  switch (algorithm) {
    case KEST_COMPRESS_IDENTITY:
      if (input->length > max_length) return KEST_MSG_DECOMPRESS_TOO_LARGE;
      copy_slices(input, output);
      return KEST_MSG_DECOMPRESS_OK;
    case KEST_COMPRESS_DEFLATE:
    case KEST_COMPRESS_GZIP: return zlib_decompress(algorithm, input, output, max_length);
    case KEST_COMPRESS_ALGORITHMS_COUNT:
    default: break;
  }
  zup_log(ZUP_ERROR, "invalid compression algorithm %d", static_cast<int>(algorithm));
  return KEST_MSG_DECOMPRESS_FAILED;
}

int kest_msg_decompress(kest_compression_algorithm algorithm, zup_slice_buffer *input,
                        zup_slice_buffer *output, size_t max_length) {
  return kest_msg_decompress_bounded(algorithm, input, output, max_length) ==
         KEST_MSG_DECOMPRESS_OK;
}
