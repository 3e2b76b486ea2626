/*
 * Sends heap calls through one replaceable set of functions and aborts when an allocation yields
 * null, so callers need no check. Replace the functions before anything is allocated, since a
 * block must be freed by the set it came from.
 */
#include <kest/support/alloc.h>

#include <cstdint>
#include <cstdlib>

#include <kest/support/log.h>

namespace {
zup_allocation_functions g_allocation_functions = {malloc, realloc, free};
}  // namespace

extern "C" {

zup_allocation_functions zup_get_allocation_functions(void) { return g_allocation_functions; }

void zup_set_allocation_functions(zup_allocation_functions functions) {
  ZUP_ASSERT(functions.malloc_fn != NULL);
  ZUP_ASSERT(functions.realloc_fn != NULL);
  ZUP_ASSERT(functions.free_fn != NULL);
  g_allocation_functions = functions;
}

void *zup_malloc(size_t size) {
  void *p = g_allocation_functions.malloc_fn(size);
  if (p == nullptr) abort();
  return p;
}

void *zup_realloc(void *p, size_t size) {
  p = g_allocation_functions.realloc_fn(p, size);
  if (p == nullptr) abort();
  return p;
}

void zup_free(void *p) { g_allocation_functions.free_fn(p); }

// The raw block's address sits in the word just below the aligned pointer.
void *zup_malloc_aligned(size_t size, size_t alignment_log) {
  const size_t alignment = static_cast<size_t>(1) << alignment_log;
  const size_t extra = alignment + sizeof(void *) - 1;
  void *raw = zup_malloc(size + extra);
  // With 16-byte alignment and 8-byte pointers, extra is 23: raw 0x1008 gives 0x101F, rounded down
  // to 0x1010, and raw is stored at 0x1008. The result is always at least one pointer above raw.
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + extra) & ~(alignment - 1);
  reinterpret_cast<void **>(p)[-1] = raw;
  return reinterpret_cast<void *>(p);
}

void zup_free_aligned(void *p) { zup_free(static_cast<void **>(p)[-1]); }

}  // extern "C"
