/*
 * Checks a metadata batch: a doubly linked list of elements plus a deadline. The list cells belong
 * to the caller and the batch only links them, but it takes over the reference to the element in
 * each cell. Filter, clear and destroy must give those references back, and the fixture proves it
 * by looking for leak messages when the metadata context shuts down. A test that adds elements
 * therefore has to end with a clear or a destroy.
 */
#include "src/core/transport/metadata_batch.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/transport/static_metadata.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

namespace {

class MetadataBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_mdctx_global_init();
    kest_metadata_batch_init(&batch_);
  }
  void TearDown() override {
    // Has to be in place before the shutdown, which is when leaked elements are reported.
    kest_test::ScopedLogCapture capture;
    kest_mdctx_global_shutdown();
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "were leaked"), 0u);
  }

  // Returns a reference that the caller must hand to a batch or release.
  static kest_mdelem *elem(const char *key, const char *value) {
    return kest_mdelem_from_strings(key, value);
  }

  // "key=value" of every cell from head to tail, checking the back links on the way.
  std::string Keys() {
    std::string out;
    const kest_linked_mdelem *prev = nullptr;
    for (const kest_linked_mdelem *l = batch_.list.head; l != nullptr; l = l->next) {
      // Walking by next while comparing prev catches a cell that was unlinked in one direction
      // only.
      EXPECT_EQ(l->prev, prev);
      if (!out.empty()) out += " ";
      out += std::string(kest_mdstr_as_c_string(l->md->key)) + "=" +
             kest_mdstr_as_c_string(l->md->value);
      prev = l;
    }
    // The last cell visited must be the tail. For an empty list both are null.
    EXPECT_EQ(batch_.list.tail, prev);
    return out;
  }

  kest_metadata_batch batch_;
  // Storage for the list nodes. A cell must stay alive and in place while it is linked.
  kest_linked_mdelem cells_[6];
};

using MetadataBatchDeathTest = MetadataBatchTest;

TEST_F(MetadataBatchTest, AddHeadAndTailKeepOrderAndLinks) {
  EXPECT_TRUE(kest_metadata_batch_is_empty(&batch_));
  kest_metadata_batch_add_head(&batch_, &cells_[0], elem("b", "2"));
  EXPECT_EQ(batch_.list.head, &cells_[0]);
  EXPECT_EQ(batch_.list.tail, &cells_[0]);
  kest_metadata_batch_add_tail(&batch_, &cells_[1], elem("c", "3"));
  kest_metadata_batch_add_head(&batch_, &cells_[2], elem("a", "1"));
  // Puts a stale value in the field so that the check below proves the add resets it.
  cells_[3].reserved = &cells_[3];
  kest_metadata_batch_add_tail(&batch_, &cells_[3], KEST_MDELEM_TE_TRAILERS);
  EXPECT_EQ(cells_[3].reserved, nullptr);
  EXPECT_EQ(Keys(), "a=1 b=2 c=3 te=trailers");
  EXPECT_FALSE(kest_metadata_batch_is_empty(&batch_));
  kest_metadata_batch_destroy(&batch_);  // releases every element; the teardown checks
}

TEST_F(MetadataBatchTest, LinkTakesCellsWithTheirElement) {
  // The link functions take a cell whose md is already set, whereas the add functions store the
  // element themselves.
  cells_[0].md = elem("x", "1");
  cells_[1].md = elem("y", "2");
  kest_metadata_batch_link_tail(&batch_, &cells_[0]);
  kest_metadata_batch_link_head(&batch_, &cells_[1]);
  EXPECT_EQ(Keys(), "y=2 x=1");
  // Clear has to release both elements as well as empty the list, or the teardown finds a leak.
  kest_metadata_batch_clear(&batch_);
  EXPECT_TRUE(kest_metadata_batch_is_empty(&batch_));
}

struct FilterCase {
  const char *name;
  std::vector<const char *> remove;  // keys whose cell the filter drops
  const char *expected;
};

// A filter callback drops the cell by returning null and keeps it by returning the same element.
kest_mdelem *drop_listed(void *user_data, kest_mdelem *md) {
  for (const char *key : *static_cast<std::vector<const char *> *>(user_data)) {
    if (strcmp(kest_mdstr_as_c_string(md->key), key) == 0) return nullptr;
  }
  return md;
}

TEST_F(MetadataBatchTest, FilterUnlinksCellsAnywhere) {
  const FilterCase cases[] = {
      {"nothing", {}, "a=1 b=2 c=3"},       {"head", {"a"}, "b=2 c=3"},
      {"middle", {"b"}, "a=1 c=3"},         {"tail", {"c"}, "a=1 b=2"},
      {"head and tail", {"a", "c"}, "b=2"}, {"all", {"a", "b", "c"}, ""},
  };
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one batch and the same cells, so each starts from a fresh list after the
    // destroy at the end of the previous one.
    kest_metadata_batch_init(&batch_);
    kest_metadata_batch_add_tail(&batch_, &cells_[0], elem("a", "1"));
    kest_metadata_batch_add_tail(&batch_, &cells_[1], elem("b", "2"));
    kest_metadata_batch_add_tail(&batch_, &cells_[2], elem("c", "3"));
    // A copy, because the user pointer is not const while the case table is.
    std::vector<const char *> remove = c.remove;
    kest_metadata_batch_filter(&batch_, drop_listed, &remove);
    EXPECT_EQ(Keys(), c.expected);
    // With all three keys removed, both ends must be null and not point at an unlinked cell.
    if (c.remove.size() == 3) {
      EXPECT_EQ(batch_.list.head, nullptr);
      EXPECT_EQ(batch_.list.tail, nullptr);
    }
    // Releases the survivors; the dropped elements must already have been released by the filter.
    kest_metadata_batch_destroy(&batch_);
  }
}

kest_mdelem *upper_value(void *, kest_mdelem *md) {
  std::string value = kest_mdstr_as_c_string(md->value);
  // Returning the same pointer means no change, so the filter must neither swap nor release the
  // element.
  if (value == "keep") return md;
  for (char &ch : value) ch = static_cast<char>(toupper(ch));
  // The new element takes over a reference to its key, so one is added first; the old element
  // gives up its own when the filter releases it.
  return kest_mdelem_from_metadata_strings(kest_mdstr_ref(md->key),
                                           kest_mdstr_from_string(value.c_str()));
}

TEST_F(MetadataBatchTest, FilterReplacesElementsInPlace) {
  kest_metadata_batch_add_tail(&batch_, &cells_[0], elem("a", "one"));
  kest_metadata_batch_add_tail(&batch_, &cells_[1], elem("b", "keep"));
  kest_metadata_batch_add_tail(&batch_, &cells_[2], elem("c", "three"));
  kest_mdelem *kept = cells_[1].md;
  kest_metadata_batch_filter(&batch_, upper_value, nullptr);
  EXPECT_EQ(Keys(), "a=ONE b=keep c=THREE");
  // Compares pointers, as equal text alone would not show that the element was left in place.
  EXPECT_EQ(cells_[1].md, kept);
  kest_metadata_batch_destroy(&batch_);
}

TEST_F(MetadataBatchTest, DeadlineCountsForEmptiness) {
  // The list is empty here, so the deadline alone makes the batch non-empty.
  batch_.deadline =
      zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(5, ZUP_TIMESPAN));
  EXPECT_FALSE(kest_metadata_batch_is_empty(&batch_));
  // The infinite future of another clock than realtime is still "no deadline".
  batch_.deadline = zup_inf_future(ZUP_CLOCK_MONOTONIC);
  EXPECT_TRUE(kest_metadata_batch_is_empty(&batch_));
  // Zero is a finite time and so counts as a deadline. Clear has to put back the infinite future
  // on the realtime clock.
  batch_.deadline = zup_time_0(ZUP_CLOCK_REALTIME);
  kest_metadata_batch_clear(&batch_);
  EXPECT_TRUE(kest_metadata_batch_is_empty(&batch_));
  EXPECT_EQ(batch_.deadline.clock_type, ZUP_CLOCK_REALTIME);
}

TEST_F(MetadataBatchTest, MoveHandsOverEverythingAndZeroesTheSource) {
  kest_metadata_batch_add_tail(&batch_, &cells_[0], elem("a", "1"));
  batch_.deadline = zup_time_0(ZUP_CLOCK_MONOTONIC);
  // Left uninitialized on purpose, as the move overwrites the whole batch.
  kest_metadata_batch dst;
  kest_metadata_batch_move(&dst, &batch_);
  EXPECT_EQ(dst.list.head, &cells_[0]);
  EXPECT_EQ(dst.deadline.clock_type, ZUP_CLOCK_MONOTONIC);
  EXPECT_EQ(batch_.list.head, nullptr);
  // The source deadline becomes zero and not the infinite future, so the source needs an init
  // before it can serve as an empty batch again.
  EXPECT_EQ(batch_.deadline.tv_sec, 0);
  EXPECT_EQ(batch_.deadline.tv_nsec, 0);
  // Only dst is destroyed. It now holds the one reference to the element.
  kest_metadata_batch_destroy(&dst);
}

TEST_F(MetadataBatchDeathTest, MissingElementsAreAsserted) {
  // Each of these calls aborts in a child process, so batch_ and the cells here are unchanged for
  // the next one.
  EXPECT_DEATH(kest_metadata_batch_add_head(&batch_, &cells_[0], nullptr),
               kest_test::AssertionRegex("elem_to_add"));
  EXPECT_DEATH(kest_metadata_batch_add_tail(&batch_, &cells_[0], nullptr),
               kest_test::AssertionRegex("elem_to_add"));
  // For the link functions the missing element is in the cell itself, so it is set to null here.
  cells_[0].md = nullptr;
  EXPECT_DEATH(kest_metadata_batch_link_tail(&batch_, &cells_[0]),
               kest_test::AssertionRegex("storage->md"));
  EXPECT_DEATH(kest_metadata_batch_link_head(&batch_, &cells_[0]),
               kest_test::AssertionRegex("storage->md"));
}

}  // namespace
