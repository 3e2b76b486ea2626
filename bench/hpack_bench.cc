// HPACK coding speed, per header field: the raw-data stories of the
// hpack-test-case corpus, and the steady-state request block of a call.
// Built with nghttp2's HPACK coder when it is available, so that both coders
// run on the same data in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <kest/support/log.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/time.h>

#include "src/core/transport/chttp2/hpack_encoder.h"
#include "src/core/transport/chttp2/hpack_parser.h"
#include "src/core/transport/chttp2/timeout_encoding.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/metadata_batch.h"
#include "test/core/util/hpack_corpus.h"
#include "test/core/util/hpack_util.h"

#ifdef KEST_BENCH_HAVE_NGHTTP2
#include <nghttp2/nghttp2.h>
#endif

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One story's header sets, interned once (as a real caller holds them).
struct Story {
  // One header set per block, in story order. The other vectors run parallel to this one, index by
  // index.
  std::vector<Headers> blocks;
  std::vector<std::vector<kest_mdelem *>> elems;
  std::vector<std::string> kest_wire;
#ifdef KEST_BENCH_HAVE_NGHTTP2
  // Views into the strings of blocks, not copies, so blocks must stay unchanged while these are in
  // use.
  std::vector<std::vector<nghttp2_nv>> nvs;
  std::vector<std::string> nghttp2_wire;
#endif
};

struct Corpus {
  std::vector<Story> stories;
  // Header fields over all stories, the divisor for the per-field times.
  size_t fields = 0;
};

// Passes explicit lengths, so a value may hold zero bytes. The caller owns the reference that
// comes back.
kest_mdelem *Intern(const std::string &key, const std::string &value) {
  return kest_mdelem_from_metadata_strings(
      kest_mdstr_from_buffer(reinterpret_cast<const uint8_t *>(key.data()), key.size()),
      kest_mdstr_from_buffer(reinterpret_cast<const uint8_t *>(value.data()), value.size()));
}

using kest_test::Flatten;

// The header block (frame payloads without frame headers) of an encoding.
std::string BlockOf(const std::string &frames) {
  // A block may be spread over several frames; joining the payloads gives the decoders one
  // contiguous piece.
  std::string block;
  for (const kest_test::Frame &f : kest_test::SplitFrames(frames)) block += f.payload;
  return block;
}

// Encodes one batch of elements with our encoder into out.
void KestEncode(kest_chttp2_hpack_compressor *c, const std::vector<kest_mdelem *> &elems,
                std::vector<kest_linked_mdelem> *cells, zup_timespec deadline,
                zup_slice_buffer *out) {
  kest_metadata_batch batch;
  kest_metadata_batch_init(&batch);
  batch.deadline = deadline;
  // The batch links these cells together, so the vector must reach its full size before the first
  // one is linked: a later resize could move them. It only grows, so repeated calls with the same
  // vector soon stop allocating.
  cells->resize(std::max(cells->size(), elems.size()));
  for (size_t i = 0; i < elems.size(); i++) {
    // The extra reference goes with the batch and leaves the caller's own intact for the next
    // encoding.
    kest_metadata_batch_add_tail(&batch, &(*cells)[i], kest_mdelem_ref(elems[i]));
  }
  kest_chttp2_encode_header(c, 1, &batch, 0, out);
  kest_metadata_batch_destroy(&batch);
}

// Gives up the reference that comes with each decoded element, so that the decode loops do not
// accumulate them.
void DropElement(void *, kest_mdelem *md) { kest_mdelem_unref(md); }

// Decodes one header block with our parser; false on a decoding error.
bool KestDecode(kest_chttp2_hpack_parser *p, const std::string &block) {
  // The parser carries its dynamic table from block to block, so blocks must come in the order
  // they were encoded. After a parse error end_frame still runs, but end_header_block is skipped.
  p->header_callback = DropElement;
  const auto *b = reinterpret_cast<const uint8_t *>(block.data());
  const bool ok = !kest_chttp2_parse_failed(kest_chttp2_hpack_parser_parse(p, b, b + block.size()));
  kest_chttp2_hpack_parser_end_frame(p);
  return ok && !kest_chttp2_parse_failed(kest_chttp2_hpack_parser_end_header_block(p));
}

#ifdef KEST_BENCH_HAVE_NGHTTP2
// The result only points at key and value, so both must outlive it. The casts are there because
// nghttp2 declares these fields non-const.
nghttp2_nv Nv(const std::string &key, const std::string &value) {
  return nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(key.data())),
                    reinterpret_cast<uint8_t *>(const_cast<char *>(value.data())), key.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string NghttpEncode(nghttp2_hd_deflater *d, const std::vector<nghttp2_nv> &nv,
                         std::vector<uint8_t> *buffer) {
  // Sized to nghttp2's upper bound for this header list, so the output fits. An encoding error
  // gives an empty string.
  buffer->resize(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()));
  const ssize_t n = nghttp2_hd_deflate_hd(d, buffer->data(), buffer->size(), nv.data(), nv.size());
  return n < 0 ? std::string() : std::string(reinterpret_cast<char *>(buffer->data()), n);
}

// Each call consumes n bytes and yields at most one field. A block of three one-byte indexed
// fields takes left from 3 to 2, 1 and 0, each time with EMIT set; a fourth call consumes nothing
// and reports FINAL, which ends the loop.
bool NghttpDecode(nghttp2_hd_inflater *inflater, const std::string &block) {
  const auto *in = reinterpret_cast<const uint8_t *>(block.data());
  size_t left = block.size();
  while (true) {
    nghttp2_nv nv;
    int flags = 0;
    // The last argument says that the input is the whole block, without which FINAL would not be
    // reported.
    const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) return false;
    in += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  // Readies the inflater for the next block; its dynamic table is kept.
  nghttp2_hd_inflate_end_headers(inflater);
  return true;
}
#endif

// Built once, in the first caller's setup before its timed loop, and never freed, so the elements
// and views stay valid until exit. The metadata context must be initialised before the first call,
// because loading interns every header.
const Corpus &RawData() {
  static const Corpus *corpus = [] {
    auto *c = new Corpus;
    for (const std::string &file :
         kest_test::HpackStoryFiles(KEST_TEST_DATA_DIR "/hpack-test-case/raw-data")) {
      kest_test::HpackStory story;
      std::string error;
      // A story that cannot be read is left out, and its fields are not counted.
      if (!kest_test::ReadHpackStory(file, &story, &error)) continue;
      Story s;
      for (kest_test::HpackCase &hc : story.cases) {
        // Pseudo-headers lead every block in HTTP/2; some HTTP/1 samples
        // have them later.
        std::stable_partition(hc.headers.begin(), hc.headers.end(),
                              [](const auto &h) { return h.first.starts_with(":"); });
        s.blocks.push_back(hc.headers);
        c->fields += hc.headers.size();
      }
      for (const Headers &h : s.blocks) {
        std::vector<kest_mdelem *> elems;
        for (const auto &[k, v] : h) elems.push_back(Intern(k, v));
        s.elems.push_back(std::move(elems));
      }
      c->stories.push_back(std::move(s));
    }
    // The wire forms that both decoders read: each encoder's output.
    std::vector<kest_linked_mdelem> cells;
    for (Story &s : c->stories) {
      // One compressor per story, carrying its dynamic table from block to block as on a single
      // connection. The benchmarks likewise start each story with a fresh coder, so that the
      // decoder's table follows the encoder's.
      kest_chttp2_hpack_compressor comp;
      kest_chttp2_hpack_compressor_init(&comp);
      for (const auto &elems : s.elems) {
        zup_slice_buffer out;
        zup_slice_buffer_init(&out);
        KestEncode(&comp, elems, &cells, zup_inf_future(ZUP_CLOCK_REALTIME), &out);
        s.kest_wire.push_back(BlockOf(Flatten(&out)));
        zup_slice_buffer_destroy(&out);
      }
      kest_chttp2_hpack_compressor_destroy(&comp);
#ifdef KEST_BENCH_HAVE_NGHTTP2
      for (const Headers &h : s.blocks) {
        std::vector<nghttp2_nv> nv;
        // k and v have to be references into blocks; copies would die with each step and leave the
        // views dangling.
        for (const auto &[k, v] : h) nv.push_back(Nv(k, v));
        s.nvs.push_back(std::move(nv));
      }
      nghttp2_hd_deflater *d = nullptr;
      // 4096 bytes is the default dynamic table size of HTTP/2, which the inflaters below start
      // with too.
      nghttp2_hd_deflate_new(&d, 4096);
      std::vector<uint8_t> buffer;
      for (const auto &nv : s.nvs) s.nghttp2_wire.push_back(NghttpEncode(d, nv, &buffer));
      nghttp2_hd_deflate_del(d);
#endif
    }
    return c;
  }();
  return *corpus;
}

// Reports fields as items, and the time for each as an inverted rate: 1000 iterations of 6 fields
// in 3 ms make 2 million fields a second, shown as 500 ns.
void ReportFields(benchmark::State &state, size_t fields_per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields_per_iteration));
  state.counters["time_per_field"] = benchmark::Counter(
      static_cast<double>(fields_per_iteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- raw-data stories ----

void BM_KestEncodeRawData(benchmark::State &state) {
  const Corpus &corpus = RawData();
  std::vector<kest_linked_mdelem> cells;
  zup_slice_buffer out;
  zup_slice_buffer_init(&out);
  const zup_timespec no_deadline = zup_inf_future(ZUP_CLOCK_REALTIME);
  for (auto _ : state) {
    for (const Story &s : corpus.stories) {
      kest_chttp2_hpack_compressor c;
      kest_chttp2_hpack_compressor_init(&c);
      for (const auto &elems : s.elems) {
        KestEncode(&c, elems, &cells, no_deadline, &out);
        benchmark::DoNotOptimize(out.length);
        // Drops the encoded bytes so that each block starts with an empty output, while out itself
        // is reused.
        zup_slice_buffer_reset_and_unref(&out);
      }
      kest_chttp2_hpack_compressor_destroy(&c);
    }
  }
  zup_slice_buffer_destroy(&out);
  ReportFields(state, corpus.fields);
}
BENCHMARK(BM_KestEncodeRawData);

// Arg 0: blocks from our encoder; arg 1: from nghttp2's (Huffman, static
// table), when built with it.
template <bool kFromNghttp2>
void BM_KestDecodeRawData(benchmark::State &state) {
  const Corpus &corpus = RawData();
  for (auto _ : state) {
    for (const Story &s : corpus.stories) {
      // Each story was encoded from an empty dynamic table, so it needs a new parser; entries left
      // by another story would make the indices point at the wrong fields.
      kest_chttp2_hpack_parser p;
      kest_chttp2_hpack_parser_init(&p);
#ifdef KEST_BENCH_HAVE_NGHTTP2
      const auto &wire = kFromNghttp2 ? s.nghttp2_wire : s.kest_wire;
#else
      // Without nghttp2 a Story has just this wire form, and the template argument has no effect.
      const auto &wire = s.kest_wire;
#endif
      for (const std::string &block : wire) {
        if (!KestDecode(&p, block)) state.SkipWithError("decoding error");
      }
      kest_chttp2_hpack_parser_destroy(&p);
    }
  }
  ReportFields(state, corpus.fields);
}
BENCHMARK(BM_KestDecodeRawData<false>)->Name("BM_KestDecodeRawData/kest_wire");

#ifdef KEST_BENCH_HAVE_NGHTTP2
BENCHMARK(BM_KestDecodeRawData<true>)->Name("BM_KestDecodeRawData/nghttp2_wire");

void BM_NghttpEncodeRawData(benchmark::State &state) {
  const Corpus &corpus = RawData();
  // One 64 KiB buffer for every block keeps allocation and the bound calculation out of the
  // timing.
  std::vector<uint8_t> buffer(1 << 16);
  for (auto _ : state) {
    for (const Story &s : corpus.stories) {
      nghttp2_hd_deflater *d = nullptr;
      nghttp2_hd_deflate_new(&d, 4096);
      for (const auto &nv : s.nvs) {
        const ssize_t n =
            nghttp2_hd_deflate_hd(d, buffer.data(), buffer.size(), nv.data(), nv.size());
        benchmark::DoNotOptimize(n);
      }
      nghttp2_hd_deflate_del(d);
    }
  }
  ReportFields(state, corpus.fields);
}
BENCHMARK(BM_NghttpEncodeRawData);

// Reads the same wire forms as BM_KestDecodeRawData, again with a fresh decoder for each story.
template <bool kFromNghttp2>
void BM_NghttpDecodeRawData(benchmark::State &state) {
  const Corpus &corpus = RawData();
  for (auto _ : state) {
    for (const Story &s : corpus.stories) {
      nghttp2_hd_inflater *inflater = nullptr;
      nghttp2_hd_inflate_new(&inflater);
      for (const std::string &block : kFromNghttp2 ? s.nghttp2_wire : s.kest_wire) {
        if (!NghttpDecode(inflater, block)) state.SkipWithError("decoding error");
      }
      nghttp2_hd_inflate_del(inflater);
    }
  }
  ReportFields(state, corpus.fields);
}
BENCHMARK(BM_NghttpDecodeRawData<false>)->Name("BM_NghttpDecodeRawData/kest_wire");
BENCHMARK(BM_NghttpDecodeRawData<true>)->Name("BM_NghttpDecodeRawData/nghttp2_wire");
#endif

// ---- the steady-state request block of a call ----

constexpr size_t kCallFields = 6;  // five headers and "kest-timeout"
// Blocks decoded in one iteration; at 6 fields each, that counts as 6000 fields.
constexpr int kCallBlocks = 1000;

const char *const kCallHeaders[][2] = {
    {":path", "/kest.testing.EchoService/UnaryCall"},
    {":authority", "localhost:50051"},
    {"content-type", "application/kest"},
    {"te", "trailers"},
    {"user-agent", "kest-c/0.13.0 (linux; chttp2)"},
};

// The references pass to the caller, who must unref every element when done.
std::vector<kest_mdelem *> CallElements() {
  std::vector<kest_mdelem *> elems;
  for (const auto &h : kCallHeaders) elems.push_back(Intern(h[0], h[1]));
  return elems;
}

// A deadline that moves between calls, so that "kest-timeout" changes.
zup_timespec CallDeadline(int call) {
  // The span climbs by 1 ms per call and then starts over: call 0 gives 1000 ms, call 996 gives
  // 1996 ms, and call 997 gives 1000 ms again.
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                      zup_time_from_millis(1000 + call % 997, ZUP_TIMESPAN));
}

// The steady-state blocks of kCallBlocks calls on one connection.
const std::vector<std::string> &CallBlocks() {
  static const std::vector<std::string> *blocks = [] {
    auto *b = new std::vector<std::string>;
    const std::vector<kest_mdelem *> elems = CallElements();
    std::vector<kest_linked_mdelem> cells;
    // A single compressor makes all the blocks, so later ones may refer to table entries set up by
    // earlier ones. The list can only be decoded in order, starting from the first block.
    kest_chttp2_hpack_compressor c;
    kest_chttp2_hpack_compressor_init(&c);
    for (int i = 0; i < kCallBlocks; i++) {
      zup_slice_buffer out;
      zup_slice_buffer_init(&out);
      KestEncode(&c, elems, &cells, CallDeadline(i), &out);
      b->push_back(BlockOf(Flatten(&out)));
      zup_slice_buffer_destroy(&out);
    }
    kest_chttp2_hpack_compressor_destroy(&c);
    for (kest_mdelem *md : elems) kest_mdelem_unref(md);
    return b;
  }();
  return *blocks;
}

void BM_KestEncodeCall(benchmark::State &state) {
  const std::vector<kest_mdelem *> elems = CallElements();
  std::vector<kest_linked_mdelem> cells;
  // Kept across iterations: once the first block has filled its table, the unchanging headers can
  // be sent as references, which is the state to be timed.
  kest_chttp2_hpack_compressor c;
  kest_chttp2_hpack_compressor_init(&c);
  zup_slice_buffer out;
  zup_slice_buffer_init(&out);
  int call = 0;
  for (auto _ : state) {
    KestEncode(&c, elems, &cells, CallDeadline(call++), &out);
    benchmark::DoNotOptimize(out.length);
    zup_slice_buffer_reset_and_unref(&out);
  }
  zup_slice_buffer_destroy(&out);
  kest_chttp2_hpack_compressor_destroy(&c);
  for (kest_mdelem *md : elems) kest_mdelem_unref(md);
  ReportFields(state, kCallFields);
}
BENCHMARK(BM_KestEncodeCall);

void BM_KestDecodeCall(benchmark::State &state) {
  const std::vector<std::string> &blocks = CallBlocks();
  for (auto _ : state) {
    // Starts empty in every iteration, because the list begins with the block that fills the
    // table. The setup cost is spread over all the blocks.
    kest_chttp2_hpack_parser p;
    kest_chttp2_hpack_parser_init(&p);
    for (const std::string &block : blocks) {
      if (!KestDecode(&p, block)) state.SkipWithError("decoding error");
    }
    kest_chttp2_hpack_parser_destroy(&p);
  }
  ReportFields(state, kCallFields * kCallBlocks);
}
BENCHMARK(BM_KestDecodeCall);

#ifdef KEST_BENCH_HAVE_NGHTTP2
void BM_NghttpEncodeCall(benchmark::State &state) {
  std::vector<std::string> keys, values;
  for (const auto &h : kCallHeaders) {
    keys.emplace_back(h[0]);
    values.emplace_back(h[1]);
  }
  keys.emplace_back("kest-timeout");
  // An empty slot for the timeout, so that keys and values have the same length; the loop fills it
  // through values.back().
  values.emplace_back();
  nghttp2_hd_deflater *d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  std::vector<uint8_t> buffer(4096);
  char timeout[KEST_CHTTP2_TIMEOUT_ENCODE_MIN_BUFSIZE];
  int call = 0;
  for (auto _ : state) {
    // The same work as ours: the timeout text of a moving deadline.
    kest_chttp2_encode_timeout(zup_time_sub(CallDeadline(call++), zup_now(ZUP_CLOCK_MONOTONIC)),
                               timeout);
    values.back() = timeout;
    // Rebuilt for each call because assigning a new timeout can change the address and length of
    // its text, and an nghttp2_nv records both.
    std::vector<nghttp2_nv> nv;
    for (size_t i = 0; i < keys.size(); i++) nv.push_back(Nv(keys[i], values[i]));
    const ssize_t n = nghttp2_hd_deflate_hd(d, buffer.data(), buffer.size(), nv.data(), nv.size());
    benchmark::DoNotOptimize(n);
  }
  nghttp2_hd_deflate_del(d);
  ReportFields(state, kCallFields);
}
BENCHMARK(BM_NghttpEncodeCall);

void BM_NghttpDecodeCall(benchmark::State &state) {
  // These blocks come from KestEncode, so this decoder reads the same bytes as BM_KestDecodeCall.
  const std::vector<std::string> &blocks = CallBlocks();
  for (auto _ : state) {
    nghttp2_hd_inflater *inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    for (const std::string &block : blocks) {
      if (!NghttpDecode(inflater, block)) state.SkipWithError("decoding error");
    }
    nghttp2_hd_inflate_del(inflater);
  }
  ReportFields(state, kCallFields * kCallBlocks);
}
BENCHMARK(BM_NghttpDecodeCall);
#endif

// Debug and info lines (table size changes) are not what is measured.
void ErrorsOnly(zup_log_func_args *args) {
  if (args->severity == ZUP_LOG_SEVERITY_ERROR) fprintf(stderr, "%s\n", args->message);
}

}  // namespace

int main(int argc, char **argv) {
  zup_set_log_function(ErrorsOnly);
  zup_time_init();
  // Must come before the benchmarks run, since they intern their headers. The context is not shut
  // down at the end, as the corpus holds its elements until exit.
  kest_mdctx_global_init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
