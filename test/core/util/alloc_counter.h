#ifndef KEST_TEST_CORE_UTIL_ALLOC_COUNTER_H
#define KEST_TEST_CORE_UTIL_ALLOC_COUNTER_H

#include <cstddef>

#include <kest/support/alloc.h>

namespace kest_test {

// Installs counting allocation functions for its lifetime and restores the previous
// ones on destruction. Counts are process-wide, so use it from one test at a time.
class ScopedAllocCounter {
 public:
  ScopedAllocCounter();
  ~ScopedAllocCounter();
  ScopedAllocCounter(const ScopedAllocCounter &) = delete;
  ScopedAllocCounter &operator=(const ScopedAllocCounter &) = delete;

  // zup_malloc calls, and zup_realloc calls that moved from NULL.
  size_t mallocs() const;
  // zup_realloc calls on an existing block.
  size_t reallocs() const;
  size_t frees() const;
  // Blocks allocated and not yet freed since construction.
  long outstanding() const;

 private:
  zup_allocation_functions saved_;
};

}  // namespace kest_test

#endif
