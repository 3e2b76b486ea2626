/*
 * Checks the byte format of encoded tag sets in both directions, mostly against literal byte
 * strings. An encoding has two lists, one for printable and one for binary propagated tags, each
 * with a four-byte header followed by its records. The helpers encode into a caller's buffer and
 * decode from exactly sized heap copies, so a read past either end can be caught. The tests go
 * from plain encoding through short buffers, later versions, large lists and flag filtering to
 * refusals, where a bad list is dropped whole while the other one is kept.
 */
#include "src/core/stalvo/tag_set_encoding.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/log_capture.h"
#include "test/core/util/stalvo_util.h"

namespace {

using kest_test::all_tags;
using kest_test::create;
using kest_test::tag;
using kest_test::TagOut;
using kest_test::TagSet;

// The expected bytes below show the values: P is 1, S is 2 and B is 4, so a flag byte of 3 means P
// | S and 5 means P | B.
constexpr uint8_t P = STALVO_TAG_PROPAGATE;
constexpr uint8_t S = STALVO_TAG_STATS;
constexpr uint8_t B = STALVO_TAG_BINARY;

using Bytes = std::string;

// Both parts of an encoding, split.
struct Encoded {
  // Points into the buffer handed to encode, so it is valid only as long as that buffer is neither
  // freed nor resized. It is null when the encoding did not fit.
  char *bin;
  Bytes print;
  Bytes binary;
};

// The two strings are copies and may outlive the buffer. On failure the binary part stays empty,
// because its start is unknown.
Encoded encode(const stalvo_tag_set *set, std::vector<char> *buf) {
  size_t print_size = 0;
  size_t bin_size = 0;
  char *bin = stalvo_tag_set_encode(set, buf->data(), buf->size(), &print_size, &bin_size);
  Encoded e{bin, Bytes(buf->data(), print_size), ""};
  if (bin != nullptr) e.binary = Bytes(bin, bin_size);
  return e;
}

// Decodes from exactly sized heap copies, so that a read past either part is caught.
// A present part is never NULL, even when empty.
TagSet decode(const Bytes *print, const Bytes *binary) {
  auto copy = [](const Bytes *b) {
    std::unique_ptr<char[]> p;
    if (b != nullptr) {
      // An empty part still gets a one-byte block, so its pointer differs from the null of a
      // missing part while the size passed on remains 0.
      p.reset(new char[b->empty() ? 1 : b->size()]);
      memcpy(p.get(), b->data(), b->size());
    }
    return p;
  };
  const std::unique_ptr<char[]> p = copy(print);
  const std::unique_ptr<char[]> b = copy(binary);
  // The heap copies are freed when this returns, so the set must own its bytes; one that pointed
  // into the input would read freed memory in the checks that follow.
  return TagSet(stalvo_tag_set_decode(p.get(), print ? print->size() : 0, b.get(),
                                      binary ? binary->size() : 0));
}

// Version 0, list header of 4 bytes, tag header of 3, no tags. The length is given because the
// first byte is NUL and would otherwise end the string at once.
const Bytes kEmptyList("\x00\x04\x03\x00", 4);

TEST(TagSetEncodingTest, EncodeBytes) {
  // The tag "l" lacks the propagate flag, so it must appear in neither part. The other three are
  // split by the binary flag.
  TagSet set = create(nullptr, {tag("ab", "xyz", P | S), tag("l", "local", 0),
                                tag("b", Bytes("\x00\xff", 2), P | B), tag("c", "1", P)});
  std::vector<char> buf(64);
  const Encoded e = encode(set.get(), &buf);
  // A record is key length, value length and flags, then the key with its NUL, then the value. The
  // key length counts the NUL, so "ab" gives 3 and the record takes 3 + 3 + 3 = 9 bytes; "c" takes
  // 3 + 2 + 1 = 6. The literal is split after "c\0" because "\01" would be read as a single octal
  // escape.
  EXPECT_EQ(e.print, Bytes("\x00\x04\x03\x02"
                           "\x03\x03\x03"
                           "ab\0xyz"
                           "\x02\x01\x01"
                           "c\0"
                           "1",
                           4 + 9 + 6));
  EXPECT_EQ(e.binary, Bytes("\x00\x04\x03\x01"
                            "\x02\x02\x05"
                            "b\0\x00\xff",
                            4 + 7));
  // The binary part starts right after the printable one, with no gap.
  EXPECT_EQ(e.bin, buf.data() + e.print.size());

  // A set without tags still encodes as two lists of four bytes each, not as nothing.
  TagSet empty(stalvo_tag_set_create(nullptr, nullptr, 0, nullptr));
  const Encoded none = encode(empty.get(), &buf);
  EXPECT_EQ(none.print, kEmptyList);
  EXPECT_EQ(none.binary, kEmptyList);
}

TEST(TagSetEncodingTest, EncodeIntoShortBuffers) {
  TagSet set = create(nullptr, {tag("key", "value", P), tag("bin", "1", P | B)});
  // List header 4, tag header 3, "key" with its NUL 4, value 5: 16 bytes. The binary list needs 4
  // + 3 + 4 + 1 = 12, so 28 bytes is the smallest buffer that works.
  const size_t print_size = 4 + 3 + 4 + 5;
  const size_t bin_size = 4 + 3 + 4 + 1;
  // The sizes sit on both sides of each limit: 15 and 16 for the first list, 27 and 28 for both.
  // With 16 or 27 the call fails as a whole but still reports the size of the part that did fit,
  // so only the returned pointer tells success.
  struct Case {
    size_t buf_size;
    bool ok;
    size_t want_print;
    size_t want_bin;
  } cases[] = {
      {0, false, 0, 0},
      {print_size - 1, false, 0, 0},
      {print_size, false, print_size, 0},
      {print_size + bin_size - 1, false, print_size, 0},
      {print_size + bin_size, true, print_size, bin_size},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.buf_size);
    // Sized exactly, so that a write past the end is caught.
    std::vector<char> buf(c.buf_size);
    // Starting at 99, which no row expects, shows that both sizes are written even when the call
    // fails.
    size_t got_print = 99;
    size_t got_bin = 99;
    char *bin = stalvo_tag_set_encode(set.get(), buf.data(), buf.size(), &got_print, &got_bin);
    EXPECT_EQ(bin != nullptr, c.ok);
    EXPECT_EQ(got_print, c.want_print);
    EXPECT_EQ(got_bin, c.want_bin);
  }
}

TEST(TagSetEncodingTest, DecodeBytes) {
  const Bytes print(
      "\x00\x04\x03\x02"
      "\x03\x03\x03"
      "ab\0xyz"
      "\x02\x01\x01"
      "c\0"
      "1",
      4 + 9 + 6);
  const Bytes binary(
      "\x00\x04\x03\x01"
      "\x02\x02\x05"
      "b\0\x00\xff",
      4 + 7);
  TagSet set = decode(&print, &binary);
  const stalvo_tag_set_create_status *s = stalvo_tag_set_get_create_status(set.get());
  EXPECT_EQ(s->n_propagated_tags, 2);
  EXPECT_EQ(s->n_propagated_binary_tags, 1);
  // Decoding counts tags only as propagated. The other counters describe changes made by a create
  // call and stay at 0.
  EXPECT_EQ(s->n_local_tags + s->n_deleted_tags + s->n_added_tags + s->n_modified_tags +
                s->n_invalid_tags + s->n_ignored_tags,
            0);
  EXPECT_EQ(all_tags(set.get()),
            (std::vector<TagOut>{
                {"ab", "xyz", P | S}, {"c", "1", P}, {"b", Bytes("\x00\xff", 2), P | B}}));
  stalvo_tag t;
  ASSERT_EQ(stalvo_tag_set_get_tag_by_key(set.get(), "b", &t), 1);
  // The value begins with a NUL byte, so only its stored length can show that both bytes survived.
  EXPECT_EQ(t.value_len, 2u);

  // Either part may be missing; a missing part is an empty list.
  EXPECT_EQ(all_tags(decode(nullptr, &binary).get()).size(), 1u);
  EXPECT_EQ(all_tags(decode(&print, nullptr).get()).size(), 2u);
  EXPECT_EQ(all_tags(decode(nullptr, nullptr).get()).size(), 0u);
  EXPECT_EQ(all_tags(decode(&kEmptyList, &kEmptyList).get()).size(), 0u);

  // A decoded set serves as a base like any other.
  TagSet next = create(set.get(), {tag("c", "2", P), tag("l", "3", 0)});
  // Replacing "c" keeps its place in the printable list, and the new local tag comes after the
  // binary one.
  EXPECT_EQ(
      all_tags(next.get()),
      (std::vector<TagOut>{
          {"ab", "xyz", P | S}, {"c", "2", P}, {"b", Bytes("\x00\xff", 2), P | B}, {"l", "3", 0}}));
}

// A later version may carry a larger header and larger tag headers: the extra bytes
// are skipped and the records rebuilt with the 3-byte header.
TEST(TagSetEncodingTest, DecodeLaterVersion) {
  // Header size 6 adds two bytes after the count, and tag header size 5 adds two after each flag
  // byte. The records then take 5 + 3 + 3 = 11 and 5 + 2 + 1 = 8 bytes.
  const Bytes v1(
      "\x01\x06\x05\x02"
      "\xee\xee"
      "\x03\x03\x01"
      "\xdd\xdd"
      "ab\0xyz"
      "\x02\x01\x03"
      "\xdd\xdd"
      "c\0"
      "1",
      6 + 11 + 8);
  TagSet set = decode(&v1, nullptr);
  EXPECT_EQ(all_tags(set.get()), (std::vector<TagOut>{{"ab", "xyz", P}, {"c", "1", P | S}}));
  std::vector<char> buf(64);
  // Encoding always writes version 0, so the 25 bytes read above shrink to 19: two padding bytes
  // are gone from the list header and two from each record.
  EXPECT_EQ(encode(set.get(), &buf).print, Bytes("\x00\x04\x03\x02"
                                                 "\x03\x03\x01"
                                                 "ab\0xyz"
                                                 "\x02\x01\x03"
                                                 "c\0"
                                                 "1",
                                                 4 + 9 + 6));
  // The same sizes as version 0 are fine too.
  const Bytes v7(
      "\x07\x04\x03\x01"
      "\x02\x01\x01"
      "k\0v",
      4 + 6);
  EXPECT_EQ(all_tags(decode(&v7, nullptr).get()), (std::vector<TagOut>{{"k", "v", P}}));
}

// The tag count is one unsigned byte: lists of 128 and more survive the round trip.
TEST(TagSetEncodingTest, RoundTripOfLargeLists) {
  // Both counts are above 127, where a signed byte would turn negative (200 would read as -56),
  // and 255 is the most one byte can hold.
  for (int n : {200, 255}) {
    SCOPED_TRACE(n);
    std::vector<kest_test::TagIn> in;
    for (int i = 0; i < n; i++) {
      // Value lengths run from 1 up to 255 at i = 254, the largest that the length byte can
      // express. The differing key prefixes keep the printable and binary keys distinct.
      in.push_back(tag("p" + std::to_string(i), std::string(i % 255 + 1, 'v'), P));
      in.push_back(tag("b" + std::to_string(i), std::string(1, static_cast<char>(i)), P | B));
    }
    TagSet set = create(nullptr, in);
    // A record takes at most 3 + 255 + 255 = 513 bytes. The keys here are far shorter, which
    // leaves room for the two list headers as well.
    std::vector<char> buf(2 * 255 * 513);
    const Encoded e = encode(set.get(), &buf);
    ASSERT_NE(e.bin, nullptr);
    // The count is the fourth byte. It is cast because plain char may be signed, and 200 would
    // then compare as a negative number.
    EXPECT_EQ(static_cast<uint8_t>(e.print[3]), n);
    TagSet back = decode(&e.print, &e.binary);
    const stalvo_tag_set_create_status *s = stalvo_tag_set_get_create_status(back.get());
    EXPECT_EQ(s->n_propagated_tags, n);
    EXPECT_EQ(s->n_propagated_binary_tags, n);
    EXPECT_EQ(all_tags(back.get()), all_tags(set.get()));
  }
}

// Flags beyond the public ones never come in from the wire; the deleted mark above all.
TEST(TagSetEncodingTest, DecodeKeepsOnlyPublicFlags) {
  const Bytes print(
      "\x00\x04\x03\x02"
      "\x02\x01\x08"
      "a\0"
      "1"
      "\x02\x01\xff"
      "b\0"
      "2",
      4 + 12);
  TagSet set = decode(&print, nullptr);
  // Only the low three bits survive: 0x08 becomes 0, while 0xff becomes 7, which is P | S | B. The
  // tag itself is kept even if no flag is left.
  EXPECT_EQ(all_tags(set.get()), (std::vector<TagOut>{{"a", "1", 0}, {"b", "2", P | S | B}}));
  std::vector<char> buf(64);
  EXPECT_EQ(encode(set.get(), &buf).print, Bytes("\x00\x04\x03\x02"
                                                 "\x02\x01\x00"
                                                 "a\0"
                                                 "1"
                                                 "\x02\x01\x07"
                                                 "b\0"
                                                 "2",
                                                 4 + 12));
}

TEST(TagSetEncodingTest, MalformedListsAreRefusedWhole) {
  struct Case {
    // Read the bytes as version, header size, tag header size and count, then the records. In "key
    // cut" the lengths promise three key bytes and one value byte, but a single byte follows. In
    // "later tag header cut" each tag header should take 9 bytes and only 5 remain after the list
    // header.
    const char *name;
    Bytes bytes;
    stalvo_decode_error want;
  } cases[] = {
      {"empty", Bytes(), STALVO_DECODE_SHORT_HEADER},
      {"three bytes", Bytes("\x00\x04\x03", 3), STALVO_DECODE_SHORT_HEADER},
      {"version 0, header 5", Bytes("\x00\x05\x03\x00\x00", 5), STALVO_DECODE_BAD_HEADER_SIZE},
      {"version 0, header 3", Bytes("\x00\x03\x03\x00", 4), STALVO_DECODE_BAD_HEADER_SIZE},
      {"version 0, tag header 4",
       Bytes("\x00\x04\x04\x01"
             "\x02\x01\x01\x00"
             "k\0v",
             11),
       STALVO_DECODE_BAD_TAG_HEADER_SIZE},
      {"version 0, tag header 2", Bytes("\x00\x04\x02\x00", 4), STALVO_DECODE_BAD_TAG_HEADER_SIZE},
      {"version 1, header 3", Bytes("\x01\x03\x03\x00", 4), STALVO_DECODE_BAD_HEADER_SIZE},
      {"version 1, tag header 2", Bytes("\x01\x04\x02\x00", 4), STALVO_DECODE_BAD_TAG_HEADER_SIZE},
      {"version 1, header past the end", Bytes("\x01\x0a\x03\x00\x00\x00", 6),
       STALVO_DECODE_SHORT_HEADER},
      {"version 1, header 255 in 4 bytes", Bytes("\x01\xff\x03\x00", 4),
       STALVO_DECODE_SHORT_HEADER},
      {"count 1, no records", Bytes("\x00\x04\x03\x01", 4), STALVO_DECODE_TRUNCATED_RECORD},
      {"tag header cut", Bytes("\x00\x04\x03\x01\x02\x01", 6), STALVO_DECODE_TRUNCATED_RECORD},
      {"key cut",
       Bytes("\x00\x04\x03\x01\x03\x01\x01"
             "a",
             8),
       STALVO_DECODE_TRUNCATED_RECORD},
      {"value cut",
       Bytes("\x00\x04\x03\x01\x02\x02\x01"
             "a\0"
             "v",
             10),
       STALVO_DECODE_TRUNCATED_RECORD},
      {"later tag header cut",
       Bytes("\x02\x04\x09\x01"
             "\x02\x01\x01\x00\x00",
             9),
       STALVO_DECODE_TRUNCATED_RECORD},
      {"count 2, one record",
       Bytes("\x00\x04\x03\x02\x02\x01\x01"
             "a\0"
             "v",
             10),
       STALVO_DECODE_TRUNCATED_RECORD},
      {"count 0 with records",
       Bytes("\x00\x04\x03\x00\x02\x01\x01"
             "a\0"
             "v",
             10),
       STALVO_DECODE_TRAILING_BYTES},
      {"a byte after the last record",
       Bytes("\x00\x04\x03\x01\x02\x01\x01"
             "a\0"
             "v"
             "x",
             11),
       STALVO_DECODE_TRAILING_BYTES},
      {"key length 0",
       Bytes("\x00\x04\x03\x01\x00\x01\x01"
             "v",
             8),
       STALVO_DECODE_BAD_KEY},
      {"empty key",
       Bytes("\x00\x04\x03\x01\x01\x01\x01"
             "\0"
             "v",
             9),
       STALVO_DECODE_BAD_KEY},
      {"key without its NUL",
       Bytes("\x00\x04\x03\x01\x02\x01\x01"
             "ab"
             "v",
             10),
       STALVO_DECODE_BAD_KEY},
      {"key with a NUL inside",
       Bytes("\x00\x04\x03\x01\x03\x01\x01"
             "a\0\0"
             "v",
             11),
       STALVO_DECODE_BAD_KEY},
      {"value length 0",
       Bytes("\x00\x04\x03\x01\x02\x00\x01"
             "a\0",
             9),
       STALVO_DECODE_EMPTY_VALUE},
      {"one key twice",
       Bytes("\x00\x04\x03\x02\x02\x01\x01"
             "a\0"
             "1"
             "\x02\x01\x01"
             "a\0"
             "2",
             16),
       STALVO_DECODE_DUPLICATE_KEY},
  };
  // A valid list with one tag, used as the other part, so that a kept part shows up as exactly one
  // tag.
  const Bytes good(
      "\x00\x04\x03\x01\x02\x01\x01"
      "g\0"
      "v",
      10);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> copy(c.bytes.begin(), c.bytes.end());
    // Starts zeroed, and a refusal must leave it without storage or records. That is why a caller
    // has nothing to destroy after an error.
    stalvo_tag_list list{};
    EXPECT_EQ(stalvo_tag_list_decode(copy.data(), copy.size(), &list), c.want);
    EXPECT_EQ(list.kvm, nullptr);
    EXPECT_EQ(list.record_count, 0);
    // Through the interface the refused part is empty, the other one is kept, and the
    // reason is logged.
    for (bool as_binary : {false, true}) {
      kest_test::ScopedLogCapture log;
      TagSet set = as_binary ? decode(&good, &c.bytes) : decode(&c.bytes, &good);
      // All captured messages are compared, so the valid part must not log anything. The text also
      // has to name the part that was refused.
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{std::string("refused encoded ") +
                                         (as_binary ? "propagated binary" : "propagated") +
                                         " tags: " + stalvo_decode_error_string(c.want)});
      const stalvo_tag_set_create_status *s = stalvo_tag_set_get_create_status(set.get());
      EXPECT_EQ(s->n_propagated_tags, as_binary ? 1 : 0);
      EXPECT_EQ(s->n_propagated_binary_tags, as_binary ? 0 : 1);
      EXPECT_EQ(all_tags(set.get()).size(), 1u);
    }
  }
}

// Keys are unique across a set, which replacing and deleting rely on: a binary part
// that repeats a key of the propagated part is refused.
TEST(TagSetEncodingTest, KeyInBothPartsRefusesTheBinaryPart) {
  const Bytes print(
      "\x00\x04\x03\x01\x02\x01\x01"
      "k\0"
      "1",
      10);
  // This list is well formed on its own and "x" is a new key, but "k" repeats the printable one.
  // The whole part is refused, so "x" is lost too.
  const Bytes binary(
      "\x00\x04\x03\x02\x02\x01\x05"
      "x\0"
      "2"
      "\x02\x01\x05"
      "k\0"
      "3",
      16);
  TagSet set = decode(&print, &binary);
  EXPECT_EQ(all_tags(set.get()), (std::vector<TagOut>{{"k", "1", P}}));
  EXPECT_EQ(stalvo_tag_set_get_create_status(set.get())->n_propagated_binary_tags, 0);
  // Had both copies of "k" been kept, deleting one could leave the other to be found by this
  // lookup.
  TagSet deleted = create(set.get(), {kest_test::del("k")});
  stalvo_tag t;
  EXPECT_EQ(stalvo_tag_set_get_tag_by_key(deleted.get(), "k", &t), 0);
}

}  // namespace
