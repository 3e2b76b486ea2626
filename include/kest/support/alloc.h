#ifndef KEST_SUPPORT_ALLOC_H
#define KEST_SUPPORT_ALLOC_H

#include <stddef.h>

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

typedef struct zup_allocation_functions {
  void *(*malloc_fn)(size_t size);
  void *(*realloc_fn)(void *ptr, size_t size);
  void (*free_fn)(void *ptr);
} zup_allocation_functions;

/* Never return NULL: a failed allocation aborts the process. */
KEST_API void *zup_malloc(size_t size);
KEST_API void *zup_realloc(void *p, size_t size);
KEST_API void zup_free(void *p);
/* Memory aligned to 2^alignment_log bytes; release with zup_free_aligned. */
KEST_API void *zup_malloc_aligned(size_t size, size_t alignment_log);
KEST_API void zup_free_aligned(void *p);

KEST_API zup_allocation_functions zup_get_allocation_functions(void);
KEST_API void zup_set_allocation_functions(zup_allocation_functions functions);

KEST_EXTERN_C_END

#endif
