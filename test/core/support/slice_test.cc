/*
 * Exercises slices in both of their forms: bytes stored inside the struct, marked by a null
 * refcount, and bytes reached through a pointer with a refcount beside it. A test builds a slice,
 * then cuts, shares or compares it, checking contents through Bytes() and ownership through the
 * refcount pointer. Where allocation matters, a ScopedAllocCounter is declared before the slices,
 * so a hidden copy or a missed release shows up as a number. The destroy callbacks report through
 * one global record, which has to be reset before it is used again.
 */
#include <kest/support/slice.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/regex_quote.h"

namespace {

using kest_test::AssertionRegex;
using kest_test::ScopedAllocCounter;

// 15 bytes on x86-64, 7 on 32-bit x86.
constexpr size_t kInline = ZUP_SLICE_INLINED_SIZE;

// The macros read either form of slice. The length is passed explicitly, so zero bytes such as the
// first one of Counting100() survive, and the result is a copy that stays valid after the slice is
// released.
std::string Bytes(zup_slice s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
}

// A 100-byte refcounted slice holding 0, 1, 2, ...
zup_slice Counting100() {
  // 100 is above the inline capacity on both platforms, so this is one heap block with one
  // reference, which the caller must release.
  zup_slice s = zup_slice_malloc(100);
  for (size_t i = 0; i < 100; i++) ZUP_SLICE_START_PTR(s)[i] = static_cast<uint8_t>(i);
  return s;
}

// The range is half-open, like the bounds of zup_slice_sub: (10, 12) gives the bytes 10 and 11,
// and equal bounds give an empty string.
std::string CountingBytes(size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; i++) out += static_cast<char>(i);
  return out;
}

TEST(SliceTest, InlineCapacityIsTheRefcountedFormMinusTheLengthByte) {
  // x86-64: 8-byte pointer and length; 32-bit x86: 4-byte ones.
  const size_t want_inline = sizeof(void *) == 8 ? 15 : 7;
  // Refcount pointer plus the larger form: 8 + (8 + 8) = 24, or 4 + (4 + 4) = 12. The inline form
  // fits the same space as one length byte and 15 or 7 data bytes.
  const size_t want_slice = sizeof(void *) == 8 ? 24 : 12;
  EXPECT_EQ(ZUP_SLICE_INLINED_SIZE, want_inline);
  EXPECT_EQ(sizeof(zup_slice), want_slice);
  EXPECT_EQ(ZUP_SLICE_INLINED_SIZE, sizeof(void *) + sizeof(size_t) - 1);
}

TEST(SliceTest, InlineSlicesAllocateNothing) {
  // The literal has 15 characters and is cut to "fifteen" where only 7 fit, so the text fills the
  // inline array exactly. The range [2, 5) used below is "fte" in both cases.
  const std::string full = std::string("fifteen bytes!!").substr(0, kInline);
  ScopedAllocCounter counter;
  zup_slice empty = zup_empty_slice();
  zup_slice most = zup_slice_malloc(kInline);
  zup_slice copied = zup_slice_from_copied_string(full.c_str());
  zup_slice none = zup_slice_from_copied_string("");
  zup_slice sub = zup_slice_sub(copied, 2, 5);
  EXPECT_EQ(empty.refcount, nullptr);
  EXPECT_EQ(most.refcount, nullptr);
  EXPECT_EQ(ZUP_SLICE_LENGTH(most), kInline);
  EXPECT_EQ(copied.refcount, nullptr);
  EXPECT_EQ(Bytes(copied), full);
  EXPECT_EQ(none.refcount, nullptr);
  EXPECT_EQ(ZUP_SLICE_LENGTH(none), 0u);
  EXPECT_EQ(Bytes(sub), "fte");
  // Taking and dropping references on an inline slice touches no heap block, so callers can pair
  // ref and unref without asking which form they hold.
  zup_slice_unref(zup_slice_ref(copied));
  zup_slice_unref(copied);
  zup_slice_unref(sub);
  EXPECT_EQ(counter.mallocs(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(SliceTest, MallocOfSixteenIsOneBlockFreedByTheLastUnref) {
  ScopedAllocCounter counter;
  zup_slice s = zup_slice_malloc(16);
  ASSERT_NE(s.refcount, nullptr);
  EXPECT_EQ(ZUP_SLICE_LENGTH(s), 16u);
  EXPECT_EQ(counter.mallocs(), 1u);
  // The bytes live in the same block, right after the header.
  EXPECT_GT(reinterpret_cast<uintptr_t>(ZUP_SLICE_START_PTR(s)),
            reinterpret_cast<uintptr_t>(s.refcount));
  memset(ZUP_SLICE_START_PTR(s), 'x', 16);
  // Both structs now point at the same block with a count of two. The first unref leaves one
  // reference, and the second frees the block.
  zup_slice extra = zup_slice_ref(s);
  zup_slice_unref(s);
  EXPECT_EQ(counter.frees(), 0u);
  zup_slice_unref(extra);
  EXPECT_EQ(counter.frees(), 1u);
  EXPECT_EQ(counter.outstanding(), 0);
}

struct DestroyRecord {
  int calls = 0;
  void *p = nullptr;
  size_t len = 0;
};
// The callbacks receive the pointer, and in one case the length, but no user context, so a global
// is their way to report back.
DestroyRecord g_destroyed;

void RecordDestroy(void *p) {
  g_destroyed.calls++;
  g_destroyed.p = p;
}

void RecordDestroyWithLen(void *p, size_t len) {
  g_destroyed.calls++;
  g_destroyed.p = p;
  g_destroyed.len = len;
}

TEST(SliceTest, DestroyCallbackRunsExactlyOnceAtTheLastUnref) {
  ScopedAllocCounter counter;
  // The array lives on the stack, which works because the callbacks just record their arguments
  // and free nothing. The slices cover 3 of the 4 bytes, leaving out the terminator.
  char buffer[4] = "abc";
  g_destroyed = DestroyRecord();
  // Short, yet refcounted: the caller's memory is never copied.
  zup_slice s = zup_slice_new(buffer, 3, RecordDestroy);
  ASSERT_NE(s.refcount, nullptr);
  EXPECT_EQ(ZUP_SLICE_START_PTR(s), reinterpret_cast<uint8_t *>(buffer));
  zup_slice tail = zup_slice_split_tail(&s, 1);  // inline, holds nothing
  // The count goes from 1 to 2 here and back to 1 when s is released. Releasing tail does not
  // change it, so the callback has to wait for second.
  zup_slice second = zup_slice_ref(s);
  zup_slice_unref(s);
  zup_slice_unref(tail);
  EXPECT_EQ(g_destroyed.calls, 0);
  zup_slice_unref(second);
  EXPECT_EQ(g_destroyed.calls, 1);
  EXPECT_EQ(g_destroyed.p, buffer);

  g_destroyed = DestroyRecord();
  zup_slice w = zup_slice_new_with_len(buffer, 3, RecordDestroyWithLen);
  zup_slice_unref(zup_slice_ref(w));
  EXPECT_EQ(g_destroyed.calls, 0);
  zup_slice_unref(w);
  EXPECT_EQ(g_destroyed.calls, 1);
  EXPECT_EQ(g_destroyed.p, buffer);
  EXPECT_EQ(g_destroyed.len, 3u);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(SliceTest, StaticStringsAreNeverCopiedOrFreed) {
  static const char kText[] = "a static text longer than fifteen";
  ScopedAllocCounter counter;
  zup_slice s = zup_slice_from_static_string(kText);
  // Comparing two char pointers compares addresses, not text, so this fails if the string was
  // copied.
  EXPECT_EQ(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), kText);
  EXPECT_EQ(ZUP_SLICE_LENGTH(s), strlen(kText));
  // Five releases without a matching ref would destroy a counted block. For static text they have
  // no effect, and the bytes are still readable afterwards.
  for (int i = 0; i < 5; i++) zup_slice_unref(s);
  zup_slice_ref(s);
  EXPECT_EQ(Bytes(s), kText);
  EXPECT_EQ(counter.mallocs(), 0u);
}

// Threshold cases: sub copies up to and including the inline capacity; splits of a
// refcounted source copy only below it.
struct RangeCase {
  // Selects the call: "sub", "tail", or anything else for a head split. For sub, a and b are begin
  // and end; for the splits a is the split point and b is unused.
  const char *op;
  size_t a;
  size_t b;
  bool shared;  // result shares the source block and holds a reference of its own
};

TEST(SliceTest, ThresholdTable) {
  // With n = 15, sub of [10, 25) is 15 bytes and copied, while [10, 26) is 16 and shared. A tail
  // split at 85 yields 15 bytes and is already shared; at 86 it yields 14 and is copied. Head
  // splits change over likewise between 14 and 15.
  const size_t n = kInline;
  const RangeCase cases[] = {
      {"sub", 10, 10 + n, false}, {"sub", 10, 11 + n, true},  {"sub", 0, 0, false},
      {"sub", 0, 100, true},      {"tail", 100 - n, 0, true}, {"tail", 101 - n, 0, false},
      {"tail", 100, 0, false},    {"tail", 0, 0, true},       {"head", n - 1, 0, false},
      {"head", n, 0, true},       {"head", 0, 0, false},      {"head", 100, 0, true},
  };
  for (const RangeCase &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    // A fresh counter for each case lets the checks below demand exactly one malloc, the source
    // block itself. A piece that allocated its own block would make it two.
    ScopedAllocCounter counter;
    zup_slice source = Counting100();
    zup_slice piece;
    std::string want_piece;
    std::string want_source;
    if (std::string(c.op) == "sub") {
      piece = zup_slice_sub(source, c.a, c.b);
      want_piece = CountingBytes(c.a, c.b);
      want_source = CountingBytes(0, 100);
    } else if (std::string(c.op) == "tail") {
      piece = zup_slice_split_tail(&source, c.a);
      want_piece = CountingBytes(c.a, 100);
      want_source = CountingBytes(0, c.a);
    } else {
      piece = zup_slice_split_head(&source, c.a);
      want_piece = CountingBytes(0, c.a);
      want_source = CountingBytes(c.a, 100);
    }
    EXPECT_EQ(Bytes(piece), want_piece);
    EXPECT_EQ(Bytes(source), want_source);
    // The source stays refcounted, however short it became.
    EXPECT_NE(source.refcount, nullptr);
    if (c.shared) {
      EXPECT_EQ(piece.refcount, source.refcount);
      // Two references now: the block outlives the first unref.
      zup_slice_unref(source);
      EXPECT_EQ(counter.frees(), 0u);
      EXPECT_EQ(Bytes(piece), want_piece);
      zup_slice_unref(piece);
    } else {
      EXPECT_EQ(piece.refcount, nullptr);
      // The source holds the sole reference, so the block is freed here. The piece is read
      // afterwards to prove that its bytes live in its own struct.
      zup_slice_unref(source);
      EXPECT_EQ(counter.frees(), 1u);
      EXPECT_EQ(Bytes(piece), want_piece);
    }
    EXPECT_EQ(counter.mallocs(), 1u);
    EXPECT_EQ(counter.outstanding(), 0);
  }
}

TEST(SliceTest, SubNoRefSharesWithoutAReference) {
  ScopedAllocCounter counter;
  zup_slice source = Counting100();
  // Two bytes would fit inline, yet the view still points into the source block. It holds no
  // reference, so it must not be released, nor read once source has been.
  zup_slice view = zup_slice_sub_no_ref(source, 10, 12);
  EXPECT_EQ(view.refcount, source.refcount);
  EXPECT_EQ(Bytes(view), CountingBytes(10, 12));
  zup_slice_unref(source);
  EXPECT_EQ(counter.outstanding(), 0);

  zup_slice inline_source = zup_slice_from_copied_string("012345");
  // An inline source has no block to point into, so the view is inline too. Indices 3 and 4 hold
  // "34".
  zup_slice inline_view = zup_slice_sub_no_ref(inline_source, 3, 5);
  EXPECT_EQ(inline_view.refcount, nullptr);
  EXPECT_EQ(Bytes(inline_view), "34");
}

TEST(SliceTest, InlineSplits) {
  const std::string full = std::string("0123456789abcde").substr(0, kInline);
  zup_slice s = zup_slice_from_copied_string(full.c_str());
  ASSERT_EQ(s.refcount, nullptr);
  zup_slice head = zup_slice_split_head(&s, 4);
  EXPECT_EQ(Bytes(head), "0123");
  // The remaining bytes moved to the front of the inline array.
  EXPECT_EQ(s.refcount, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s.data.inlined.bytes), kInline - 4),
            full.substr(4));
  EXPECT_EQ(ZUP_SLICE_LENGTH(s), kInline - 4);

  // Offset 2 in the shortened slice is offset 6 in the full text, because the head split already
  // removed 4 bytes.
  zup_slice tail = zup_slice_split_tail(&s, 2);
  EXPECT_EQ(Bytes(tail), full.substr(6));
  EXPECT_EQ(Bytes(s), "45");
  // A split at 0 hands over all the bytes and leaves the source empty but still usable.
  zup_slice all = zup_slice_split_tail(&s, 0);
  EXPECT_EQ(Bytes(all), "45");
  EXPECT_EQ(ZUP_SLICE_LENGTH(s), 0u);
}

TEST(SliceTest, Compare) {
  zup_slice ab = zup_slice_from_static_string("ab");
  zup_slice abc = zup_slice_from_copied_string("abc");
  zup_slice abd = zup_slice_from_copied_string("abd");
  zup_slice empty = zup_empty_slice();
  // A length mismatch gives exactly -1 or 1. With equal lengths the bytes decide, and the abd
  // checks rely on the sign alone. The operands here also mix the static and inline forms.
  EXPECT_EQ(zup_slice_cmp(ab, abc), -1);
  EXPECT_EQ(zup_slice_cmp(abc, ab), 1);
  EXPECT_GT(zup_slice_cmp(abd, abc), 0);
  EXPECT_LT(zup_slice_cmp(abc, abd), 0);
  EXPECT_EQ(zup_slice_cmp(abc, zup_slice_from_static_string("abc")), 0);
  EXPECT_EQ(zup_slice_cmp(empty, zup_slice_from_static_string("")), 0);
  EXPECT_EQ(zup_slice_str_cmp(ab, "abc"), -1);
  EXPECT_EQ(zup_slice_str_cmp(abc, "abc"), 0);
  EXPECT_GT(zup_slice_str_cmp(abd, "abc"), 0);
  EXPECT_EQ(zup_slice_str_cmp(empty, ""), 0);
}

TEST(SliceTest, CompareKeepsTheSignOfHugeLengthDifferences) {
  static char byte = 'x';
  // A static slice has the refcounted layout without a heap block, so its pointer and length can
  // be overwritten with nothing to release.
  zup_slice huge = zup_slice_from_static_string("");
  huge.data.refcounted.bytes = reinterpret_cast<uint8_t *>(&byte);
  // The difference from 1 is 2^31 or 2^63: negative or zero once cut to an int.
  huge.data.refcounted.length = SIZE_MAX / 2 + 2;  // never read: lengths differ
  zup_slice one = zup_slice_from_static_string("x");
  EXPECT_GT(zup_slice_cmp(huge, one), 0);
  EXPECT_LT(zup_slice_cmp(one, huge), 0);
}

// zup_slice_new demands a callback even for a null pointer of length zero, so the valid case below
// needs one that does nothing.
void NullDestroy(void *) {}

using SliceDeathTest = ::testing::Test;

TEST(SliceDeathTest, OutOfRangeBoundsAssert) {
  zup_slice r = zup_slice_from_static_string("a refcounted text of some length");
  // Six bytes are inline on both platforms. The bound 7 used below is one past the length but
  // within the inline capacity, so the asserts must test the length and not the capacity.
  zup_slice i = zup_slice_from_copied_string("inline");
  // Each death statement runs in a child process, so r and i stay intact for the next one. The
  // expected texts are the asserted expressions themselves, so rewording an assert means updating
  // them here.
  EXPECT_DEATH(zup_slice_sub_no_ref(r, 5, 4), AssertionRegex("end >= begin"));
  EXPECT_DEATH(zup_slice_sub(r, 5, 4), AssertionRegex("end >= begin"));
  EXPECT_DEATH(zup_slice_sub(r, 0, 1000), AssertionRegex("source.data.refcounted.length >= end"));
  EXPECT_DEATH(zup_slice_sub(i, 0, 7), AssertionRegex("source.data.inlined.length >= end"));
  EXPECT_DEATH(zup_slice_split_tail(&r, 1000),
               AssertionRegex("source->data.refcounted.length >= split"));
  EXPECT_DEATH(zup_slice_split_head(&r, 1000),
               AssertionRegex("source->data.refcounted.length >= split"));
  EXPECT_DEATH(zup_slice_split_tail(&i, 7), AssertionRegex("source->data.inlined.length >= split"));
  EXPECT_DEATH(zup_slice_split_head(&i, 7), AssertionRegex("source->data.inlined.length >= split"));
  EXPECT_DEATH(zup_slice_new(nullptr, 0, nullptr), AssertionRegex("destroy != NULL"));
  zup_slice ok = zup_slice_new(nullptr, 0, NullDestroy);
  zup_slice_unref(ok);
}

}  // namespace
