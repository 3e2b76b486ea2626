/*
 * Checks how channel argument lists are copied, merged, extended and destroyed, and how the
 * compression and stats settings are read out of them. Tests build a vector of entries with the
 * small makers below, wrap it with view_of and pass that borrowed list to the library, which
 * returns a list of its own that the test has to destroy. Counted pointer entries show how often
 * the lists took or released the object behind them. The last fixture also depends on the
 * process-wide state of the stats component, which it switches off after each test.
 */
#include "src/core/channel/channel_args.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/stalvo.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/regex_quote.h"

namespace {

// The value behind a pointer entry, counting what the lists do with it.
struct Counted {
  int copies = 0;
  int destroys = 0;
};

// Returns the same pointer, so a copied entry still points at the one Counted and its address can
// be compared.
void *counted_copy(void *p) {
  static_cast<Counted *>(p)->copies++;
  return p;
}

void counted_destroy(void *p) { static_cast<Counted *>(p)->destroys++; }

// The key is borrowed, not duplicated; the cast is there because the entry's field is not const.
// Lists made of such entries are therefore only read or copied, and kest_channel_args_destroy is
// kept for lists the library made.
kest_arg integer_arg(const char *key, int value) {
  kest_arg a;
  a.type = KEST_ARG_INTEGER;
  a.key = const_cast<char *>(key);
  a.value.integer = value;
  return a;
}

kest_arg string_arg(const char *key, const char *value) {
  kest_arg a;
  a.type = KEST_ARG_STRING;
  a.key = const_cast<char *>(key);
  a.value.string = const_cast<char *>(value);
  return a;
}

kest_arg pointer_arg(const char *key, void *p, kest_arg_pointer_copy copy,
                     kest_arg_pointer_destroy destroy) {
  kest_arg a;
  a.type = KEST_ARG_POINTER;
  a.key = const_cast<char *>(key);
  a.value.pointer.p = p;
  a.value.pointer.copy = copy;
  a.value.pointer.destroy = destroy;
  return a;
}

// A list built straight from caller entries, as an application hands one over.
kest_channel_args view_of(std::vector<kest_arg> &args) {
  // The result borrows the vector's storage: the vector must outlive it, and growing the vector
  // means taking a new view. An empty vector gives a null array with a count of 0.
  return kest_channel_args{args.size(), args.empty() ? nullptr : args.data()};
}

std::vector<std::string> keys_of(const kest_channel_args *a) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < a->num_args; i++) keys.push_back(a->args[i].key);
  return keys;
}

TEST(ChannelArgsTest, EmptyCopiesHaveNoArray) {
  // The counter has to exist before the first copy, so that both the allocation count and the
  // final balance cover everything the lists allocate.
  kest_test::ScopedAllocCounter counter;
  kest_channel_args *a = kest_channel_args_copy(nullptr);
  EXPECT_EQ(a->num_args, 0u);
  EXPECT_EQ(a->args, nullptr);
  EXPECT_EQ(counter.mallocs(), 1u);  // the record only
  kest_channel_args *b = kest_channel_args_merge(nullptr, a);
  EXPECT_EQ(b->num_args, 0u);
  EXPECT_EQ(b->args, nullptr);
  kest_channel_args_destroy(a);
  kest_channel_args_destroy(b);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(ChannelArgsTest, CopyIsDeepForEveryType) {
  Counted counted;
  std::vector<kest_arg> in = {
      string_arg("kest.default_authority", "example.test"),
      integer_arg("kest.max_message_length", -7),
      pointer_arg("kest.test.pointer", &counted, counted_copy, counted_destroy),
  };
  kest_channel_args src = view_of(in);
  kest_channel_args *a = kest_channel_args_copy(&src);
  ASSERT_EQ(a->num_args, 3u);
  EXPECT_EQ(counted.copies, 1);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(a->args[i].type, in[i].type);
    EXPECT_STREQ(a->args[i].key, in[i].key);
    // Equal text at a different address shows that the key was duplicated, so the copy does not
    // depend on the caller's strings.
    EXPECT_NE(a->args[i].key, in[i].key);
  }
  EXPECT_STREQ(a->args[0].value.string, "example.test");
  EXPECT_NE(a->args[0].value.string, in[0].value.string);
  EXPECT_EQ(a->args[1].value.integer, -7);
  EXPECT_EQ(a->args[2].value.pointer.p, &counted);
  EXPECT_EQ(a->args[2].value.pointer.copy, counted_copy);
  EXPECT_EQ(a->args[2].value.pointer.destroy, counted_destroy);

  // A copy of a copy goes through copy again; each list releases its own entry once.
  kest_channel_args *b = kest_channel_args_copy(a);
  EXPECT_EQ(counted.copies, 2);
  kest_channel_args_destroy(a);
  EXPECT_EQ(counted.destroys, 1);
  EXPECT_STREQ(b->args[0].value.string, "example.test");
  kest_channel_args_destroy(b);
  EXPECT_EQ(counted.destroys, 2);
}

// A copy function that makes a new object, as a reference-taking copy would hand out
// a distinct handle.
void *fresh_copy(void *p) { return new int(*static_cast<int *>(p) + 1); }
// Pairs with fresh_copy, which allocates with new; each object it returns needs exactly one call
// of this.
void fresh_destroy(void *p) { delete static_cast<int *>(p); }

TEST(ChannelArgsTest, PointerCopyResultIsStored) {
  int original = 41;
  // With no destroy function the list can't free what fresh_copy made. The copied value is 41 + 1
  // = 42.
  std::vector<kest_arg> in = {pointer_arg("kest.test.pointer", &original, fresh_copy, nullptr)};
  kest_channel_args src = view_of(in);
  kest_channel_args *a = kest_channel_args_copy(&src);
  auto *copied = static_cast<int *>(a->args[0].value.pointer.p);
  EXPECT_NE(copied, &original);
  EXPECT_EQ(*copied, 42);
  kest_channel_args_destroy(a);  // no destroy set: the object stays ours
  delete copied;

  // Changing the vector's entry in place also changes what src shows, since src only points at the
  // array. The value then grows by one per copy: 1 in the source, 2 in b, 3 in c.
  in[0].value.pointer.p = new int(1);
  in[0].value.pointer.destroy = fresh_destroy;
  kest_channel_args *b = kest_channel_args_copy(&src);
  kest_channel_args *c = kest_channel_args_copy(b);
  EXPECT_EQ(*static_cast<int *>(c->args[0].value.pointer.p), 3);
  kest_channel_args_destroy(b);
  kest_channel_args_destroy(c);
  // The source object was never owned by a list: b and c released only the objects their own
  // copies made, so the test frees this one.
  fresh_destroy(in[0].value.pointer.p);
}

TEST(ChannelArgsTest, PointerWithoutCopyIsSharedAndReleasedByTheLastList) {
  // Destroying it per list would free it under the lists that still hold it.
  Counted counted;
  std::vector<kest_arg> in = {
      pointer_arg("kest.test.pointer", &counted, nullptr, counted_destroy),
      pointer_arg("kest.test.plain", &counted, nullptr, nullptr),
  };
  kest_channel_args src = view_of(in);
  kest_channel_args *a = kest_channel_args_copy(&src);
  kest_channel_args *b = kest_channel_args_copy(a);
  // Merging a list with its own copy puts the same shared pointer into c twice. The object must
  // still be destroyed once, after a, b and both entries of c are gone.
  kest_channel_args *c = kest_channel_args_merge(b, a);
  EXPECT_EQ(a->args[0].value.pointer.p, &counted);
  EXPECT_EQ(b->args[0].value.pointer.p, &counted);
  kest_channel_args_destroy(a);
  kest_channel_args_destroy(b);
  EXPECT_EQ(counted.destroys, 0) << "c still holds it, twice";
  kest_channel_args_destroy(c);
  EXPECT_EQ(counted.copies, 0);
  EXPECT_EQ(counted.destroys, 1);

  // Released in the other order, and with two shared pointers at once.
  Counted other;
  in.push_back(pointer_arg("kest.test.other", &other, nullptr, counted_destroy));
  // push_back may have moved the vector's storage, so the view is taken again before it is used.
  src = view_of(in);
  a = kest_channel_args_copy(&src);
  b = kest_channel_args_copy(a);
  kest_channel_args_destroy(b);
  // Still 1 from the first round: a holds both objects, so destroying b releases neither of them.
  EXPECT_EQ(counted.destroys, 1);
  EXPECT_EQ(other.destroys, 0);
  kest_channel_args_destroy(a);
  // Copying from the caller's entries again started a new round of sharing, which ends with its
  // own destroy call: 1 + 1 = 2 for the first object, and 1 for the other.
  EXPECT_EQ(counted.destroys, 2);
  EXPECT_EQ(other.destroys, 1);
}

TEST(ChannelArgsTest, CopyAndAddAndMergeKeepOrderAndDuplicates) {
  std::vector<kest_arg> first = {integer_arg("x", 1), string_arg("y", "a")};
  std::vector<kest_arg> second = {string_arg("y", "b"), integer_arg("x", 2), integer_arg("z", 3)};
  kest_channel_args a = view_of(first);
  kest_channel_args b = view_of(second);

  kest_channel_args *merged = kest_channel_args_merge(&a, &b);
  // The second list is appended as it is: x=1, y=a, then y=b, x=2, z=3. A repeated key neither
  // replaces the earlier entry nor is dropped, which matters to readers that stop at the first
  // match.
  EXPECT_EQ(keys_of(merged), (std::vector<std::string>{"x", "y", "y", "x", "z"}));
  EXPECT_EQ(merged->args[0].value.integer, 1);
  EXPECT_STREQ(merged->args[1].value.string, "a");
  EXPECT_STREQ(merged->args[2].value.string, "b");
  EXPECT_EQ(merged->args[3].value.integer, 2);

  kest_channel_args *only_b = kest_channel_args_merge(nullptr, &b);
  EXPECT_EQ(keys_of(only_b), (std::vector<std::string>{"y", "x", "z"}));

  // The count of 1 takes only the first entry of second, y=b, and leaves x and z out.
  kest_channel_args *added = kest_channel_args_copy_and_add(&a, second.data(), 1);
  EXPECT_EQ(keys_of(added), (std::vector<std::string>{"x", "y", "y"}));

  kest_channel_args *from_nothing = kest_channel_args_copy_and_add(nullptr, first.data(), 2);
  EXPECT_EQ(keys_of(from_nothing), (std::vector<std::string>{"x", "y"}));

  for (kest_channel_args *list : {merged, only_b, added, from_nothing}) {
    kest_channel_args_destroy(list);
  }
}

TEST(ChannelArgsTest, NullStringValueCopiesAsNull) {
  std::vector<kest_arg> in = {string_arg("kest.default_authority", nullptr)};
  kest_channel_args src = view_of(in);
  kest_channel_args *a = kest_channel_args_copy(&src);
  EXPECT_EQ(a->args[0].value.string, nullptr);
  kest_channel_args_destroy(a);
}

TEST(ChannelArgsDeathTest, MergeNeedsSecondList) {
  // Only the first list may be null. The call runs in a child process that is expected to die on
  // the assertion, so the test process goes on.
  EXPECT_DEATH(kest_channel_args_merge(nullptr, nullptr),
               kest_test::AssertionRegex("b != nullptr"));
}

TEST(ChannelArgsTest, CompressionAlgorithmIsTheFirstIntegerEntry) {
  EXPECT_EQ(kest_channel_args_get_compression_algorithm(nullptr), KEST_COMPRESS_IDENTITY);

  // An expected value is the number of the algorithm: 0 is identity, 1 deflate and 2 gzip.
  struct Case {
    const char *name;
    std::vector<kest_arg> args;
    int expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, KEST_COMPRESS_IDENTITY},
      {"other keys", {integer_arg("kest.compression_algorithm_state", 2)}, 0},
      {"one", {integer_arg(KEST_COMPRESSION_ALGORITHM_ARG, 2)}, KEST_COMPRESS_GZIP},
      {"first of two",
       {integer_arg(KEST_COMPRESSION_ALGORITHM_ARG, 1),
        integer_arg(KEST_COMPRESSION_ALGORITHM_ARG, 2)},
       KEST_COMPRESS_DEFLATE},
      {"string entry passed over",
       {string_arg(KEST_COMPRESSION_ALGORITHM_ARG, "gzip"),
        integer_arg(KEST_COMPRESSION_ALGORITHM_ARG, 1)},
       KEST_COMPRESS_DEFLATE},
      {"only a string", {string_arg(KEST_COMPRESSION_ALGORITHM_ARG, "gzip")}, 0},
      // Unchecked here: the compress filter refuses unknown values.
      {"out of range", {integer_arg(KEST_COMPRESSION_ALGORITHM_ARG, 9)}, 9},
  };
  // Each case is copied because view_of takes a vector it may not treat as const, while the table
  // is const.
  for (Case c : cases) {
    kest_channel_args a = view_of(c.args);
    EXPECT_EQ(kest_channel_args_get_compression_algorithm(&a), c.expected) << c.name;
  }
}

TEST(ChannelArgsTest, SetCompressionAlgorithmAddsWithoutChangingTheSource) {
  kest_channel_args *none =
      kest_channel_args_set_compression_algorithm(nullptr, KEST_COMPRESS_GZIP);
  ASSERT_EQ(none->num_args, 1u);
  EXPECT_EQ(kest_channel_args_get_compression_algorithm(none), KEST_COMPRESS_GZIP);

  // Adding to a list that already names one keeps the first.
  kest_channel_args *twice =
      kest_channel_args_set_compression_algorithm(none, KEST_COMPRESS_DEFLATE);
  // The new entry goes behind the old one, so the lookup still finds gzip first although the
  // second entry says deflate.
  EXPECT_EQ(twice->num_args, 2u);
  EXPECT_EQ(kest_channel_args_get_compression_algorithm(twice), KEST_COMPRESS_GZIP);
  EXPECT_EQ(twice->args[1].value.integer, KEST_COMPRESS_DEFLATE);
  EXPECT_EQ(none->num_args, 1u);
  kest_channel_args_destroy(none);
  kest_channel_args_destroy(twice);
}

TEST(ChannelArgsTest, CompressionStatesReplaceTheListOnceThenChangeInPlace) {
  // The states form a bit set in which bit n stands for algorithm n. With no entry all three are
  // on: 1 + 2 + 4 = 7.
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(nullptr), 7);

  // The old list's pointer entry shows when that list is destroyed.
  Counted counted;
  std::vector<kest_arg> in = {
      pointer_arg("kest.test.pointer", &counted, counted_copy, counted_destroy)};
  kest_channel_args src = view_of(in);
  kest_channel_args *a = kest_channel_args_copy(&src);
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(a), 7);

  kest_channel_args *result =
      kest_channel_args_compression_algorithm_set_state(&a, KEST_COMPRESS_DEFLATE, 0);
  EXPECT_EQ(result, a);
  EXPECT_EQ(counted.destroys, 1);  // the old list is gone
  // One copy was made by the test and one by the setter when it built the longer list. Because the
  // setter destroys the list it was given, callers must go on with the updated pointer.
  EXPECT_EQ(counted.copies, 2);
  EXPECT_EQ(keys_of(a),
            (std::vector<std::string>{"kest.test.pointer", KEST_COMPRESSION_ALGORITHM_STATE_ARG}));
  // Clearing bit 1, deflate, turns 7 into 5.
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(a), 5);

  kest_channel_args *before = a;
  // A states entry now exists, so its integer is changed where it stands: 5 loses bit 2 and
  // becomes 1, and switching gzip on again brings back 5. The list, its length and its pointer
  // entry stay the same.
  EXPECT_EQ(kest_channel_args_compression_algorithm_set_state(&a, KEST_COMPRESS_GZIP, 0), before);
  EXPECT_EQ(a, before);
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(a), 1);
  EXPECT_EQ(kest_channel_args_compression_algorithm_set_state(&a, KEST_COMPRESS_GZIP, 1), before);
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(a), 5);
  EXPECT_EQ(a->num_args, 2u);
  EXPECT_EQ(counted.destroys, 1);
  kest_channel_args_destroy(a);
  EXPECT_EQ(counted.destroys, 2);
}

TEST(ChannelArgsTest, CompressionStatesEdgeCases) {
  // From no list at all.
  kest_channel_args *a = nullptr;
  // A null list counts as all on, so clearing bit 0 of 7 leaves 6 in a new list with one entry.
  kest_channel_args_compression_algorithm_set_state(&a, KEST_COMPRESS_IDENTITY, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_args, 1u);
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(a), 6);

  // The top bit is a bit like any other.
  kest_channel_args_compression_algorithm_set_state(&a, static_cast<kest_compression_algorithm>(31),
                                                    1);
  // Compared as unsigned because bit 31 makes the int result negative; 6 with that bit added is
  // 0x80000006.
  EXPECT_EQ(static_cast<unsigned>(kest_channel_args_compression_algorithm_get_states(a)),
            0x80000006u);

  // No bit to change: nothing happens, and no list is made.
  kest_channel_args *before = a;
  // The states have bits 0 to 31, so -1 and 32 lie just outside on either side.
  for (int algorithm : {-1, 32, 1000}) {
    EXPECT_EQ(kest_channel_args_compression_algorithm_set_state(
                  &a, static_cast<kest_compression_algorithm>(algorithm), 0),
              before);
    EXPECT_EQ(a, before);
  }
  EXPECT_EQ(a->num_args, 1u);
  kest_channel_args_destroy(a);

  kest_channel_args *none = nullptr;
  EXPECT_EQ(kest_channel_args_compression_algorithm_set_state(
                &none, static_cast<kest_compression_algorithm>(32), 1),
            nullptr);

  // A states entry of the wrong type is passed over: a new integer entry follows it.
  std::vector<kest_arg> in = {string_arg(KEST_COMPRESSION_ALGORITHM_STATE_ARG, "1")};
  kest_channel_args src = view_of(in);
  kest_channel_args *b = kest_channel_args_copy(&src);
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(b), 7);
  kest_channel_args_compression_algorithm_set_state(&b, KEST_COMPRESS_GZIP, 0);
  ASSERT_EQ(b->num_args, 2u);
  EXPECT_EQ(b->args[1].type, KEST_ARG_INTEGER);
  // The string entry stays in front and is ignored both times: the read before gives 7, and
  // clearing bit 2 then gives 3.
  EXPECT_EQ(kest_channel_args_compression_algorithm_get_states(b), 3);
  kest_channel_args_destroy(b);
}

class StalvoArgTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so the component can't stay on for tests that
  // follow in the same process.
  void TearDown() override { stalvo_shutdown(); }
};

TEST_F(StalvoArgTest, FirstEntryDecidesTogetherWithTheComponent) {
  // Gives the pointer case an address that is not null; its value is not what decides.
  int object = 0;
  struct Case {
    const char *name;
    std::vector<kest_arg> args;
    int off;  // result with the component off
    int on;   // result with the component on
  };
  const std::vector<Case> cases = {
      {"no entry", {integer_arg("kest.other", 0)}, 0, 1},
      {"zero", {integer_arg(KEST_ARG_STALVO, 0)}, 0, 0},
      {"one", {integer_arg(KEST_ARG_STALVO, 1)}, 0, 1},
      {"negative", {integer_arg(KEST_ARG_STALVO, -1)}, 0, 1},
      {"first decides", {integer_arg(KEST_ARG_STALVO, 0), integer_arg(KEST_ARG_STALVO, 1)}, 0, 0},
      {"first decides, enabling",
       {integer_arg(KEST_ARG_STALVO, 1), integer_arg(KEST_ARG_STALVO, 0)},
       0,
       1},
      // Other types decide too, by whether they hold anything.
      {"string", {string_arg(KEST_ARG_STALVO, "0"), integer_arg(KEST_ARG_STALVO, 0)}, 0, 1},
      {"null string", {string_arg(KEST_ARG_STALVO, nullptr)}, 0, 0},
      {"pointer", {pointer_arg(KEST_ARG_STALVO, &object, nullptr, nullptr)}, 0, 1},
      {"null pointer", {pointer_arg(KEST_ARG_STALVO, nullptr, nullptr, nullptr)}, 0, 0},
  };
  // Off has to come first: the component is switched on in the second round and goes off again
  // only in TearDown.
  for (int on : {0, 1}) {
    if (on) {
      ASSERT_EQ(stalvo_initialize(1), 0);
    }
    // A null list gives 0 even with the component on, unlike the empty list below, which follows
    // the component.
    EXPECT_EQ(kest_channel_args_is_stalvo_enabled(nullptr), 0) << "on=" << on;
    kest_channel_args empty = {0, nullptr};
    EXPECT_EQ(kest_channel_args_is_stalvo_enabled(&empty), on);
    for (Case c : cases) {
      kest_channel_args a = view_of(c.args);
      EXPECT_EQ(kest_channel_args_is_stalvo_enabled(&a), on ? c.on : c.off)
          << c.name << " on=" << on;
    }
  }
}

}  // namespace
