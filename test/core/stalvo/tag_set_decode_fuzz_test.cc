// A bounded, seeded fuzz of the tag decoder: mutated encodings and random bytes, each
// decoded from an exactly sized heap block (so the sanitizers catch any read past
// it). Whatever is accepted must be a well-formed list that re-encodes to itself.
#include "src/core/stalvo/tag_set_encoding.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/log_capture.h"
#include "test/core/util/stalvo_util.h"

namespace {

using Bytes = std::string;

constexpr uint32_t kSeed = 0x57a1f0;
constexpr int kIterations = 40000;

class Fuzzer {
 public:
  explicit Fuzzer(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint8_t byte() {
    // Lengths and sizes near their limits are where the decoder's checks sit.
    static constexpr uint8_t kInteresting[] = {0, 1, 2, 3, 4, 5, 7, 8, 0x7f, 0x80, 0xfe, 0xff};
    return below(3) == 0 ? kInteresting[below(sizeof(kInteresting))]
                         : static_cast<uint8_t>(below(256));
  }

  // A valid list: version 0, or a later version with padded headers.
  Bytes valid_list() {
    const bool later = below(3) == 0;
    const size_t pad = later ? below(4) : 0;
    const size_t tag_pad = later ? below(4) : 0;
    const int count = static_cast<int>(below(6));
    Bytes out;
    out += static_cast<char>(later ? 1 + below(255) : 0);
    out += static_cast<char>(4 + pad);
    out += static_cast<char>(3 + tag_pad);
    out += static_cast<char>(count);
    for (size_t i = 0; i < pad; i++) out += static_cast<char>(byte());
    for (int i = 0; i < count; i++) {
      const Bytes key = "k" + std::to_string(i) + Bytes(below(4), 'x');
      const size_t value_len = 1 + below(8);
      out += static_cast<char>(key.size() + 1);
      out += static_cast<char>(value_len);
      out += static_cast<char>(below(8));
      for (size_t j = 0; j < tag_pad; j++) out += static_cast<char>(byte());
      out += key;
      out += '\0';
      for (size_t j = 0; j < value_len; j++) out += static_cast<char>(byte());
    }
    return out;
  }

  void mutate(Bytes *b) {
    const int n = 1 + static_cast<int>(below(4));
    for (int i = 0; i < n; i++) {
      switch (below(5)) {
        case 0:
          if (!b->empty()) (*b)[below(b->size())] = static_cast<char>(byte());
          break;
        case 1:
          if (!b->empty()) (*b)[below(b->size())] ^= static_cast<char>(1u << below(8));
          break;
        case 2:
          if (!b->empty()) b->resize(below(b->size()));
          break;
        case 3: b->insert(below(b->size() + 1), 1, static_cast<char>(byte())); break;
        case 4:
          if (!b->empty()) b->erase(below(b->size()), 1 + below(3));
          break;
      }
    }
  }

  Bytes input() {
    if (below(10) == 0) {
      Bytes random(below(40), '\0');
      for (char &c : random) c = static_cast<char>(byte());
      return random;
    }
    Bytes b = valid_list();
    if (below(8) != 0) mutate(&b);
    return b;
  }

 private:
  std::mt19937 rng_;
};

std::unique_ptr<char[]> exact_copy(const Bytes &b) {
  std::unique_ptr<char[]> p(new char[b.size() == 0 ? 1 : b.size()]);
  memcpy(p.get(), b.data(), b.size());
  return p;
}

// The records of an accepted list are well formed and fill exactly what it says.
void check_list(const stalvo_tag_list &list) {
  ASSERT_EQ(list.live_count, list.record_count);
  ASSERT_LE(list.record_count, STALVO_MAX_TAGS_PER_LIST);
  ASSERT_LE(list.used, list.capacity);
  std::vector<std::string> keys;
  size_t offset = 0;
  for (int i = 0; i < list.record_count; i++) {
    ASSERT_LE(offset + TAG_HEADER_SIZE, list.used);
    const char *rec = list.kvm + offset;
    const size_t key_len = stalvo_record_key_len(rec);
    ASSERT_GE(key_len, 2u);
    ASSERT_GE(stalvo_record_value_len(rec), 1u);
    ASSERT_LE(offset + stalvo_record_size(rec), list.used);
    ASSERT_EQ(strnlen(stalvo_record_key(rec), key_len) + 1, key_len);
    ASSERT_EQ(stalvo_record_flags(rec) & ~STALVO_TAG_PUBLIC_FLAGS, 0);
    for (const std::string &k : keys) ASSERT_NE(k, stalvo_record_key(rec));
    keys.emplace_back(stalvo_record_key(rec));
    offset += stalvo_record_size(rec);
  }
  ASSERT_EQ(offset, list.used);
}

TEST(TagSetDecodeFuzzTest, AcceptedListsAreWellFormed) {
  kest_test::ScopedLogCapture quiet;
  Fuzzer fuzz(kSeed);
  int accepted = 0;
  for (int iter = 0; iter < kIterations; iter++) {
    SCOPED_TRACE(iter);
    const Bytes in = fuzz.input();
    const std::unique_ptr<char[]> block = exact_copy(in);
    stalvo_tag_list list{};
    const stalvo_decode_error error =
        stalvo_tag_list_decode(reinterpret_cast<const uint8_t *>(block.get()), in.size(), &list);
    if (error != STALVO_DECODE_OK) {
      ASSERT_EQ(list.kvm, nullptr);
      ASSERT_EQ(list.record_count, 0);
      continue;
    }
    accepted++;
    check_list(list);
    if (HasFatalFailure()) return;

    // Re-encoded, it is the input rebuilt as version 0 (byte for byte when the input
    // was version 0, apart from flags outside the public ones), and decodes to itself.
    Bytes again(ENCODED_HEADER_SIZE + list.used, '\0');
    stalvo_tag_list_encode(&list, again.data());
    if (in[0] == 0) {
      Bytes want = in;
      for (size_t off = ENCODED_HEADER_SIZE; off < want.size();
           off += TAG_HEADER_SIZE + static_cast<uint8_t>(want[off]) +
                  static_cast<uint8_t>(want[off + 1])) {
        want[off + 2] = static_cast<char>(want[off + 2] & STALVO_TAG_PUBLIC_FLAGS);
      }
      ASSERT_EQ(again, want);
    }
    stalvo_tag_list back{};
    ASSERT_EQ(stalvo_tag_list_decode(reinterpret_cast<const uint8_t *>(again.data()), again.size(),
                                     &back),
              STALVO_DECODE_OK);
    ASSERT_EQ(back.used, list.used);
    if (list.used > 0) {
      ASSERT_EQ(memcmp(back.kvm, list.kvm, list.used), 0);
    }
    stalvo_tag_list_destroy(&back);
    stalvo_tag_list_destroy(&list);
  }
  // The generator must reach the accepting paths, not only the refusals.
  EXPECT_GT(accepted, kIterations / 20);
  EXPECT_LT(accepted, kIterations - kIterations / 20);
}

// Through the interface: two fuzzed parts, then the set iterated, looked up, re-encoded
// and used as a base.
TEST(TagSetDecodeFuzzTest, DecodedSetsBehave) {
  kest_test::ScopedLogCapture quiet;
  Fuzzer fuzz(kSeed + 1);
  for (int iter = 0; iter < kIterations / 4; iter++) {
    SCOPED_TRACE(iter);
    const Bytes print = fuzz.input();
    const Bytes binary = fuzz.input();
    const std::unique_ptr<char[]> p = exact_copy(print);
    const std::unique_ptr<char[]> b = exact_copy(binary);
    kest_test::TagSet set(stalvo_tag_set_decode(p.get(), print.size(), b.get(), binary.size()));
    const stalvo_tag_set_create_status *s = stalvo_tag_set_get_create_status(set.get());
    const std::vector<kest_test::TagOut> tags = kest_test::all_tags(set.get());
    ASSERT_EQ(tags.size(), static_cast<size_t>(s->n_propagated_tags + s->n_propagated_binary_tags));
    for (const kest_test::TagOut &t : tags) {
      stalvo_tag found;
      ASSERT_EQ(stalvo_tag_set_get_tag_by_key(set.get(), t.key.c_str(), &found), 1);
      ASSERT_EQ(kest_test::copy_out(found), t);
    }
    std::vector<char> buf(2 * (ENCODED_HEADER_SIZE + 255 * STALVO_MAX_RECORD_SIZE));
    size_t print_size = 0;
    size_t bin_size = 0;
    char *bin = stalvo_tag_set_encode(set.get(), buf.data(), buf.size(), &print_size, &bin_size);
    ASSERT_NE(bin, nullptr);
    kest_test::TagSet again(stalvo_tag_set_decode(buf.data(), print_size, bin, bin_size));
    ASSERT_EQ(kest_test::all_tags(again.get()), tags);

    if (!tags.empty()) {
      const kest_test::TagOut &first = tags[fuzz.below(tags.size())];
      // A key too long for the fuzzed inputs to hold.
      const Bytes fresh(200, 'z');
      kest_test::TagSet next =
          kest_test::create(set.get(), {kest_test::del(first.key), kest_test::tag(fresh, "v", 0)});
      ASSERT_EQ(kest_test::all_tags(next.get()).size(), tags.size());
      stalvo_tag gone;
      ASSERT_EQ(stalvo_tag_set_get_tag_by_key(next.get(), first.key.c_str(), &gone), 0);
    }
  }
}

}  // namespace
