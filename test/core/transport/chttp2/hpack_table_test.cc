/*
 * Checks the HPACK header table through adds, index lookups, searches and size changes. The
 * fixture gives each test a fresh table. Indexes 1 to 61 are static entries; dynamic ones start at
 * 62, newest first, so an entry's index rises with each later add. Tests also read the table's
 * counters directly to pin down eviction and ring growth.
 */
#include "src/core/transport/chttp2/hpack_table.h"

#include <gtest/gtest.h>

#include <string>

#include "test/core/util/hpack_util.h"

namespace {

using kest_test::Headers;
using kest_test::MdstrText;

class HpackTableTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_chttp2_hptbl_init(&tbl_); }
  void TearDown() override { kest_chttp2_hptbl_destroy(&tbl_); }

  // Returns the table's own result, and drops the reference created here whether or not the add
  // succeeded.
  int Add(const std::string &key, const std::string &value) {
    kest_mdelem *md = kest_mdelem_from_strings(key.c_str(), value.c_str());
    const int ok = kest_chttp2_hptbl_add(&tbl_, md);
    kest_mdelem_unref(md);
    return ok;
  }

  // Outlives the table's contents: it is built before SetUp runs and destroyed after TearDown.
  kest_test::ScopedMetadataContext metadata_;
  kest_chttp2_hptbl tbl_;
};

TEST_F(HpackTableTest, StaticEntries) {
  const struct {
    uint32_t index;
    const char *key;
    const char *value;
  } cases[] = {
      {1, ":authority", ""}, {2, ":method", "GET"},
      {8, ":status", "200"}, {16, "accept-encoding", "gzip, deflate"},
      {32, "cookie", ""},    {61, "www-authenticate", ""},
  };
  for (const auto &c : cases) {
    kest_mdelem *md = kest_chttp2_hptbl_lookup(&tbl_, c.index);
    ASSERT_NE(md, nullptr) << c.index;
    EXPECT_EQ(MdstrText(md->key), c.key);
    EXPECT_EQ(MdstrText(md->value), c.value);
  }
  EXPECT_EQ(kest_chttp2_hptbl_lookup(&tbl_, 62), nullptr);
}

TEST_F(HpackTableTest, AddsEvictsOldestAndIndexesNewestFirst) {
  // Each entry is 1 + 100 + 32 = 133 bytes: 30 fit in 4096.
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(Add(std::string(1, static_cast<char>('A' + i)), std::string(100, 'v')));
  }
  // A 31st entry would need 4123 bytes, so each add from then on evicts the oldest; 30 entries use
  // 3990.
  EXPECT_EQ(tbl_.entry_count, 30u);
  EXPECT_EQ(tbl_.mem_used, 30u * 133);
  EXPECT_EQ(MdstrText(kest_chttp2_hptbl_lookup(&tbl_, 62)->key), std::string(1, 'A' + 39));
  // Adds 0 to 9 are gone, so the oldest survivor is number 10, at 62 + 29 = 91.
  EXPECT_EQ(MdstrText(kest_chttp2_hptbl_lookup(&tbl_, 91)->key), std::string(1, 'A' + 10));
  EXPECT_EQ(kest_chttp2_hptbl_lookup(&tbl_, 92), nullptr);
}

TEST_F(HpackTableTest, EntryLargerThanTheTableEmptiesIt) {
  ASSERT_TRUE(Add("a", "b"));
  // This entry counts as 1 + 4096 + 32 = 4129 bytes, over the 4096 limit. The add still reports
  // success, but stores nothing and evicts what was there.
  ASSERT_TRUE(Add("k", std::string(4096, 'x')));
  EXPECT_EQ(tbl_.entry_count, 0u);
  EXPECT_EQ(tbl_.mem_used, 0u);
  EXPECT_EQ(kest_chttp2_hptbl_lookup(&tbl_, 62), nullptr);
}

TEST_F(HpackTableTest, LoweredLimitRefusesAddsUntilTheSizeUpdate) {
  ASSERT_TRUE(Add("a", "b"));
  kest_chttp2_hptbl_set_max_bytes(&tbl_, 1000);
  EXPECT_FALSE(Add("c", "d"));
  // A size above the new maximum is refused; accepting exactly 1000 lets adds through again, and
  // the first 34-byte entry survives.
  EXPECT_FALSE(kest_chttp2_hptbl_set_current_table_size(&tbl_, 1001));
  ASSERT_TRUE(kest_chttp2_hptbl_set_current_table_size(&tbl_, 1000));
  EXPECT_TRUE(Add("c", "d"));
  EXPECT_EQ(tbl_.entry_count, 2u);
}

TEST_F(HpackTableTest, SizeUpdatesResizeTheRingKeepingEntries) {
  for (int i = 0; i < 10; i++) ASSERT_TRUE(Add("k" + std::to_string(i), "v"));
  const Headers before = kest_test::DynamicTable(&tbl_);
  ASSERT_TRUE(kest_chttp2_hptbl_set_current_table_size(&tbl_, 2048));  // 64 entries
  EXPECT_EQ(kest_test::DynamicTable(&tbl_), before);
  kest_chttp2_hptbl_set_max_bytes(&tbl_, 16384);
  ASSERT_TRUE(kest_chttp2_hptbl_set_current_table_size(&tbl_, 16384));
  EXPECT_EQ(kest_test::DynamicTable(&tbl_), before);
  // The ring grows with the entries, up to the 512 that 16384 bytes hold.
  for (int i = 10; i < 600; i++) ASSERT_TRUE(Add("k" + std::to_string(i % 1000), "v"));
  EXPECT_EQ(tbl_.entry_capacity, 512u);
  EXPECT_LE(tbl_.mem_used, 16384u);
  // Keys from k100 on make 37-byte entries. The table ends with 442 of them, 16354 bytes, since
  // any gap of 37 or more would have held another.
  EXPECT_GT(tbl_.mem_used, 16384u - 37);
  EXPECT_EQ(MdstrText(kest_chttp2_hptbl_lookup(&tbl_, 62)->key), "k599");
  ASSERT_TRUE(kest_chttp2_hptbl_set_current_table_size(&tbl_, 0));
  EXPECT_EQ(tbl_.entry_count, 0u);
  EXPECT_EQ(tbl_.entry_capacity, 16u);
  ASSERT_TRUE(Add("a", "b"));  // larger than a table of 0 bytes
  EXPECT_EQ(tbl_.entry_count, 0u);
}

TEST_F(HpackTableTest, HugeSizeUpdateAllocatesNothingUpFront) {
  kest_chttp2_hptbl_set_max_bytes(&tbl_, UINT32_MAX);
  ASSERT_TRUE(kest_chttp2_hptbl_set_current_table_size(&tbl_, UINT32_MAX));
  // The sum needs 64 bits: in 32 it would wrap to 30 and give a limit of 0 instead of 134217728.
  EXPECT_EQ(tbl_.entry_limit, (uint64_t{UINT32_MAX} + 31) / 32);
  EXPECT_LE(tbl_.entry_capacity, KEST_CHTTP2_INITIAL_HPACK_TABLE_ENTRIES);
  for (int i = 0; i < 300; i++) ASSERT_TRUE(Add("k" + std::to_string(i), "v"));
  EXPECT_EQ(tbl_.entry_count, 300u);
  // With nothing evicted, the first of 300 entries sits at 62 + 299 = 361.
  EXPECT_EQ(MdstrText(kest_chttp2_hptbl_lookup(&tbl_, 361)->key), "k0");
}

TEST_F(HpackTableTest, Find) {
  // Added first, so it moves to 63 once "x" takes 62. A full match, even a static one, beats a
  // match on the key alone, and index 0 means neither was found.
  ASSERT_TRUE(Add(":method", "PUT"));
  ASSERT_TRUE(Add("x", "1"));
  const struct {
    const char *key;
    const char *value;
    uint32_t index;
    int has_value;
  } cases[] = {
      {":method", "GET", 2, 1},
      {":method", "PUT", 63, 1},
      {":method", "DELETE", 63, 0},  // the dynamic key match wins
      {":status", "999", 14, 0},     // the highest static index of the key
      {"x", "1", 62, 1},
      {"y", "1", 0, 0},
  };
  for (const auto &c : cases) {
    kest_mdelem *md = kest_mdelem_from_strings(c.key, c.value);
    const kest_chttp2_hptbl_find_result r = kest_chttp2_hptbl_find(&tbl_, md);
    EXPECT_EQ(r.index, c.index) << c.key << ": " << c.value;
    EXPECT_EQ(r.has_value, c.has_value) << c.key << ": " << c.value;
    kest_mdelem_unref(md);
  }
}

}  // namespace
