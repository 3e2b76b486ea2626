#ifndef KEST_CORE_TRANSPORT_CHTTP2_HPACK_TABLE_H
#define KEST_CORE_TRANSPORT_CHTTP2_HPACK_TABLE_H

#include <cstdint>

#include "src/core/transport/metadata.h"

// The HPACK decoding table of one connection (RFC 7541 section 2.3): the 61
// static entries and a ring of dynamic entries, newest at index 62.

// Per-entry overhead of RFC 7541 section 4.1.
inline constexpr uint32_t KEST_CHTTP2_HPACK_ENTRY_OVERHEAD = 32;
inline constexpr uint32_t KEST_CHTTP2_LAST_STATIC_ENTRY = 61;
// SETTINGS_HEADER_TABLE_SIZE before any SETTINGS exchange (RFC 7540 6.5.2).
inline constexpr uint32_t KEST_CHTTP2_INITIAL_HPACK_TABLE_SIZE = 4096;
inline constexpr uint32_t KEST_CHTTP2_INITIAL_HPACK_TABLE_ENTRIES =
    (KEST_CHTTP2_INITIAL_HPACK_TABLE_SIZE + 31) / 32;

struct kest_chttp2_hptbl {
  // Ring position of the oldest dynamic entry.
  uint32_t first_entry;
  uint32_t entry_count;
  // Sum of the sizes of the dynamic entries.
  uint32_t mem_used;
  // The largest size this side allows (its acknowledged setting).
  uint32_t max_bytes;
  // The size the peer's encoder declared through size updates.
  uint32_t current_table_size;
  // The most entries current_table_size can hold.
  uint32_t entry_limit;
  uint32_t entry_capacity;
  // Ring of entry_capacity elements, one reference each.
  kest_mdelem **entries;
  kest_mdelem *static_entries[KEST_CHTTP2_LAST_STATIC_ENTRY];
};

struct kest_chttp2_hptbl_find_result {
  uint32_t index;
  int has_value;
};

void kest_chttp2_hptbl_init(kest_chttp2_hptbl *tbl);
void kest_chttp2_hptbl_destroy(kest_chttp2_hptbl *tbl);

// Size of an entry as this table counts it: key and value as interned.
// Inline, as the lookup below: both run for every decoded field.
inline uint32_t kest_chttp2_hptbl_entry_size(const kest_mdelem *md) {
  return static_cast<uint32_t>(ZUP_SLICE_LENGTH(md->key->slice) +
                               ZUP_SLICE_LENGTH(md->value->slice) +
                               KEST_CHTTP2_HPACK_ENTRY_OVERHEAD);
}

// The element at an HPACK index (1 and up; 0 is refused by the parser), or
// NULL when the table has no such entry. No reference is taken.
inline kest_mdelem *kest_chttp2_hptbl_lookup(const kest_chttp2_hptbl *tbl, uint32_t index) {
  if (index == 0) return nullptr;
  if (index <= KEST_CHTTP2_LAST_STATIC_ENTRY) return tbl->static_entries[index - 1];
  const uint32_t dynamic = index - KEST_CHTTP2_LAST_STATIC_ENTRY;
  if (dynamic > tbl->entry_count) return nullptr;
  // Both terms are below the capacity: one subtraction instead of a division.
  uint32_t position = tbl->first_entry + (tbl->entry_count - dynamic);
  if (position >= tbl->entry_capacity) position -= tbl->entry_capacity;
  return tbl->entries[position];
}

// Adds an element (the table takes its own reference). Returns 1, also when
// the element is larger than the table and only empties it; 0 when the local
// limit was lowered below the current size and the peer has not yet sent
// the size update that it must send before adding.
int kest_chttp2_hptbl_add(kest_chttp2_hptbl *tbl, kest_mdelem *md);

// The local limit changed (our SETTINGS_HEADER_TABLE_SIZE was acknowledged).
void kest_chttp2_hptbl_set_max_bytes(kest_chttp2_hptbl *tbl, uint32_t max_bytes);

// A dynamic table size update from the peer: 1 on success, 0 when it
// exceeds the local limit.
int kest_chttp2_hptbl_set_current_table_size(kest_chttp2_hptbl *tbl, uint32_t bytes);

// The best index for an element: an exact match, else the newest entry with
// the same key (has_value 0), else index 0.
kest_chttp2_hptbl_find_result kest_chttp2_hptbl_find(const kest_chttp2_hptbl *tbl,
                                                     const kest_mdelem *md);

#endif
