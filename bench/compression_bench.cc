// Message compression through the library against zlib called directly with the same
// parameters, on the same text, in one run: the difference is the cost of the slice
// handling around zlib.
#include <malloc.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <kest/support/slice_buffer.h>

#include "src/core/compression/message_compress.h"

namespace {

// Words from a small vocabulary in a fixed order: compressible, not trivially.
std::string Text(size_t n) {
  static const char *const kWords[] = {"kest ",   "call ",  "stream ", "window ", "frame ",
                                       "header ", "slice ", "buffer ", "zlib\n",  "deadline "};
  std::mt19937 gen(42);
  std::string out;
  while (out.size() < n) out += kWords[gen() % 10];
  out.resize(n);
  return out;
}

// The message as an application hands it over: slices of 8 KiB.
void Fill(zup_slice_buffer *sb, const std::string &bytes) {
  for (size_t at = 0; at < bytes.size(); at += 8192) {
    const size_t n = std::min<size_t>(8192, bytes.size() - at);
    zup_slice_buffer_add(sb, zup_slice_from_copied_buffer(bytes.data() + at, n));
  }
}

constexpr int kWindowBits = 15 + 16;  // gzip

std::string ZlibDeflate(const std::string &in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void BM_KestCompress(benchmark::State &state) {
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  zup_slice_buffer in, out;
  zup_slice_buffer_init(&in);
  zup_slice_buffer_init(&out);
  Fill(&in, text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kest_msg_compress(KEST_COMPRESS_GZIP, &in, &out));
    zup_slice_buffer_reset_and_unref(&out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  zup_slice_buffer_destroy(&in);
  zup_slice_buffer_destroy(&out);
}

void BM_ZlibCompress(benchmark::State &state) {
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ZlibDeflate(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_KestDecompress(benchmark::State &state) {
  const std::string wire = ZlibDeflate(Text(static_cast<size_t>(state.range(0))));
  zup_slice_buffer in, out;
  zup_slice_buffer_init(&in);
  zup_slice_buffer_init(&out);
  Fill(&in, wire);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kest_msg_decompress(KEST_COMPRESS_GZIP, &in, &out, KEST_MSG_DECOMPRESS_MAX_BYTES));
    zup_slice_buffer_reset_and_unref(&out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  zup_slice_buffer_destroy(&in);
  zup_slice_buffer_destroy(&out);
}

void BM_ZlibDecompress(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string wire = ZlibDeflate(Text(n));
  std::string out(n, '\0');
  for (auto _ : state) {
    z_stream zs{};
    inflateInit2(&zs, kWindowBits);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(wire.data()));
    zs.avail_in = static_cast<uInt>(wire.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    benchmark::DoNotOptimize(inflate(&zs, Z_FINISH));
    inflateEnd(&zs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define KEST_MESSAGE_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_KestCompress)->KEST_MESSAGE_SIZES;
BENCHMARK(BM_ZlibCompress)->KEST_MESSAGE_SIZES;
BENCHMARK(BM_KestDecompress)->KEST_MESSAGE_SIZES;
BENCHMARK(BM_ZlibDecompress)->KEST_MESSAGE_SIZES;

}  // namespace

int main(int argc, char **argv) {
  // zlib's state is a few hundred kilobytes per stream; left to its defaults, glibc
  // hands it back to the system after each message and faults it in again, which
  // would measure the allocator's trimming rather than either side. A server's heap
  // stays warm like this.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
