/*
 * Checks a map from 32-bit stream ids to pointers that keeps its entries in rising key order. Ids
 * may only be added above the last one, and a delete leaves a tombstone in the slot until the map
 * compacts or runs empty. The tests work through the public functions and also read the raw
 * counters: count is the number of used slots, tombstones included, and free is the number of
 * tombstones. One map is built per case and later steps depend on what earlier adds and deletes
 * left in the arrays.
 */
#include "src/core/transport/chttp2/stream_map.h"

#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

// Distinct non-NULL values without allocating.
void *val(uintptr_t i) { return reinterpret_cast<void *>(i * 16 + 16); }

// Pairs init with destroy, so a failed ASSERT that leaves the test early still releases the map.
// It must not be copied, since both copies would then call destroy on the same storage.
struct Map {
  kest_chttp2_stream_map m;
  explicit Map(size_t cap = 8) { kest_chttp2_stream_map_init(&m, cap); }
  ~Map() { kest_chttp2_stream_map_destroy(&m); }
  std::vector<uint32_t> keys() {
    std::vector<uint32_t> out;
    // The lambda captures nothing so that it converts to a plain function pointer; the output
    // vector travels through the user pointer instead.
    kest_chttp2_stream_map_for_each(
        &m,
        [](void *u, uint32_t k, void *) { static_cast<std::vector<uint32_t> *>(u)->push_back(k); },
        &out);
    return out;
  }
};

TEST(StreamMapTest, AddFindDeleteKeepOrder) {
  Map m;
  // 21 odd keys in a map that starts with 8 slots, so the adds also have to grow it. The even keys
  // stay absent: 18 falls between two keys, 99 lies past the last.
  for (uint32_t k = 1; k <= 41; k += 2) ASSERT_EQ(1, kest_chttp2_stream_map_add(&m.m, k, val(k)));
  EXPECT_EQ(21u, kest_chttp2_stream_map_size(&m.m));
  EXPECT_EQ(val(17), kest_chttp2_stream_map_find(&m.m, 17));
  EXPECT_EQ(nullptr, kest_chttp2_stream_map_find(&m.m, 18));
  EXPECT_EQ(nullptr, kest_chttp2_stream_map_find(&m.m, 99));
  EXPECT_EQ(val(17), kest_chttp2_stream_map_delete(&m.m, 17));
  EXPECT_EQ(nullptr, kest_chttp2_stream_map_delete(&m.m, 17));  // tombstone counted once
  EXPECT_EQ(nullptr, kest_chttp2_stream_map_find(&m.m, 17));
  EXPECT_EQ(20u, kest_chttp2_stream_map_size(&m.m));
  // The walk has to pass over the tombstone of 17, which leaves 20 of the 21 keys, still strictly
  // rising.
  std::vector<uint32_t> ks = m.keys();
  ASSERT_EQ(20u, ks.size());
  for (size_t i = 1; i < ks.size(); i++) EXPECT_LT(ks[i - 1], ks[i]);
}

// A peer picks stream ids; an id not above the last one must be refused, not abort.
TEST(StreamMapTest, OutOfOrderKeyIsRefused) {
  Map m;
  ASSERT_EQ(1, kest_chttp2_stream_map_add(&m.m, 5, val(5)));
  EXPECT_EQ(0, kest_chttp2_stream_map_add(&m.m, 3, val(3)));
  // An equal key is refused like a lower one and must not overwrite: 5 still maps to val(5), not
  // val(6).
  EXPECT_EQ(0, kest_chttp2_stream_map_add(&m.m, 5, val(6)));
  EXPECT_EQ(1u, kest_chttp2_stream_map_size(&m.m));
  EXPECT_EQ(val(5), kest_chttp2_stream_map_find(&m.m, 5));
  EXPECT_EQ(5u, kest_chttp2_stream_map_last_key(&m.m));
}

TEST(StreamMapTest, FullMapCompactsOrGrows) {
  struct Case {
    int deleted;
    size_t capacity_after;
    size_t count_after;
  };
  // 8 used slots: more than 8/4 tombstones compact in place, otherwise grow by half.
  for (Case c : {Case{3, 8, 6}, Case{2, 12, 9}}) {
    Map m(8);
    for (uint32_t k = 1; k <= 8; k++) kest_chttp2_stream_map_add(&m.m, k, val(k));
    // Deletes 2 and 3, and 4 in the first case, so the tombstones lie in the middle and key 8
    // stays live in the last slot.
    for (int i = 0; i < c.deleted; i++)
      kest_chttp2_stream_map_delete(&m.m, static_cast<uint32_t>(2 + i));
    ASSERT_EQ(1, kest_chttp2_stream_map_add(&m.m, 9, val(9)));
    // With 3 tombstones, 3 > 2, the add squeezes the 5 live entries together and appends: count 6,
    // capacity still 8. With 2, 2 > 2 fails, the capacity becomes 12 and the tombstones stay, so
    // count is 8 + 1 = 9.
    EXPECT_EQ(c.capacity_after, m.m.capacity) << c.deleted;
    EXPECT_EQ(c.count_after, m.m.count) << c.deleted;
    EXPECT_EQ(val(9), kest_chttp2_stream_map_find(&m.m, 9));
    EXPECT_EQ(val(8), kest_chttp2_stream_map_find(&m.m, 8));
    EXPECT_EQ(9u - c.deleted, kest_chttp2_stream_map_size(&m.m));
  }
}

TEST(StreamMapTest, DeletingLastLiveEntryEmptiesTheMap) {
  Map m;
  kest_chttp2_stream_map_add(&m.m, 7, val(7));
  kest_chttp2_stream_map_add(&m.m, 9, val(9));
  kest_chttp2_stream_map_delete(&m.m, 9);
  kest_chttp2_stream_map_delete(&m.m, 7);
  // With no live entry left, both counters return to 0 instead of standing at 2 and 2. The old
  // last key 9 then no longer bars lower ids, so the add of 1 succeeds.
  EXPECT_EQ(0u, m.m.count);
  EXPECT_EQ(0u, m.m.free);
  EXPECT_EQ(1, kest_chttp2_stream_map_add(&m.m, 1, val(1)));
}

TEST(StreamMapTest, MoveInto) {
  {
    Map src, dst;
    kest_chttp2_stream_map_add(&dst.m, 1, val(1));
    kest_chttp2_stream_map_move_into(&src.m, &dst.m);  // empty source: nothing
    EXPECT_EQ(std::vector<uint32_t>{1}, dst.keys());
  }
  {
    Map src(2), dst(8);
    uint32_t *src_keys = nullptr;
    kest_chttp2_stream_map_add(&src.m, 3, val(3));
    src_keys = src.m.keys;
    kest_chttp2_stream_map_move_into(&src.m, &dst.m);  // empty destination: swap
    // The same key pointer shows that the arrays changed hands and no entry was copied.
    EXPECT_EQ(src_keys, dst.m.keys);
    EXPECT_EQ(std::vector<uint32_t>{3}, dst.keys());
    EXPECT_EQ(0u, kest_chttp2_stream_map_size(&src.m));
  }
  {
    // Tombstones in dst above src's first key are compacted away first.
    Map src, dst(2);
    kest_chttp2_stream_map_add(&dst.m, 1, val(1));
    kest_chttp2_stream_map_add(&dst.m, 9, val(9));
    kest_chttp2_stream_map_delete(&dst.m, 9);
    for (uint32_t k = 3; k <= 7; k += 2) kest_chttp2_stream_map_add(&src.m, k, val(k));
    kest_chttp2_stream_map_delete(&src.m, 5);
    // At this point dst holds 1 and a tombstone for 9 in its two slots, and src holds 3, a
    // tombstone for 5, and 7. Appending 3 after the dead 9 would break the rising order. Three
    // live entries also need more room than dst began with.
    kest_chttp2_stream_map_move_into(&src.m, &dst.m);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 7}), dst.keys());
    EXPECT_EQ(3u, kest_chttp2_stream_map_size(&dst.m));
    EXPECT_EQ(0u, src.m.count);
    EXPECT_EQ(1, kest_chttp2_stream_map_add(&dst.m, 11, val(11)));
  }
}

}  // namespace
