// Interning cost: static pairs (lock-free probe), recurring dynamic pairs (one shard
// lock, no allocation), and the same from many threads.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/core/transport/metadata.h"
#include "src/core/transport/static_metadata.h"

namespace {

// One metadata context for the whole run, with a string held throughout.
struct Context {
  Context() {
    kest_mdctx_global_init();
    held = kest_mdstr_from_string("a-shared-string-held-by-the-benchmark");
  }
  ~Context() {
    kest_mdstr_unref(held);
    kest_mdctx_global_shutdown();
  }
  kest_mdstr *held;
};

Context &context() {
  static Context ctx;
  return ctx;
}

void BM_InternStaticPair(benchmark::State &state) {
  context();
  for (auto _ : state) {
    kest_mdelem *md = kest_mdelem_from_strings("content-type", "application/kest");
    benchmark::DoNotOptimize(md);
    kest_mdelem_unref(md);
  }
}
BENCHMARK(BM_InternStaticPair)->ThreadRange(1, 8);

void BM_InternRecurringPair(benchmark::State &state) {
  context();
  std::string key = "x-bench-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    kest_mdelem *md = kest_mdelem_from_strings(key.c_str(), "a-value-long-enough-for-the-heap");
    benchmark::DoNotOptimize(md);
    kest_mdelem_unref(md);
  }
}
BENCHMARK(BM_InternRecurringPair)->ThreadRange(1, 8);

void BM_RefUnrefHeldString(benchmark::State &state) {
  kest_mdstr *s = context().held;
  for (auto _ : state) kest_mdstr_unref(kest_mdstr_ref(s));
}
BENCHMARK(BM_RefUnrefHeldString)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
