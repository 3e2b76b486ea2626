#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "src/core/debug/api_trace.h"
#include "src/core/transport/metadata_batch.h"

// A call links each element it sends through the cell kept in the element.
static_assert(sizeof(kest_metadata::internal_data) >= sizeof(kest_linked_mdelem),
              "kest_metadata has room for one metadata cell");

extern "C" void kest_metadata_array_init(kest_metadata_array *array) {
  KEST_API_TRACE("kest_metadata_array_init(array=%p)", static_cast<void *>(array));
  array->count = 0;
  array->capacity = 0;
  array->metadata = nullptr;
}

extern "C" void kest_metadata_array_destroy(kest_metadata_array *array) {
  KEST_API_TRACE("kest_metadata_array_destroy(array=%p)", static_cast<void *>(array));
  zup_free(array->metadata);
}
