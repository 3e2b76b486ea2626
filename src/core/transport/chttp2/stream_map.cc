/*
 * Keeps an ordered map from stream id to an opaque pointer in two parallel arrays, keys and
 * values, that share one index. Adding only appends, so the keys stay sorted and both lookup and
 * deletion can binary search through find_slot. Deletion clears the value and leaves the key
 * behind. Those dead slots are squeezed out when an add finds the arrays full, or when a move
 * between maps finds key ranges that seem to overlap. The map takes no lock and does not free the
 * stored pointers.
 */
#include "src/core/transport/chttp2/stream_map.h"

#include <string.h>

#include <utility>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// Drops the tombstones, keeping the order. Returns the new count.
size_t compact(uint32_t *keys, void **values, size_t count) {
  size_t out = 0;
  for (size_t i = 0; i < count; i++) {
    if (values[i] != nullptr) {
      keys[out] = keys[i];
      values[out] = values[i];
      out++;
    }
  }
  return out;
}

void compact_map(kest_chttp2_stream_map *map) {
  map->count = compact(map->keys, map->values, map->count);
  map->free = 0;
}

void grow_to(kest_chttp2_stream_map *map, size_t capacity) {
  map->keys = static_cast<uint32_t *>(zup_realloc(map->keys, capacity * sizeof(uint32_t)));
  map->values = static_cast<void **>(zup_realloc(map->values, capacity * sizeof(void *)));
  map->capacity = capacity;
}

// Also returns the slot of a deleted key, whose value is then nullptr. The pointer goes stale as
// soon as the map is compacted or grown.
void **find_slot(kest_chttp2_stream_map *map, uint32_t key) {
  size_t lo = 0;
  size_t hi = map->count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint32_t k = map->keys[mid];
    if (k == key) return &map->values[mid];
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

}  // namespace

void kest_chttp2_stream_map_init(kest_chttp2_stream_map *map, size_t initial_capacity) {
  // Growing by 3/2 in whole numbers would leave a capacity of 1 at 1, so 2 is the least that
  // works.
  ZUP_ASSERT(initial_capacity > 1);
  map->keys = static_cast<uint32_t *>(zup_malloc(initial_capacity * sizeof(uint32_t)));
  map->values = static_cast<void **>(zup_malloc(initial_capacity * sizeof(void *)));
  map->count = 0;
  map->free = 0;
  map->capacity = initial_capacity;
}

void kest_chttp2_stream_map_destroy(kest_chttp2_stream_map *map) {
  zup_free(map->keys);
  zup_free(map->values);
}

int kest_chttp2_stream_map_add(kest_chttp2_stream_map *map, uint32_t key, void *value) {
  ZUP_ASSERT(value);
  if (map->count != 0 && map->keys[map->count - 1] >= key) return 0;
  if (map->count == map->capacity) {
    // Reuse dead slots only when they exceed a quarter of the total. With 8 slots full, three
    // tombstones lead to compaction, while two grow the arrays to 12.
    if (map->free > map->count / 4) {
      compact_map(map);
    } else {
      grow_to(map, map->capacity * 3 / 2);
    }
  }
  map->keys[map->count] = key;
  map->values[map->count] = value;
  map->count++;
  return 1;
}

void *kest_chttp2_stream_map_delete(kest_chttp2_stream_map *map, uint32_t key) {
  void **slot = find_slot(map, key);
  if (slot == nullptr) return nullptr;
  void *out = *slot;
  *slot = nullptr;
  // A second delete of the same key finds nullptr and must not be counted again, or the size would
  // come out too low.
  if (out != nullptr) map->free++;
  if (map->free == map->count) {
    map->free = 0;
    map->count = 0;
  }
  return out;
}

void *kest_chttp2_stream_map_find(kest_chttp2_stream_map *map, uint32_t key) {
  void **slot = find_slot(map, key);
  return slot == nullptr ? nullptr : *slot;
}

size_t kest_chttp2_stream_map_size(kest_chttp2_stream_map *map) { return map->count - map->free; }

uint32_t kest_chttp2_stream_map_last_key(kest_chttp2_stream_map *map) {
  return map->count == 0 ? 0 : map->keys[map->count - 1];
}

void kest_chttp2_stream_map_for_each(kest_chttp2_stream_map *map,
                                     void (*f)(void *user_data, uint32_t key, void *value),
                                     void *user_data) {
  for (size_t i = 0; i < map->count; i++) {
    if (map->values[i] != nullptr) f(user_data, map->keys[i], map->values[i]);
  }
}

void kest_chttp2_stream_map_move_into(kest_chttp2_stream_map *src, kest_chttp2_stream_map *dst) {
  if (src->count == src->free) return;
  if (dst->count == dst->free) {
    std::swap(*src, *dst);
    return;
  }
  // Tombstones at the edges can make the ranges look overlapping when the live keys are not. Both
  // maps hold a live entry here, so index 0 and the last index still exist after compaction.
  if (dst->keys[dst->count - 1] >= src->keys[0]) {
    compact_map(src);
    compact_map(dst);
    ZUP_ASSERT(src->keys[0] > dst->keys[dst->count - 1]);
  }
  if (dst->capacity < src->count + dst->count) {
    size_t capacity = dst->capacity * 3 / 2;
    if (capacity < src->count + dst->count) capacity = src->count + dst->count;
    grow_to(dst, capacity);
  }
  memcpy(dst->keys + dst->count, src->keys, src->count * sizeof(uint32_t));
  memcpy(dst->values + dst->count, src->values, src->count * sizeof(void *));
  dst->count += src->count;
  dst->free += src->free;
  src->count = 0;
  src->free = 0;
}
