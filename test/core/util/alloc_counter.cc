/*
 * Counts calls to the replaceable allocation functions by swapping in wrappers that bump global
 * counters and forward to the C runtime. The counters are globals because the installed functions
 * are plain pointers with no context argument.
 */
#include "test/core/util/alloc_counter.h"

#include <atomic>
#include <cstdlib>

namespace kest_test {
namespace {

std::atomic<size_t> g_mallocs{0};
std::atomic<size_t> g_reallocs{0};
std::atomic<size_t> g_frees{0};
// Signed, because freeing a block obtained before the counter was installed takes it below zero,
// from 0 to -1.
std::atomic<long> g_outstanding{0};

void *counting_malloc(size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  g_outstanding.fetch_add(1, std::memory_order_relaxed);
  return malloc(size);
}

void *counting_realloc(void *p, size_t size) {
  // Growing from null creates a block, while resizing an existing one leaves the outstanding count
  // as it was.
  if (p == nullptr) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_reallocs.fetch_add(1, std::memory_order_relaxed);
  }
  return realloc(p, size);
}

void counting_free(void *p) {
  // Freeing null releases nothing, so it must not lower the outstanding count.
  if (p == nullptr) return;
  g_frees.fetch_add(1, std::memory_order_relaxed);
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  free(p);
}

}  // namespace

// The previous functions are saved before the swap, and the counters are cleared before the
// wrappers can run.
ScopedAllocCounter::ScopedAllocCounter() : saved_(zup_get_allocation_functions()) {
  g_mallocs = 0;
  g_reallocs = 0;
  g_frees = 0;
  g_outstanding = 0;
  zup_set_allocation_functions({counting_malloc, counting_realloc, counting_free});
}

ScopedAllocCounter::~ScopedAllocCounter() { zup_set_allocation_functions(saved_); }

size_t ScopedAllocCounter::mallocs() const { return g_mallocs.load(); }
size_t ScopedAllocCounter::reallocs() const { return g_reallocs.load(); }
size_t ScopedAllocCounter::frees() const { return g_frees.load(); }
long ScopedAllocCounter::outstanding() const { return g_outstanding.load(); }

}  // namespace kest_test
