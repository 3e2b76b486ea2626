/*
 * Checks how a slice buffer grows its array, packs small inline slices together, and moves, trims
 * and swaps slices between buffers without leaking or dropping references. Helpers turn a buffer
 * into strings such as "R:head" or "I:x", so a case can state both the bytes and the kind of each
 * slot. The fixture pairs one buffer with an allocation counter and expects nothing outstanding
 * after the buffer is destroyed. Many expected slots depend on the inline size, 15 bytes on x86-64
 * and 7 on 32-bit x86.
 */
#include <kest/support/slice_buffer.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/regex_quote.h"

namespace {

using kest_test::AssertionRegex;
using kest_test::ScopedAllocCounter;

// Copies the bytes out by length, so zero bytes are kept and the text outlives the slice.
std::string Bytes(zup_slice s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
}

// One "I<len>" or "R<len>" per slot (inline or refcounted) with the bytes after ':'.
std::vector<std::string> Slots(const zup_slice_buffer &sb) {
  std::vector<std::string> out;
  for (size_t i = 0; i < sb.count; i++) {
    const zup_slice &s = sb.slices[i];
    out.push_back(std::string(s.refcount ? "R" : "I") + ":" + Bytes(s));
  }
  return out;
}

// Expected slots are written as on x86-64. A piece left inline there is refcounted on
// 32-bit x86 when it is longer than the 7 bytes an inline slot holds.
std::vector<std::string> OnThisWordSize(std::vector<std::string> slots) {
  for (std::string &slot : slots) {
    // The 2 skips the "I:" prefix. "I:6789abcdefghij" carries 14 bytes, more than 7, so it is
    // expected as "R:" on 32-bit x86.
    if (slot[0] == 'I' && slot.size() - 2 > ZUP_SLICE_INLINED_SIZE) slot[0] = 'R';
  }
  return slots;
}

// Joins the bytes of all slots, for checks that do not care where one slot ends and the next
// begins.
std::string All(const zup_slice_buffer &sb) {
  std::string out;
  for (size_t i = 0; i < sb.count; i++) out += Bytes(sb.slices[i]);
  return out;
}

zup_slice Heap(const std::string &text) {
  // Longer than any inline slice, or padded into a refcounted one.
  zup_slice s = zup_slice_malloc(text.size() > ZUP_SLICE_INLINED_SIZE ? text.size() : 16);
  // Cuts the length back to the text: "head" gets a 16-byte block to force a refcounted slice, but
  // must count as 4 bytes.
  s.data.refcounted.length = text.size();
  memcpy(ZUP_SLICE_START_PTR(s), text.data(), text.size());
  return s;
}

zup_slice Inline(const std::string &text) {
  // A longer text would come back refcounted and the case would no longer test what it says.
  EXPECT_LE(text.size(), ZUP_SLICE_INLINED_SIZE);
  return zup_slice_from_copied_buffer(text.data(), text.size());
}

// A buffer with the counting hooks installed for its whole life.
class SliceBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { zup_slice_buffer_init(&sb_); }
  void TearDown() override {
    // The buffer must be destroyed before the count is read, as its heap array and slices are
    // still allocated until then.
    zup_slice_buffer_destroy(&sb_);
    EXPECT_EQ(counter_.outstanding(), 0);
  }
  // As a member it is constructed before SetUp and destroyed after TearDown, so it sees each
  // allocation the buffer makes.
  ScopedAllocCounter counter_;
  zup_slice_buffer sb_;
};

TEST_F(SliceBufferTest, GrowsByHalfWithOneMallocThenRealloc) {
  struct Step {
    size_t adds;  // total slots after this step
    size_t capacity;
    bool on_heap;
    size_t array_mallocs;
    size_t reallocs;
  };
  // Each growth multiplies the capacity by one and a half, rounded down: 8, 12, 18, 27, 40. The
  // first one leaves the array inside the record, which cannot be reallocated, so it needs a
  // malloc; later ones use realloc.
  const Step steps[] = {
      {8, 8, false, 0, 0},  {9, 12, true, 1, 0},  {12, 12, true, 1, 0},
      {13, 18, true, 1, 1}, {19, 27, true, 1, 2}, {28, 40, true, 1, 3},
  };
  size_t added = 0;
  for (const Step &step : steps) {
    while (added < step.adds) {
      // Refcounted slices are not packed, so each add takes exactly one slot.
      zup_slice_buffer_add(&sb_, Heap("slot " + std::to_string(added) + " of the buffer"));
      added++;
    }
    SCOPED_TRACE(step.adds);
    EXPECT_EQ(sb_.count, step.adds);
    EXPECT_EQ(sb_.capacity, step.capacity);
    EXPECT_EQ(sb_.slices != sb_.inlined, step.on_heap);
    // One malloc per slice block, plus the heap arrays.
    EXPECT_EQ(counter_.mallocs(), added + step.array_mallocs);
    EXPECT_EQ(counter_.reallocs(), step.reallocs);
  }
  // The slots must have kept their order and contents through the move to the heap and the three
  // reallocs.
  for (size_t i = 0; i < sb_.count; i++) {
    EXPECT_EQ(Bytes(sb_.slices[i]), "slot " + std::to_string(i) + " of the buffer");
  }
}

// An inline slice fills up the last slot if that one is inline too, and any rest opens a new slot.
// On x86-64 "0123456789" has room for 5 more bytes, so "abcdefgh" is split into "abcde" and "fgh".
// A refcounted slot is never filled up, even when it is short like "head".
TEST_F(SliceBufferTest, PacksInlineSlicesOnlyIntoAnInlineLastSlot) {
  struct Case {
    std::vector<std::pair<bool, std::string>> adds;  // heap?, bytes
    std::vector<std::string> slots;
  };
  // An inline slot holds 15 bytes on x86-64 and 7 on 32-bit x86.
  const std::vector<Case> wide = {
      {{{false, "0123456789"}, {false, "abcdefgh"}}, {"I:0123456789abcde", "I:fgh"}},
      {{{false, "0123456789"}, {false, "abcde"}}, {"I:0123456789abcde"}},
      {{{false, "0123456789abcde"}, {false, "x"}}, {"I:0123456789abcde", "I:x"}},
      {{{true, "head"}, {false, "x"}}, {"R:head", "I:x"}},
      {{{false, "x"}, {true, "tail"}, {false, "y"}}, {"I:x", "R:tail", "I:y"}},
      {{{false, ""}, {false, "ab"}}, {"I:ab"}},
      {{{false, "0123456789"}, {false, "abcdefghijklmno"}}, {"I:0123456789abcde", "I:fghijklmno"}},
  };
  // The same situations with lengths chosen for 7-byte slots: "0123" takes "abc" from "abcdef",
  // and "def" goes into the next slot.
  const std::vector<Case> narrow = {
      {{{false, "0123"}, {false, "abcdef"}}, {"I:0123abc", "I:def"}},
      {{{false, "0123"}, {false, "abc"}}, {"I:0123abc"}},
      {{{false, "0123456"}, {false, "x"}}, {"I:0123456", "I:x"}},
      {{{true, "head"}, {false, "x"}}, {"R:head", "I:x"}},
      {{{false, "x"}, {true, "tail"}, {false, "y"}}, {"I:x", "R:tail", "I:y"}},
      {{{false, ""}, {false, "ab"}}, {"I:ab"}},
      {{{false, "0123"}, {false, "abcdefg"}}, {"I:0123abc", "I:defg"}},
  };
  for (const Case &c : ZUP_SLICE_INLINED_SIZE == 15 ? wide : narrow) {
    zup_slice_buffer sb;
    zup_slice_buffer_init(&sb);
    size_t length = 0;
    for (const auto &[heap, text] : c.adds) {
      zup_slice_buffer_add(&sb, heap ? Heap(text) : Inline(text));
      length += text.size();
    }
    EXPECT_EQ(Slots(sb), c.slots);
    // Packing changes the number of slots but never the total number of bytes.
    EXPECT_EQ(sb.length, length);
    zup_slice_buffer_destroy(&sb);
  }
}

TEST_F(SliceBufferTest, PackingAcrossGrowthWritesIntoTheNewArray) {
  for (int i = 0; i < 7; i++)
    zup_slice_buffer_add(&sb_, Heap("refcounted slice " + std::to_string(i)));
  const bool wide = ZUP_SLICE_INLINED_SIZE == 15;
  zup_slice_buffer_add(&sb_, Inline(wide ? "0123456789" : "0123"));
  // Seven refcounted slots and one inline slot fill the array, so the next new slot forces it onto
  // the heap.
  ASSERT_EQ(sb_.count, sb_.capacity);
  // This add both fills up slot 7 and needs slot 8. The bytes for slot 7 must end up in the array
  // in use after the growth; written to the old one afterwards, they would be lost.
  zup_slice_buffer_add(&sb_, Inline(wide ? "abcdefgh" : "abcdef"));
  EXPECT_EQ(sb_.count, 9u);
  EXPECT_EQ(Bytes(sb_.slices[7]), wide ? "0123456789abcde" : "0123abc");
  EXPECT_EQ(Bytes(sb_.slices[8]), wide ? "fgh" : "def");
}

TEST_F(SliceBufferTest, TinyAdd) {
  struct Step {
    size_t n;
    size_t count;
    size_t last_length;
    bool last_inline;
  };
  // Up to 15 bytes on either word size; on 32-bit x86 more than 7 get a block of their own.
  const std::vector<Step> wide = {
      {5, 1, 5, true},   {10, 1, 15, true}, {1, 2, 1, true},  {0, 2, 1, true},
      {15, 3, 15, true}, {9, 4, 9, true},   {6, 4, 15, true},
  };
  const std::vector<Step> narrow = {
      {3, 1, 3, true}, {4, 1, 7, true},  {1, 2, 1, true}, {0, 2, 1, true},
      {7, 3, 7, true}, {9, 4, 9, false}, {6, 5, 6, true}, {15, 6, 15, false},
  };
  const bool is_wide = ZUP_SLICE_INLINED_SIZE == 15;
  size_t length = 0;
  size_t blocks = 0;
  char next = 'a';
  std::string want;
  for (const Step &step : is_wide ? wide : narrow) {
    SCOPED_TRACE(step.n);
    // Returns room for n adjacent bytes that the caller fills in. Unlike an ordinary add, a
    // request is never split over two slots: after a slot with 1 byte, 15 more open a new slot,
    // while 6 bytes still fit behind 9. A request for 0 bytes adds no slot here.
    uint8_t *p = zup_slice_buffer_tiny_add(&sb_, step.n);
    for (size_t i = 0; i < step.n; i++) {
      p[i] = static_cast<uint8_t>(next);
      want += next++;
    }
    length += step.n;
    // Only a slot too long for inline storage costs a malloc; the array itself stays inside the
    // record in these steps.
    if (!step.last_inline) blocks++;
    EXPECT_EQ(sb_.count, step.count);
    EXPECT_EQ(ZUP_SLICE_LENGTH(sb_.slices[sb_.count - 1]), step.last_length);
    EXPECT_EQ(sb_.slices[sb_.count - 1].refcount == nullptr, step.last_inline);
    EXPECT_EQ(sb_.length, length);
    EXPECT_EQ(counter_.mallocs(), blocks);
  }
  // Comparing after all steps also shows whether a later step disturbed bytes written earlier.
  EXPECT_EQ(All(sb_), want);
  // After a refcounted slot, a new inline slot.
  zup_slice_buffer_add(&sb_, Heap("refcounted"));
  const size_t count = sb_.count;
  zup_slice_buffer_tiny_add(&sb_, 2)[0] = 'z';
  EXPECT_EQ(sb_.count, count + 1);
  EXPECT_EQ(sb_.slices[count].refcount, nullptr);
  // The one extra block belongs to the refcounted slice; the two tiny bytes went into an inline
  // slot.
  EXPECT_EQ(counter_.mallocs(), blocks + 1);
}

TEST_F(SliceBufferTest, PopDoesNotReleaseAndTakeFirstHandsOverTheReference) {
  zup_slice_buffer_add(&sb_, Heap("first refcounted slice"));
  zup_slice_buffer_add(&sb_, Heap("second refcounted slice"));
  zup_slice_buffer_add(&sb_, Heap("third refcounted slice"));
  // This copy keeps hold of the reference that pop leaves unreleased. Without it the third slice
  // could not be freed.
  zup_slice last = sb_.slices[2];
  zup_slice_buffer_pop(&sb_);
  EXPECT_EQ(sb_.count, 2u);
  EXPECT_EQ(sb_.length, strlen("first refcounted slice") + strlen("second refcounted slice"));
  EXPECT_EQ(counter_.frees(), 0u);
  EXPECT_EQ(Bytes(last), "third refcounted slice");
  zup_slice_unref(last);
  EXPECT_EQ(counter_.frees(), 1u);

  zup_slice first = zup_slice_buffer_take_first(&sb_);
  EXPECT_EQ(Bytes(first), "first refcounted slice");
  // The remaining slice is now in slot 0, and the length below no longer counts the one taken.
  EXPECT_EQ(Slots(sb_), std::vector<std::string>{"R:second refcounted slice"});
  EXPECT_EQ(sb_.length, strlen("second refcounted slice"));
  zup_slice_unref(first);

  zup_slice_buffer_reset_and_unref(&sb_);
  zup_slice_buffer_pop(&sb_);  // empty: nothing
  EXPECT_EQ(sb_.count, 0u);
  EXPECT_EQ(sb_.length, 0u);
}

TEST_F(SliceBufferTest, MoveFirstAcrossSlotEdges) {
  struct Case {
    std::vector<std::string> src;
    size_t n;
    std::vector<std::string> moved;  // dst slots after the move (dst starts empty)
    std::vector<std::string> left;   // src slots after the move
  };
  // A slice that straddles the cut is split: moving 25 bytes out of two 20-byte slices hands over
  // the first whole and 5 bytes of the second. The moved head stays refcounted even when short.
  // The tail left behind becomes inline at 14 bytes, after moving 6 of 20, but stays refcounted at
  // 15, after moving 5.
  const Case cases[] = {
      {{"I:ab", "I:cdefg"}, 3, {"I:abc"}, {"I:defg"}},
      {{"R:0123456789abcdefghij", "R:klmnopqrstuvwxyz0123"},
       20,
       {"R:0123456789abcdefghij"},
       {"R:klmnopqrstuvwxyz0123"}},
      {{"R:0123456789abcdefghij", "R:klmnopqrstuvwxyz0123"},
       25,
       {"R:0123456789abcdefghij", "R:klmno"},
       {"R:pqrstuvwxyz0123"}},
      {{"R:0123456789abcdefghij", "I:xyz"}, 5, {"R:01234"}, {"R:56789abcdefghij", "I:xyz"}},
      {{"R:0123456789abcdefghij", "I:xyz"}, 6, {"R:012345"}, {"I:6789abcdefghij", "I:xyz"}},
      {{"R:0123456789abcdefghij", "I:xyz"}, 21, {"R:0123456789abcdefghij", "I:x"}, {"I:yz"}},
      {{"I:ab", "I:cd"}, 0, {}, {"I:ab", "I:cd"}},
  };
  for (const Case &c : cases) {
    zup_slice_buffer src;
    zup_slice_buffer dst;
    zup_slice_buffer_init(&src);
    zup_slice_buffer_init(&dst);
    size_t length = 0;
    for (const std::string &slot : c.src) {
      std::string text = slot.substr(2);
      // The indexed add gives each slice its own slot; the ordinary one would pack "ab" and
      // "cdefg" together and remove the slot edge under test.
      zup_slice_buffer_add_indexed(&src, slot[0] == 'R' ? Heap(text) : Inline(text));
      length += text.size();
    }
    zup_slice_buffer_move_first(&src, c.n, &dst);
    std::vector<std::string> moved = Slots(dst);
    // An empty head may be carried along when nothing is moved from a refcounted slot.
    std::erase(moved, "I:");
    std::erase(moved, "R:");
    EXPECT_EQ(moved, c.moved) << c.n;
    // Only the slots left in the source can differ by word size: a 14-byte tail is inline on
    // x86-64 but refcounted on 32-bit x86.
    EXPECT_EQ(Slots(src), OnThisWordSize(c.left)) << c.n;
    EXPECT_EQ(dst.length, c.n);
    EXPECT_EQ(src.length, length - c.n);
    zup_slice_buffer_destroy(&src);
    zup_slice_buffer_destroy(&dst);
  }
}

TEST_F(SliceBufferTest, MoveFirstOfEverythingMovesTheWholeBuffer) {
  zup_slice_buffer dst;
  zup_slice_buffer_init(&dst);
  zup_slice_buffer_add(&dst, Inline("d"));
  zup_slice_buffer_add(&sb_, Heap("a refcounted slice"));
  zup_slice_buffer_add(&sb_, Inline("tail"));
  // With n equal to the whole length no slice needs splitting. What the destination already held
  // stays in front, and the source remains a valid empty buffer.
  zup_slice_buffer_move_first(&sb_, sb_.length, &dst);
  EXPECT_EQ(sb_.count, 0u);
  EXPECT_EQ(sb_.length, 0u);
  EXPECT_EQ(Slots(dst), (std::vector<std::string>{"I:d", "R:a refcounted slice", "I:tail"}));
  zup_slice_buffer_destroy(&dst);
}

TEST_F(SliceBufferTest, TrimEnd) {
  struct Case {
    size_t n;
    std::vector<std::string> kept;
    // Pieces are listed in the order they are cut, from the end backwards: trimming 4 bytes gives
    // "nop" and then "m", not "mnop".
    std::vector<std::string> garbage;
  };
  // Starting from slots "R:0123456789abcdefghij", "I:klm", "I:nop" (added indexed).
  const Case cases[] = {
      {0, {"R:0123456789abcdefghij", "I:klm", "I:nop"}, {"I:"}},
      {2, {"R:0123456789abcdefghij", "I:klm", "I:n"}, {"I:op"}},
      {3, {"R:0123456789abcdefghij", "I:klm"}, {"I:nop"}},
      {4, {"R:0123456789abcdefghij", "I:kl"}, {"I:nop", "I:m"}},
      {10, {"R:0123456789abcdef"}, {"I:nop", "I:klm", "R:ghij"}},
      {11, {"R:0123456789abcde"}, {"I:nop", "I:klm", "R:fghij"}},
      {12, {"I:0123456789abcd"}, {"I:nop", "I:klm", "R:efghij"}},
      {26, {}, {"I:nop", "I:klm", "R:0123456789abcdefghij"}},
  };
  for (const Case &c : cases) {
    zup_slice_buffer sb;
    zup_slice_buffer garbage;
    zup_slice_buffer_init(&sb);
    zup_slice_buffer_init(&garbage);
    // The three slots hold 20 + 3 + 3 = 26 bytes. Trimming 12 takes both small slots and 6 bytes
    // of the first, leaving 14, which are then held inline.
    zup_slice_buffer_add_indexed(&sb, Heap("0123456789abcdefghij"));
    zup_slice_buffer_add_indexed(&sb, Inline("klm"));
    zup_slice_buffer_add_indexed(&sb, Inline("nop"));
    zup_slice_buffer_trim_end(&sb, c.n, &garbage);
    EXPECT_EQ(Slots(sb), OnThisWordSize(c.kept)) << c.n;
    // Trimming 0 bytes from a filled buffer still passes one empty slice to garbage, hence the
    // "I:" in the first case.
    EXPECT_EQ(Slots(garbage), c.garbage) << c.n;
    EXPECT_EQ(sb.length, 26 - c.n);
    EXPECT_EQ(garbage.length, c.n);
    zup_slice_buffer_destroy(&sb);
    zup_slice_buffer_destroy(&garbage);
  }
  // Trimming nothing from an empty buffer changes nothing.
  zup_slice_buffer garbage;
  zup_slice_buffer_init(&garbage);
  zup_slice_buffer_trim_end(&sb_, 0, &garbage);
  EXPECT_EQ(sb_.count, 0u);
  EXPECT_EQ(garbage.count, 0u);
  zup_slice_buffer_destroy(&garbage);
}

// Fills sb with n refcounted slices named prefix0, prefix1, ...
void Fill(zup_slice_buffer *sb, const std::string &prefix, size_t n) {
  for (size_t i = 0; i < n; i++) {
    zup_slice_buffer_add(sb, Heap(prefix + " refcounted " + std::to_string(i)));
  }
}

// Tells whether sb uses the array stored inside the other record. Swapping or moving the bare
// pointers would cause this, and sb would then depend on the other record's storage and lifetime.
bool PointsInto(const zup_slice_buffer &sb, const zup_slice_buffer &other) {
  return sb.slices >= other.inlined && sb.slices < other.inlined + ZUP_SLICE_BUFFER_INLINE_ELEMENTS;
}

TEST_F(SliceBufferTest, SwapWithHeapAndInlineArrays) {
  struct Case {
    size_t a_count;
    size_t b_count;
  };
  // The pairs cover both arrays inline, one on the heap on either side, both on the heap, and both
  // empty. With 8 and 9 slices, the first just fits the inline array and the second just does not.
  const Case cases[] = {{3, 5}, {3, 20}, {20, 3}, {20, 30}, {0, 0}, {8, 9}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.a_count) + " " + std::to_string(c.b_count));
    zup_slice_buffer a;
    zup_slice_buffer b;
    zup_slice_buffer_init(&a);
    zup_slice_buffer_init(&b);
    Fill(&a, "a", c.a_count);
    Fill(&b, "b", c.b_count);
    const std::vector<std::string> a_slots = Slots(a);
    const std::vector<std::string> b_slots = Slots(b);
    const size_t a_capacity = a.capacity;
    const size_t b_capacity = b.capacity;
    const size_t a_length = a.length;
    // Null stands for an inline array, whose contents must be copied on a swap, while a heap array
    // can simply change hands.
    zup_slice *const a_heap = a.slices == a.inlined ? nullptr : a.slices;
    zup_slice *const b_heap = b.slices == b.inlined ? nullptr : b.slices;
    const size_t mallocs = counter_.mallocs();

    zup_slice_buffer_swap(&a, &b);
    EXPECT_EQ(Slots(a), b_slots);
    EXPECT_EQ(Slots(b), a_slots);
    // The capacity has to travel with its array, or a later add would grow too late or too early.
    EXPECT_EQ(a.capacity, b_capacity);
    EXPECT_EQ(b.capacity, a_capacity);
    EXPECT_EQ(b.length, a_length);
    EXPECT_FALSE(PointsInto(a, b));
    EXPECT_FALSE(PointsInto(b, a));
    // Heap arrays change owner; nothing is allocated.
    EXPECT_EQ(a.slices, b_heap ? b_heap : a.inlined);
    EXPECT_EQ(b.slices, a_heap ? a_heap : b.inlined);
    EXPECT_EQ(counter_.mallocs(), mallocs);
    // Both records stay usable after the swap.
    Fill(&a, "more a", 10);
    // Enough adds to make a small buffer outgrow its inline array, which shows that pointer and
    // capacity still agree.
    Fill(&b, "more b", 10);
    zup_slice_buffer_destroy(&a);
    zup_slice_buffer_destroy(&b);
  }
}

TEST_F(SliceBufferTest, MoveInto) {
  struct Case {
    size_t src_count;
    size_t dst_count;
  };
  const Case cases[] = {{0, 3}, {3, 0}, {20, 0}, {3, 4}, {20, 20}, {0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.src_count) + " " + std::to_string(c.dst_count));
    zup_slice_buffer src;
    zup_slice_buffer dst;
    zup_slice_buffer_init(&src);
    zup_slice_buffer_init(&dst);
    Fill(&src, "src", c.src_count);
    Fill(&dst, "dst", c.dst_count);
    std::vector<std::string> want = Slots(dst);
    // Moved slices go behind the ones the destination already had, in their old order.
    for (const std::string &s : Slots(src)) want.push_back(s);
    const size_t length = src.length + dst.length;
    zup_slice *const src_heap = src.slices == src.inlined ? nullptr : src.slices;
    const size_t frees = counter_.frees();

    zup_slice_buffer_move_into(&src, &dst);
    EXPECT_EQ(Slots(dst), want);
    EXPECT_EQ(dst.length, length);
    EXPECT_EQ(src.count, 0u);
    EXPECT_EQ(src.length, 0u);
    EXPECT_FALSE(PointsInto(src, dst));
    EXPECT_FALSE(PointsInto(dst, src));
    // Into an empty destination a heap array changes owner without copying slices.
    if (c.dst_count == 0 && src_heap != nullptr) {
      EXPECT_EQ(dst.slices, src_heap);
    }
    // References are handed over and not dropped, so the move frees nothing, not even the source's
    // heap array.
    EXPECT_EQ(counter_.frees(), frees);
    zup_slice_buffer_destroy(&src);
    zup_slice_buffer_destroy(&dst);
  }
}

TEST_F(SliceBufferTest, DestroyReleasesEverything) {
  Fill(&sb_, "x", 30);
  zup_slice_buffer_add(&sb_, Inline("inline"));
  zup_slice_buffer_reset_and_unref(&sb_);
  EXPECT_EQ(sb_.count, 0u);
  EXPECT_EQ(sb_.capacity, 40u);  // the heap array stays until destroy
  // The slices are gone and the one block left is the heap array, which TearDown releases.
  EXPECT_EQ(counter_.outstanding(), 1);
}

using SliceBufferDeathTest = SliceBufferTest;

TEST_F(SliceBufferDeathTest, PreconditionsAssert) {
  zup_slice_buffer other;
  zup_slice_buffer_init(&other);
  // Each death check runs its call in a child process, so the buffers in this process stay
  // unchanged for the next check.
  EXPECT_DEATH(zup_slice_buffer_take_first(&sb_), AssertionRegex("sb->count > 0"));
  // One more than the 15 bytes that are accepted on either word size.
  EXPECT_DEATH(zup_slice_buffer_tiny_add(&sb_, 16), AssertionRegex("n <= kTinyAddMax"));
  // With 3 bytes in the buffer, the two requests for 4 below are each one byte too many.
  zup_slice_buffer_add(&sb_, Inline("abc"));
  EXPECT_DEATH(zup_slice_buffer_move_first(&sb_, 4, &other), AssertionRegex("src->length >= n"));
  EXPECT_DEATH(zup_slice_buffer_trim_end(&sb_, 4, &other), AssertionRegex("n <= sb->length"));
  zup_slice_buffer_destroy(&other);
}

}  // namespace
