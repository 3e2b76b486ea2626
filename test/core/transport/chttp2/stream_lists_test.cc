#include "src/core/transport/chttp2/stream_lists.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

namespace lists = kest_chttp2_lists;

struct FakeStream;
struct FakeLink {
  FakeStream *next;
  FakeStream *prev;
};
struct FakeStream {
  int n;
  FakeLink links[STREAM_LIST_COUNT];
  uint8_t included[STREAM_LIST_COUNT];
};
struct FakeList {
  FakeStream *head;
  FakeStream *tail;
};

// Pops until the list is empty, so the result gives the order and the list is left reusable.
std::vector<int> drain(FakeList *l, int id) {
  std::vector<int> out;
  FakeStream *s;
  while (lists::pop(l, &s, id)) out.push_back(s->n);
  return out;
}

TEST(StreamListsTest, FifoAndMembershipPerList) {
  // Zeroed heads, tails and flags are already the empty state; no init call is needed.
  FakeList l[STREAM_LIST_COUNT] = {};
  FakeStream s[4] = {{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}};
  for (auto &x : s) lists::add_tail(l, &x, KEST_CHTTP2_LIST_WRITABLE);
  lists::add_tail(l, &s[2], KEST_CHTTP2_LIST_WRITING);
  EXPECT_EQ(0, lists::add_if_absent(l, &s[0], KEST_CHTTP2_LIST_WRITABLE));
  // Joins behind stream 3, hence the order 3, 1 when this list is drained.
  EXPECT_EQ(1, lists::add_if_absent(l, &s[0], KEST_CHTTP2_LIST_WRITING));
  EXPECT_EQ(0, lists::add_if_absent(l, &s[0], KEST_CHTTP2_LIST_WRITING));
  lists::remove(l, &s[1], KEST_CHTTP2_LIST_WRITABLE);  // middle
  lists::remove(l, &s[3], KEST_CHTTP2_LIST_WRITABLE);  // tail
  lists::remove_if_present(l, &s[3], KEST_CHTTP2_LIST_WRITABLE);
  EXPECT_EQ((std::vector<int>{1, 3}), drain(l, KEST_CHTTP2_LIST_WRITABLE));
  EXPECT_EQ((std::vector<int>{3, 1}), drain(l, KEST_CHTTP2_LIST_WRITING));
  for (int id = 0; id < STREAM_LIST_COUNT; id++) {
    EXPECT_EQ(nullptr, l[id].head);
    EXPECT_EQ(nullptr, l[id].tail);
    // Popping must clear the flag too, or a later add_tail would abort.
    for (auto &x : s) EXPECT_EQ(0, x.included[id]);
  }
  // A popped stream can join again, and the list works from empty.
  lists::add_tail(l, &s[1], KEST_CHTTP2_LIST_WRITABLE);
  lists::remove(l, &s[1], KEST_CHTTP2_LIST_WRITABLE);
  EXPECT_EQ(nullptr, l[KEST_CHTTP2_LIST_WRITABLE].tail);
}

TEST(StreamListsDeathTest, MisuseAborts) {
  FakeList l[STREAM_LIST_COUNT] = {};
  FakeStream s = {1, {}, {}};
  // The death statement runs in a child process, so the list here stays untouched. The pattern
  // matches the assertion's text, brackets escaped.
  EXPECT_DEATH(lists::remove(l, &s, KEST_CHTTP2_LIST_ALL), "s->included\\[id\\]");
  lists::add_tail(l, &s, KEST_CHTTP2_LIST_ALL);
  EXPECT_DEATH(lists::add_tail(l, &s, KEST_CHTTP2_LIST_ALL), "!s->included\\[id\\]");
}

}  // namespace
