/*
 * Implements a reference-counted, growable array of key/value slices. The store owns one reference
 * to each slice it holds, whether the caller's slices were shared or C strings were copied, and
 * the last unref releases them together with the array. Appending takes no lock, so threads that
 * share a store must not add to it at the same time.
 */
#include <kest/support/alloc.h>

#include "src/core/security/credentials.h"

kest_credentials_md_store *kest_credentials_md_store_create(size_t initial_size) {
  auto *store =
      static_cast<kest_credentials_md_store *>(zup_malloc(sizeof(kest_credentials_md_store)));
  // With a zero size no array is allocated; the first append then creates it through realloc on a
  // null pointer.
  store->entries = initial_size > 0 ? static_cast<kest_credentials_md *>(
                                          zup_malloc(initial_size * sizeof(kest_credentials_md)))
                                    : nullptr;
  store->num_entries = 0;
  store->allocated = initial_size;
  zup_ref_init(&store->refcount, 1);
  return store;
}

namespace {

// Takes ownership of the references of key and value.
void append_entry(kest_credentials_md_store *store, zup_slice key, zup_slice value) {
  if (store->num_entries == store->allocated) {
    // Doubling keeps the number of reallocations low: starting from 0 the capacity goes 1, 2, 4,
    // 8. The step to 1 is needed because doubling 0 would never grow.
    store->allocated = store->allocated == 0 ? 1 : 2 * store->allocated;
    store->entries = static_cast<kest_credentials_md *>(
        zup_realloc(store->entries, store->allocated * sizeof(kest_credentials_md)));
  }
  store->entries[store->num_entries].key = key;
  store->entries[store->num_entries].value = value;
  store->num_entries++;
}

}  // namespace

void kest_credentials_md_store_add(kest_credentials_md_store *store, zup_slice key,
                                   zup_slice value) {
  if (store == nullptr) return;
  // The extra references belong to the store; the caller keeps its own and must still release
  // them.
  append_entry(store, zup_slice_ref(key), zup_slice_ref(value));
}

void kest_credentials_md_store_add_cstrings(kest_credentials_md_store *store, const char *key,
                                            const char *value) {
  if (store == nullptr) return;
  append_entry(store, zup_slice_from_copied_string(key), zup_slice_from_copied_string(value));
}

kest_credentials_md_store *kest_credentials_md_store_ref(kest_credentials_md_store *store) {
  if (store == nullptr) return nullptr;
  zup_ref(&store->refcount);
  return store;
}

void kest_credentials_md_store_unref(kest_credentials_md_store *store) {
  // Going past this line means the last reference is gone, so nobody else can be reading the
  // entries.
  if (store == nullptr || !zup_unref(&store->refcount)) return;
  for (size_t i = 0; i < store->num_entries; i++) {
    zup_slice_unref(store->entries[i].key);
    zup_slice_unref(store->entries[i].value);
  }
  zup_free(store->entries);
  zup_free(store);
}
