#ifndef KEST_CORE_TRANSPORT_CHTTP2_STREAM_MAP_H
#define KEST_CORE_TRANSPORT_CHTTP2_STREAM_MAP_H

#include <stddef.h>
#include <stdint.h>

// Stream id -> stream. Ids are kept sorted in flat arrays: appends only, binary
// search, and deletion leaves a tombstone (NULL value) that a later append may
// compact away. Values are opaque to the map.
typedef struct kest_chttp2_stream_map {
  uint32_t *keys;
  void **values;
  size_t count;  // slots used, tombstones included
  size_t free;   // tombstones among the used slots
  size_t capacity;
} kest_chttp2_stream_map;

void kest_chttp2_stream_map_init(kest_chttp2_stream_map *map, size_t initial_capacity);
void kest_chttp2_stream_map_destroy(kest_chttp2_stream_map *map);

// Appends key -> value. The key must exceed every key in the map: a peer controls
// stream ids, so an out-of-order key is refused (returns 0, map unchanged) rather than
// trusted. Returns 1 when added. value must not be NULL.
int kest_chttp2_stream_map_add(kest_chttp2_stream_map *map, uint32_t key, void *value);

// Returns the value removed, or NULL when the key is absent or already deleted.
void *kest_chttp2_stream_map_delete(kest_chttp2_stream_map *map, uint32_t key);

// NULL when absent (or deleted).
void *kest_chttp2_stream_map_find(kest_chttp2_stream_map *map, uint32_t key);

size_t kest_chttp2_stream_map_size(kest_chttp2_stream_map *map);

// The highest key ever added and still occupying a slot, or 0 when the map has no slot.
uint32_t kest_chttp2_stream_map_last_key(kest_chttp2_stream_map *map);

// Visits every live entry in increasing key order. The callback must not change the map.
void kest_chttp2_stream_map_for_each(kest_chttp2_stream_map *map,
                                     void (*f)(void *user_data, uint32_t key, void *value),
                                     void *user_data);

// Moves every entry of src to the end of dst and leaves src empty. Every live key of
// src must exceed every live key of dst.
void kest_chttp2_stream_map_move_into(kest_chttp2_stream_map *src, kest_chttp2_stream_map *dst);

#endif
