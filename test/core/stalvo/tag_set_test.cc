/*
 * Builds tag sets from an optional base and a list of additions and deletions, then checks the
 * status counters and the tags read back by iteration or by key lookup. Inputs are made with tag
 * and del, passed to create, and compared as copied TagOut values, so the expectations do not
 * depend on library memory. Later tests start from a full set used as the base, which exercises
 * the limits of the three lists: propagated, propagated binary and local. The last test also
 * checks that the allocations are returned once the sets are gone.
 */
#include <kest/stalvo.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/stalvo_util.h"

namespace {

using kest_test::all_tags;
using kest_test::create;
using kest_test::del;
using kest_test::tag;
using kest_test::TagIn;
using kest_test::TagOut;
using kest_test::TagSet;

// P and B together decide which list a tag goes to. Without P a tag is local, even when B is set;
// S does not affect the choice.
constexpr uint8_t P = STALVO_TAG_PROPAGATE;
constexpr uint8_t S = STALVO_TAG_STATS;
constexpr uint8_t B = STALVO_TAG_BINARY;

// propagated, binary, local, deleted, added, modified, invalid, ignored
using Counts = std::array<int, 8>;

// The first three numbers are the sizes of the finished set's lists, tags inherited from the base
// included. The other five count what the call did, so adding "a", deleting it and adding it again
// gives 2 added and 1 deleted with a single live tag.
Counts counts(const stalvo_tag_set_create_status &s) {
  return {s.n_propagated_tags, s.n_propagated_binary_tags, s.n_local_tags,   s.n_deleted_tags,
          s.n_added_tags,      s.n_modified_tags,          s.n_invalid_tags, s.n_ignored_tags};
}

struct CreateCase {
  const char *name;
  // When empty, no base set is built and create gets a null base.
  std::vector<TagIn> base;  // applied first, to a set of its own
  std::vector<TagIn> in;
  Counts want_counts;
  std::vector<TagOut> want_tags;  // in iteration order
};

TEST(TagSetTest, CreateTable) {
  // These strings sit on both sides of the size limits: a key of 254 and a value of 255 are
  // accepted, while one character more in either makes the tag invalid.
  const std::string key254(254, 'k');
  const std::string key255(255, 'k');
  const std::string value255(255, 'v');
  const std::string value256(256, 'v');
  // Entries are applied in order, and a later one sees the effect of the earlier ones. Replacing a
  // tag removes the old record and appends the new one to the list its new flags select: with a,
  // b, c in the base, setting a again gives b, c, a and counts 1 modified, 0 added. An invalid
  // replacement leaves the old tag alone.
  const CreateCase cases[] = {
      {"one propagated, one local",
       {},
       {tag("k", "v", P), tag("x", "y", 0)},
       {1, 0, 1, 0, 2, 0, 0, 0},
       {{"k", "v", P}, {"x", "y", 0}}},
      {"deleting the propagated one",
       {tag("k", "v", P), tag("x", "y", 0)},
       {del("k")},
       {0, 0, 1, 1, 0, 0, 0, 0},
       {{"x", "y", 0}}},
      {"binary only with propagate",
       {},
       {tag("b", "1", B), tag("pb", "2", P | B)},
       {0, 1, 1, 0, 2, 0, 0, 0},
       {{"pb", "2", P | B}, {"b", "1", B}}},
      {"largest key and value",
       {},
       {tag(key254, value255, P)},
       {1, 0, 0, 0, 1, 0, 0, 0},
       {{key254, value255, P}}},
      {"invalid: key of 255, value of 256, empty key, NULL key",
       {},
       {tag(key255, "v", P), tag("k", value256, P), tag("", "v", P),
        TagIn{"", "v", P, false, true}},
       {0, 0, 0, 0, 0, 0, 4, 0},
       {}},
      {"an invalid tag does not delete the old one",
       {tag("k", "v", P)},
       {tag("k", value256, P)},
       {1, 0, 0, 0, 0, 0, 1, 0},
       {{"k", "v", P}}},
      {"same key twice in one call",
       {},
       {tag("a", "1", P), tag("a", "2", P)},
       {1, 0, 0, 0, 1, 1, 0, 0},
       {{"a", "2", P}}},
      {"deleting a missing key is ignored",
       {tag("a", "1", P)},
       {del("b")},
       {1, 0, 0, 0, 0, 0, 0, 1},
       {{"a", "1", P}}},
      {"a NULL value deletes whatever its length",
       {tag("a", "1", P)},
       {TagIn{"a", "12345", 0, true, false}},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {}},
      {"add, delete and add again",
       {},
       {tag("a", "1", P), del("a"), tag("a", "3", 0)},
       {0, 0, 1, 1, 2, 0, 0, 0},
       {{"a", "3", 0}}},
      {"a modified tag moves to its new list",
       {tag("a", "1", 0)},
       {tag("a", "2", P | B)},
       {0, 1, 0, 0, 0, 1, 0, 0},
       {{"a", "2", P | B}}},
      {"a modified tag goes to the end of its list",
       {tag("a", "1", P), tag("b", "2", P), tag("c", "3", P)},
       {tag("a", "4", P)},
       {3, 0, 0, 0, 0, 1, 0, 0},
       {{"b", "2", P}, {"c", "3", P}, {"a", "4", P}}},
      {"deletes in the middle and at the end keep the order",
       {tag("a", "1", P), tag("b", "2", P), tag("c", "3", P), tag("d", "4", P)},
       {del("b"), del("d")},
       {2, 0, 0, 2, 0, 0, 0, 0},
       {{"a", "1", P}, {"c", "3", P}}},
      {"deleting every tag empties the list",
       {tag("a", "1", P), tag("b", "2", P)},
       {del("a"), del("b"), tag("l", "x", 0)},
       {0, 0, 1, 2, 1, 0, 0, 0},
       {{"l", "x", 0}}},
      {"only the public flags are kept",
       {},
       {tag("a", "1", 0xff), tag("s", "2", S | 0x8)},
       {0, 1, 1, 0, 2, 0, 0, 0},
       {{"a", "1", P | S | B}, {"s", "2", S}}},
      {"keys compare whole",
       {tag("ab", "1", P)},
       {tag("a", "2", P), del("abc")},
       {2, 0, 0, 0, 1, 0, 0, 1},
       {{"ab", "1", P}, {"a", "2", P}}},
      {"binary values keep their NULs",
       {},
       {tag("bin", std::string("\0\1\0", 3), P | B)},
       {0, 1, 0, 0, 1, 0, 0, 0},
       {{"bin", std::string("\0\1\0", 3), P | B}}},
  };
  for (const CreateCase &c : cases) {
    SCOPED_TRACE(c.name);
    TagSet base = c.base.empty() ? nullptr : create(nullptr, c.base);
    const stalvo_tag_set_create_status *status = nullptr;
    TagSet set = create(base.get(), c.in, &status);
    // Compares addresses: the status handed out by create must be the same object the set itself
    // returns.
    ASSERT_EQ(status, stalvo_tag_set_get_create_status(set.get()));
    EXPECT_EQ(counts(*status), c.want_counts);
    EXPECT_EQ(all_tags(set.get()), c.want_tags);
    // The base is not changed by creating from it.
    if (base) {
      // A second set built from the same input serves as the reference. It is compared after the
      // derived set was made, so a change to the shared base would show up here.
      TagSet again = create(nullptr, c.base);
      EXPECT_EQ(all_tags(base.get()), all_tags(again.get()));
    }
  }
}

TEST(TagSetTest, EmptySet) {
  // Calls the library directly to show that a null base, a null tag array with count 0 and a null
  // status pointer are all accepted.
  TagSet set(stalvo_tag_set_create(nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(counts(*stalvo_tag_set_get_create_status(set.get())), Counts{});
  stalvo_tag_set_iterator it;
  stalvo_tag_set_initialize_iterator(set.get(), &it);
  // A base of -1 marks the end. With no tags to visit, initializing the iterator already puts it
  // there.
  EXPECT_EQ(it.base, -1);
  stalvo_tag t;
  EXPECT_EQ(stalvo_tag_set_next_tag(&it, &t), 0);
  // The repeated call checks that an exhausted iterator keeps returning 0.
  EXPECT_EQ(stalvo_tag_set_next_tag(&it, &t), 0);
}

// Propagated, then binary, then local tags, each list in insertion order, whatever
// the order of the input; empty lists are skipped, and the end stays the end.
TEST(TagSetTest, IteratorOrder) {
  // The first case mixes all three lists: l1, b1, p1, l2, p2, b2 must come out as p1, p2, b1, b2,
  // l1, l2. The others leave out the propagated list, the binary list, or both, so the iterator
  // has to step over the gaps.
  struct Case {
    std::vector<TagIn> in;
    std::vector<TagOut> want;
  } cases[] = {
      {{tag("l1", "a", 0), tag("b1", "b", P | B), tag("p1", "c", P), tag("l2", "d", S),
        tag("p2", "e", P | S), tag("b2", "f", P | B)},
       {{"p1", "c", P},
        {"p2", "e", P | S},
        {"b1", "b", P | B},
        {"b2", "f", P | B},
        {"l1", "a", 0},
        {"l2", "d", S}}},
      {{tag("l", "a", 0), tag("b", "b", P | B)}, {{"b", "b", P | B}, {"l", "a", 0}}},
      {{tag("l", "a", 0), tag("p", "b", P)}, {{"p", "b", P}, {"l", "a", 0}}},
      {{tag("l", "a", 0)}, {{"l", "a", 0}}},
  };
  for (const Case &c : cases) {
    TagSet set = create(nullptr, c.in);
    EXPECT_EQ(all_tags(set.get()), c.want);
    stalvo_tag_set_iterator it;
    stalvo_tag_set_initialize_iterator(set.get(), &it);
    stalvo_tag t;
    for (size_t i = 0; i < c.want.size(); i++) ASSERT_EQ(stalvo_tag_set_next_tag(&it, &t), 1);
    // The end marker must be set as soon as the last tag has been returned, before any call has
    // answered 0.
    EXPECT_EQ(it.base, -1);
    EXPECT_EQ(stalvo_tag_set_next_tag(&it, &t), 0);
  }
}

TEST(TagSetTest, GetTagByKey) {
  TagSet set = create(
      nullptr, {tag("p", "1", P), tag("b", "2", P | B), tag("l", "3", 0), tag("long", "4", P)});
  // "lon" and "longer" lie on either side of the stored "long", so a lookup that compared only a
  // common prefix would wrongly find it. Empty and null keys are plain misses.
  struct Case {
    const char *key;
    int found;
    TagOut want;
  } cases[] = {
      {"p", 1, {"p", "1", P}}, {"b", 1, {"b", "2", P | B}}, {"l", 1, {"l", "3", 0}},
      {"lon", 0, {}},          {"longer", 0, {}},           {"", 0, {}},
      {nullptr, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key == nullptr ? "(null)" : c.key);
    stalvo_tag t{};
    ASSERT_EQ(stalvo_tag_set_get_tag_by_key(set.get(), c.key, &t), c.found);
    if (c.found) {
      EXPECT_EQ(kest_test::copy_out(t), c.want);
    }
  }
  // Longer than any key that can be stored, so the lookup must report a miss.
  const std::string key300(300, 'k');
  stalvo_tag t;
  EXPECT_EQ(stalvo_tag_set_get_tag_by_key(set.get(), key300.c_str(), &t), 0);
}

// Makes n tags with distinct keys: prefix plus index, filled up with dots to key_len when that is
// longer. The dots cannot make two keys equal, since "p1." and "p10" still differ after the digit.
// Values repeat one letter chosen by the index modulo 26, so index 3 gives "d" and index 27 gives
// "b".
std::vector<TagIn> many(const char *prefix, int n, uint8_t flags, size_t key_len = 0,
                        size_t value_len = 1) {
  std::vector<TagIn> out;
  for (int i = 0; i < n; i++) {
    std::string key = prefix + std::to_string(i);
    if (key.size() < key_len) key.append(key_len - key.size(), '.');
    out.push_back(tag(key, std::string(value_len, static_cast<char>('a' + i % 26)), flags));
  }
  return out;
}

TEST(TagSetTest, ListLimitIs255LiveTags) {
  // Filled in one call, the 256th is ignored; the other lists have their own limit.
  std::vector<TagIn> in = many("p", 256, P);
  const std::vector<TagIn> local = many("l", 255, 0);
  in.insert(in.end(), local.begin(), local.end());
  TagSet full = create(nullptr, in);
  // Of 256 propagated tags 255 fit and one is ignored; with the 255 local ones that makes 510
  // added.
  EXPECT_EQ(counts(*stalvo_tag_set_get_create_status(full.get())),
            (Counts{255, 0, 255, 0, 510, 0, 0, 1}));
  stalvo_tag t;
  // Indexes start at 0, so "p255" is the 256th tag, the one that was turned away.
  EXPECT_EQ(stalvo_tag_set_get_tag_by_key(full.get(), "p255", &t), 0);

  // Each case starts from the full set, so the wanted list sizes include its tags while the action
  // counters cover only the new call. Deleting p0 first brings the list to 254, which lets p-new
  // in and restores 255.
  struct Case {
    const char *name;
    std::vector<TagIn> in;
    Counts want;
  } cases[] = {
      {"a 256th from the base is ignored", {tag("p-new", "x", P)}, {255, 0, 255, 0, 0, 0, 0, 1}},
      {"a full list takes a replacement of its own tag",
       {tag("p7", "x", P)},
       {255, 0, 255, 0, 0, 1, 0, 0}},
      {"a deletion makes room", {del("p0"), tag("p-new", "x", P)}, {255, 0, 255, 1, 1, 0, 0, 0}},
      // Moving a local tag into the full list would delete it and store nothing: the
      // tag is ignored and the local one kept.
      {"moving into a full list is ignored", {tag("l3", "x", P)}, {255, 0, 255, 0, 0, 0, 0, 1}},
      {"moving out of a full list", {tag("p3", "x", P | B)}, {254, 1, 255, 0, 0, 1, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TagSet set = create(full.get(), c.in);
    EXPECT_EQ(counts(*stalvo_tag_set_get_create_status(set.get())), c.want);
    // Walking the set must yield as many tags as the three list sizes add up to, for example 254 +
    // 1 + 255 = 510 after moving p3 out.
    EXPECT_EQ(all_tags(set.get()).size(), static_cast<size_t>(c.want[0] + c.want[1] + c.want[2]));
  }
  // Repeats the ignored move to look at the tag itself: l3 must still have its old value "d", from
  // index 3, and its local flags.
  TagSet kept = create(full.get(), {tag("l3", "x", P)});
  ASSERT_EQ(stalvo_tag_set_get_tag_by_key(kept.get(), "l3", &t), 1);
  EXPECT_EQ(kest_test::copy_out(t), (TagOut{"l3", "d", 0}));
}

// 255 tags of the largest size in each list: the buffers grow record by record and
// every byte comes back.
TEST(TagSetTest, LargestRecordsInEveryList) {
  std::vector<TagIn> in = many("p", 255, P, 254, 255);
  // Adds the binary tags and then the local ones after the propagated ones. This is also the
  // iteration order, which lets the loop below compare got[i] with in[i] directly.
  for (uint8_t flags : {uint8_t(P | B), uint8_t(0)}) {
    const std::vector<TagIn> more = many(flags ? "b" : "l", 255, flags, 254, 255);
    in.insert(in.end(), more.begin(), more.end());
  }
  // Must be created before the sets and read after the inner block, when their destructors have
  // run.
  kest_test::ScopedAllocCounter allocs;
  {
    TagSet set = create(nullptr, in);
    EXPECT_EQ(counts(*stalvo_tag_set_get_create_status(set.get())),
              (Counts{255, 255, 255, 0, 765, 0, 0, 0}));
    const std::vector<TagOut> got = all_tags(set.get());
    ASSERT_EQ(got.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
      EXPECT_EQ(got[i], (TagOut{in[i].key, in[i].value, in[i].flags})) << i;
    }
    // Creating from a base with no changes must reproduce all 765 tags in the same order.
    TagSet copy = create(set.get(), {});
    EXPECT_EQ(all_tags(copy.get()), got);
  }
  EXPECT_EQ(allocs.outstanding(), 0);
}

}  // namespace
