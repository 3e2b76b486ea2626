/*
 * Checks interning of metadata strings and elements: equal texts must give the same pointer,
 * static entries must be found without counting references, and dynamic ones must be gone after
 * shutdown. Most tests use a fixture that opens a metadata context before the body and reads the
 * shutdown log after it, so a missed unref in a body fails in the teardown. Tests that choose a
 * hash seed or leak on purpose run init and shutdown themselves. User data and encoded forms are
 * followed through global counters, which their tests reset first because the counters outlive a
 * single test.
 */
#include "src/core/transport/metadata.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/slice.h>

#include "src/core/support/murmur_hash.h"
#include "src/core/transport/static_metadata.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/regex_quote.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Keeps the leak checker from failing the run over objects a test leaks deliberately. The other
// branch still evaluates the argument, so the variable counts as used in either build.
#define KEST_TEST_LSAN_IGNORE(p) __lsan_ignore_object(p)
#else
#define KEST_TEST_LSAN_IGNORE(p) ((void)(p))
#endif

namespace {

using kest_test::ScopedLogCapture;

// Builds the text from pointer and length, so embedded NULs survive and a wrong length shows up in
// the comparison, which a C string comparison would miss.
std::string text_of(const kest_mdstr *s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s->slice)),
                     ZUP_SLICE_LENGTH(s->slice));
}

// Every test runs inside its own metadata context and must leave nothing interned:
// the shutdown report is checked after each one.
class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_mdctx_global_init(); }
  // The capture has to exist before shutdown, because the leak report is logged during that call.
  // The searched words occur in both the string and the element report, so one count covers both
  // kinds.
  void TearDown() override {
    ScopedLogCapture capture;
    kest_mdctx_global_shutdown();
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "were leaked"), 0u);
  }
};

using MetadataDeathTest = MetadataTest;

// Uses no fixture because each seed needs its own init and shutdown. A lookup depends on the hash,
// so a static table that is probed wrongly may fail for some seeds only; hence the 301 rounds.
TEST(MetadataStaticTable, EveryStaticEntryResolvesToItselfForManySeeds) {
  std::vector<uint32_t> seeds;
  // The unsigned product wraps modulo 2^32 and spreads the seeds over the range: i = 0 gives 0, i
  // = 1 gives 2654435761 and i = 2 gives 1013904226.
  for (uint32_t i = 0; i < 300; i++) seeds.push_back(i * 2654435761u);
  seeds.push_back(0xffffffffu);
  for (uint32_t seed : seeds) {
    // Set before init, so that the context is built with this seed. The hash comparison below
    // would fail if the static table kept the hashes of an earlier round.
    kest_test_only_set_metadata_hash_seed(seed);
    kest_mdctx_global_init();
    for (size_t i = 0; i < KEST_STATIC_MDSTR_COUNT; i++) {
      const char *text = kest_static_metadata_strings[i];
      // The result is not unreffed here or in the element loop: static entries need no reference,
      // and the leak count at the end of the round confirms that none was taken.
      ASSERT_EQ(kest_mdstr_from_string(text), &kest_static_mdstr_table[i])
          << "seed " << seed << " string " << i;
      ASSERT_EQ(kest_static_mdstr_table[i].hash, zup_murmur_hash3(text, strlen(text), seed));
    }
    for (size_t i = 0; i < KEST_STATIC_MDELEM_COUNT; i++) {
      const kest_mdelem *entry = &kest_static_mdelem_table[i];
      // Looks the pair up by its texts, not by the entry's own string pointers, so both string
      // lookups and the element lookup have to land on static entries.
      ASSERT_EQ(kest_mdelem_from_strings(kest_mdstr_as_c_string(entry->key),
                                         kest_mdstr_as_c_string(entry->value)),
                entry)
          << "seed " << seed << " element " << i;
    }
    ScopedLogCapture capture;
    kest_mdctx_global_shutdown();
    ASSERT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "were leaked"), 0u);
  }
}

TEST_F(MetadataTest, NamedEntriesHoldTheirTexts) {
  struct Case {
    const kest_mdstr *entry;
    const char *text;
  };
  const Case strings[] = {
      {KEST_MDSTR_AUTHORITY, ":authority"},
      {KEST_MDSTR_CONTENT_TYPE, "content-type"},
      {KEST_MDSTR_DEFLATE, "deflate"},
      {KEST_MDSTR_KEST_ACCEPT_ENCODING, "kest-accept-encoding"},
      {KEST_MDSTR_KEST_ENCODING, "kest-encoding"},
      {KEST_MDSTR_KEST_INTERNAL_ENCODING_REQUEST, "kest-internal-encoding-request"},
      {KEST_MDSTR_KEST_MESSAGE, "kest-message"},
      {KEST_MDSTR_KEST_STATUS, "kest-status"},
      {KEST_MDSTR_KEST_TIMEOUT, "kest-timeout"},
      {KEST_MDSTR_GZIP, "gzip"},
      {KEST_MDSTR_HOST, "host"},
      {KEST_MDSTR_IDENTITY, "identity"},
      {KEST_MDSTR_METHOD, ":method"},
      {KEST_MDSTR_PATH, ":path"},
      {KEST_MDSTR_SCHEME, ":scheme"},
      {KEST_MDSTR_STATUS, ":status"},
      {KEST_MDSTR_TE, "te"},
      {KEST_MDSTR_USER_AGENT, "user-agent"},
  };
  // Reads each text twice, by length and as a C string, which proves that the stored length is
  // right and that a NUL follows the bytes.
  for (const Case &c : strings) {
    EXPECT_EQ(text_of(c.entry), c.text);
    EXPECT_STREQ(kest_mdstr_as_c_string(c.entry), c.text);
    EXPECT_TRUE(kest_mdstr_is_static(c.entry));
  }
  struct ElementCase {
    const kest_mdelem *entry;
    const char *key;
    const char *value;
  };
  const ElementCase elements[] = {
      {KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST, "content-type", "application/kest"},
      {KEST_MDELEM_KEST_ENCODING_DEFLATE, "kest-encoding", "deflate"},
      {KEST_MDELEM_KEST_ENCODING_GZIP, "kest-encoding", "gzip"},
      {KEST_MDELEM_KEST_ENCODING_IDENTITY, "kest-encoding", "identity"},
      {KEST_MDELEM_KEST_STATUS_0, "kest-status", "0"},
      {KEST_MDELEM_KEST_STATUS_1, "kest-status", "1"},
      {KEST_MDELEM_KEST_STATUS_2, "kest-status", "2"},
      {KEST_MDELEM_METHOD_POST, ":method", "POST"},
      {KEST_MDELEM_SCHEME_HTTP, ":scheme", "http"},
      {KEST_MDELEM_SCHEME_HTTPS, ":scheme", "https"},
      {KEST_MDELEM_STATUS_200, ":status", "200"},
      {KEST_MDELEM_TE_TRAILERS, "te", "trailers"},
  };
  // The lookup by text must return the named entry itself. A dynamic twin with the same key and
  // value would pass the two text checks but fail the pointer comparison.
  for (const ElementCase &c : elements) {
    EXPECT_EQ(text_of(c.entry->key), c.key);
    EXPECT_EQ(text_of(c.entry->value), c.value);
    EXPECT_EQ(kest_mdelem_from_strings(c.key, c.value), c.entry);
    EXPECT_TRUE(kest_mdelem_is_static(c.entry));
  }
  // The literal indices here and below tie the test to the order of the static table, so moving
  // entries there means renumbering them here.
  EXPECT_EQ(kest_mdstr_from_string(""), &kest_static_mdstr_table[35]);
  EXPECT_EQ(text_of(&kest_static_mdstr_table[88]), "www-authenticate");
  // Interning static strings and pairs takes and needs no references.
  kest_mdstr *ct = kest_mdstr_from_string("content-type");
  EXPECT_EQ(ct, &kest_static_mdstr_table[30]);
  // One lookup and one ref are matched by two unrefs, as a caller would do for a dynamic string,
  // so callers need not ask which kind they hold.
  EXPECT_EQ(kest_mdstr_ref(ct), ct);
  kest_mdstr_unref(ct);
  kest_mdstr_unref(ct);
  EXPECT_EQ(kest_mdelem_ref(KEST_MDELEM_TE_TRAILERS), KEST_MDELEM_TE_TRAILERS);
  kest_mdelem_unref(KEST_MDELEM_TE_TRAILERS);
  // Null must be accepted as a no-op, so cleanup code can unref an element it never obtained.
  kest_mdelem_unref(nullptr);
}

TEST_F(MetadataTest, PairOfStaticStringsThatIsNoStaticElementIsDynamic) {
  // Static strings alone do not make a static element: ":path" with "0" has no table entry, so the
  // pair is allocated and counted. Both lookups return it with a reference of their own, hence two
  // unrefs.
  kest_mdelem *a = kest_mdelem_from_metadata_strings(KEST_MDSTR_PATH, &kest_static_mdstr_table[0]);
  EXPECT_FALSE(kest_mdelem_is_static(a));
  EXPECT_EQ(a->key, KEST_MDSTR_PATH);
  kest_mdelem *b = kest_mdelem_from_strings(":path", "0");
  EXPECT_EQ(a, b);
  kest_mdelem_unref(a);
  kest_mdelem_unref(b);
}

TEST_F(MetadataTest, EveryElementConstructorInternsTheSamePair) {
  // The NUL at index 1 and the 0xff at index 3 catch code that treats values as C strings: such
  // code would keep only "v" of the 19 bytes.
  const uint8_t value[] = {'v', 0,   'x', 0xff, 'a', 'l', 'u', 'e', '-', 'w',
                           'i', 't', 'h', '-',  'b', 'y', 't', 'e', 's'};
  std::string value_text(reinterpret_cast<const char *>(value), sizeof(value));
  kest_mdelem *a = kest_mdelem_from_string_and_buffer("x-bin-header-bin", value, sizeof(value));
  // The constructor takes over both slices. They are not released here, and neither are the
  // strings handed to the next constructor, which the teardown would report if the element did not
  // drop them.
  kest_mdelem *b =
      kest_mdelem_from_slices(zup_slice_from_copied_string("x-bin-header-bin"),
                              zup_slice_from_copied_buffer(value_text.data(), value_text.size()));
  kest_mdelem *c = kest_mdelem_from_metadata_strings(kest_mdstr_from_string("x-bin-header-bin"),
                                                     kest_mdstr_from_buffer(value, sizeof(value)));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(text_of(a->value), value_text);
  // A value that stops at the embedded NUL is another element.
  kest_mdelem *d = kest_mdelem_from_strings("x-bin-header-bin", "v");
  EXPECT_NE(a, d);
  for (kest_mdelem *md : {a, b, c, d}) kest_mdelem_unref(md);
}

TEST_F(MetadataTest, StaticAcceptEncodingElementsCarryTheirBitsetPlusOne) {
  auto destroy = [](void *) {};
  const char *names[] = {"identity", "deflate", "gzip"};
  // Starts at 1 because an empty set of algorithms is not tested. The names join in bit order:
  // bitset 5 has bits 0 and 2, so the value is "identity,gzip" and the user data is 6.
  for (uint32_t bitset = 1; bitset < KEST_STATIC_ACCEPT_ENCODING_COUNT; bitset++) {
    std::string value;
    for (int bit = 0; bit < 3; bit++) {
      if ((bitset & (1u << bit)) == 0) continue;
      if (!value.empty()) value += ",";
      value += names[bit];
    }
    kest_mdelem *md = KEST_MDELEM_ACCEPT_ENCODING_FOR_ALGORITHMS(bitset);
    EXPECT_EQ(md->key, KEST_MDSTR_KEST_ACCEPT_ENCODING);
    EXPECT_EQ(text_of(md->value), value);
    EXPECT_EQ(kest_mdelem_from_strings("kest-accept-encoding", value.c_str()), md);
    // The data is a number stored in the pointer. Adding one keeps it apart from the null that
    // means no data. Both calls must return it, so for these static elements the destroy function
    // passed in does not matter, unlike for dynamic ones.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kest_mdelem_get_user_data(md, destroy)), bitset + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kest_mdelem_get_user_data(md, nullptr)), bitset + 1);
  }
  EXPECT_EQ(kest_mdelem_get_user_data(KEST_MDELEM_TE_TRAILERS, destroy), nullptr);
}

TEST_F(MetadataTest, EqualTextsShareOneCountedString) {
  kest_mdstr *a = kest_mdstr_from_string("x-custom-header");
  // The length 15 covers the visible characters only. The later call passes 16 to take in the NUL
  // written in the literal, which makes it a different string although both look alike as C
  // strings.
  kest_mdstr *b = kest_mdstr_from_buffer(reinterpret_cast<const uint8_t *>("x-custom-header"), 15);
  kest_mdstr *c = kest_mdstr_from_slice(zup_slice_from_copied_string("x-custom-header"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_FALSE(kest_mdstr_is_static(a));
  // Bytes with an embedded NUL and a common prefix are other strings.
  kest_mdstr *d =
      kest_mdstr_from_buffer(reinterpret_cast<const uint8_t *>("x-custom-header\0"), 16);
  EXPECT_NE(a, d);
  EXPECT_EQ(ZUP_SLICE_LENGTH(d->slice), 16u);
  kest_mdstr_unref(a);
  kest_mdstr_unref(b);
  kest_mdstr_unref(c);
  kest_mdstr_unref(d);
}

TEST_F(MetadataTest, ShortTextsAreInlineLongerOnesRefcountedByTheString) {
  // The text and its NUL fit in the slice: 13 bytes on x86-64, 6 on 32-bit x86.
  const size_t most = sizeof(void *) == 8 ? 13 : 6;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  const std::string short_text = alphabet.substr(0, most);
  const std::string long_text = alphabet.substr(0, most + 1);

  kest_mdstr *short_str = kest_mdstr_from_string(short_text.c_str());
  // A null refcount marks an inline slice, whose bytes live in the slice itself, so there is
  // nothing for a slice reference to count.
  EXPECT_EQ(short_str->slice.refcount, nullptr);
  EXPECT_EQ(ZUP_SLICE_LENGTH(short_str->slice), most);
  EXPECT_EQ(kest_mdstr_as_c_string(short_str), short_text);
  kest_mdstr_unref(short_str);

  kest_mdstr *long_str = kest_mdstr_from_string(long_text.c_str());
  ASSERT_NE(long_str->slice.refcount, nullptr);
  EXPECT_EQ(ZUP_SLICE_LENGTH(long_str->slice), most + 1);
  EXPECT_EQ(kest_mdstr_as_c_string(long_str), long_text);
  // A slice reference is a reference on the string: it outlives the string's own.
  zup_slice slice = zup_slice_ref(long_str->slice);
  // Drops the only reference taken through the string itself. The record must stay interned
  // because of the slice, so the next lookup finds the same address and not a new allocation.
  kest_mdstr_unref(long_str);
  kest_mdstr *again = kest_mdstr_from_string(long_text.c_str());
  EXPECT_EQ(again, long_str);
  kest_mdstr_unref(again);
  EXPECT_EQ(memcmp(ZUP_SLICE_START_PTR(slice), long_text.data(), most + 1), 0);
  zup_slice_unref(slice);  // the last reference: the teardown checks that it is freed
}

// Holds all 2000 strings and elements while inserting, so growth cannot be avoided by collecting.
// The second pass then proves that rehashing moved the records' links without moving the records,
// since the saved pointers still match.
TEST_F(MetadataTest, ManyStringsAndElementsStayFindableAsShardsGrow) {
  std::vector<kest_mdstr *> strings;
  std::vector<kest_mdelem *> elements;
  for (int i = 0; i < 2000; i++) {
    std::string text = "header-" + std::to_string(i);
    strings.push_back(kest_mdstr_from_string(text.c_str()));
    elements.push_back(kest_mdelem_from_strings(text.c_str(), "v"));
  }
  for (int i = 0; i < 2000; i++) {
    std::string text = "header-" + std::to_string(i);
    kest_mdstr *s = kest_mdstr_from_string(text.c_str());
    ASSERT_EQ(s, strings[i]);
    // Gives back only the reference this lookup took. The one saved in the vector stays until the
    // loops at the end.
    kest_mdstr_unref(s);
    kest_mdelem *md = kest_mdelem_from_strings(text.c_str(), "v");
    ASSERT_EQ(md, elements[i]);
    EXPECT_EQ(md->key, strings[i]);
    kest_mdelem_unref(md);
  }
  // The strings go first while the elements still use them as keys, which works because an element
  // holds its own references to its key and value.
  for (kest_mdstr *s : strings) kest_mdstr_unref(s);
  for (kest_mdelem *md : elements) kest_mdelem_unref(md);
}

int g_destroyed;
void count_destroy(void *p) {
  g_destroyed++;
  delete static_cast<int *>(p);
}
// Same effect as the counting version but another address. The destroy function is the key under
// which user data is looked up, so a second distinct function is needed to test a mismatch.
void other_destroy(void *p) { delete static_cast<int *>(p); }

// Unreferenced elements wait for collection, which runs when a shard would grow while
// many of its elements are collectable: interning this many distinct unused pairs
// collects every element shard at least once.
void churn_element_shards() {
  // The value is shared but the keys differ, so each round makes a new pair. Dropping it at once
  // leaves it collectable.
  for (int i = 0; i < 3000; i++) {
    std::string key = "churn-" + std::to_string(i);
    kest_mdelem_unref(kest_mdelem_from_strings(key.c_str(), "x"));
  }
}

TEST_F(MetadataTest, UserDataIsSetOnceAndDestroyedWithTheElement) {
  g_destroyed = 0;
  kest_mdelem *md = kest_mdelem_from_strings("kest-timeout", "10S");
  EXPECT_EQ(kest_mdelem_get_user_data(md, count_destroy), nullptr);
  int *first = new int(1);
  kest_mdelem_set_user_data(md, count_destroy, first);
  EXPECT_EQ(kest_mdelem_get_user_data(md, count_destroy), first);
  EXPECT_EQ(kest_mdelem_get_user_data(md, other_destroy), nullptr);
  // A second attachment leaves the first and destroys the new data at once.
  kest_mdelem_set_user_data(md, count_destroy, new int(2));
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(kest_mdelem_get_user_data(md, count_destroy), first);
  // Passing null for both is allowed and changes nothing, so it cannot be used to clear data that
  // is already attached.
  kest_mdelem_set_user_data(md, nullptr, nullptr);
  EXPECT_EQ(kest_mdelem_get_user_data(md, count_destroy), first);

  // The last unref leaves the element for collection; interning it again revives the
  // same object, data and all, with one reference.
  kest_mdelem_unref(md);
  kest_mdelem *revived = kest_mdelem_from_strings("kest-timeout", "10S");
  EXPECT_EQ(revived, md);
  EXPECT_EQ(kest_mdelem_get_user_data(revived, count_destroy), first);
  kest_mdelem_unref(revived);
  EXPECT_EQ(g_destroyed, 1);

  churn_element_shards();
  // One from the rejected second attachment and one from the first, destroyed when the element was
  // collected. From here on md, revived and first are dangling.
  EXPECT_EQ(g_destroyed, 2);  // collected, destroying its data
  kest_mdelem *fresh = kest_mdelem_from_strings("kest-timeout", "10S");
  // Tests for missing data and not for a new address, because the allocator may hand out the freed
  // address again.
  EXPECT_EQ(kest_mdelem_get_user_data(fresh, count_destroy), nullptr);

  // A referenced element survives collection.
  kest_mdelem_set_user_data(fresh, count_destroy, new int(3));
  churn_element_shards();
  EXPECT_NE(kest_mdelem_get_user_data(fresh, count_destroy), nullptr);
  // The third datum is destroyed with the element at the fixture's shutdown, after the last check
  // of the counter.
  kest_mdelem_unref(fresh);
}

// Runs without the fixture, whose teardown would fail on the leaks made here.
TEST(MetadataLifecycle, ShutdownCollectsUnreferencedElementsAndReportsLeaks) {
  g_destroyed = 0;
  kest_mdctx_global_init();
  kest_mdelem *md = kest_mdelem_from_strings("x-collect-me", "at shutdown");
  kest_mdelem_set_user_data(md, count_destroy, new int(0));
  kest_mdelem_unref(md);
  // Leaked on purpose: an element over two static strings and one string.
  kest_mdelem *leaked_element = kest_mdelem_from_strings(":path", "0");
  kest_mdstr *leaked_string = kest_mdstr_from_string("a leaked string of some length");
  KEST_TEST_LSAN_IGNORE(leaked_element);
  KEST_TEST_LSAN_IGNORE(leaked_string);
  {
    ScopedLogCapture capture;
    kest_mdctx_global_shutdown();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "WARNING: 1 metadata elements were leaked"),
              1u);
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "WARNING: 1 metadata strings were leaked"), 1u);
    // Two matching lines in all, one for each kind, so no shard logs a further report of its own.
    EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "were leaked"), 2u);
  }
}

TEST(MetadataLifecycle, TestSeedMakesHashesReproducible) {
  // Set once, outside the loop: the seed must survive a shutdown and the next init for both hashes
  // to agree.
  kest_test_only_set_metadata_hash_seed(12345);
  uint32_t hashes[2];
  for (uint32_t &hash : hashes) {
    kest_mdctx_global_init();
    kest_mdstr *s = kest_mdstr_from_string("x-reproducible");
    hash = s->hash;
    kest_mdstr_unref(s);
    kest_mdctx_global_shutdown();
  }
  EXPECT_EQ(hashes[0], hashes[1]);
  // Pins the hash to the plain function over the 14 bytes of the text, without its NUL, so two
  // equal but wrong hashes would still fail.
  EXPECT_EQ(hashes[0], zup_murmur_hash3("x-reproducible", 14, 12345));
}

int g_encodes;
// Counts its calls and only reads its input. The long suffix pushes even a one-byte input out of
// line, which the pointer comparison in the test depends on.
zup_slice fake_encode(zup_slice in) {
  g_encodes++;
  std::string out =
      "<" +
      std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(in)), ZUP_SLICE_LENGTH(in)) +
      "> encoded and long enough to be refcounted";
  return zup_slice_from_copied_buffer(out.data(), out.size());
}

TEST_F(MetadataTest, EncodedFormIsComputedOnceAndReleasedWithTheString) {
  g_encodes = 0;
  kest_mdstr *dynamic = kest_mdstr_from_string("some-binary-value");
  // The returned slices are borrowed from the string's cache, so they are not unreffed here. They
  // must not be used once the string is gone.
  zup_slice a = kest_mdstr_cached_encoded_form(dynamic, fake_encode);
  zup_slice b = kest_mdstr_cached_encoded_form(dynamic, fake_encode);
  EXPECT_EQ(g_encodes, 1);
  // Equal start addresses prove that both slices share one buffer. With an inline result each
  // slice would hold its own bytes and the addresses would differ even if the cache worked.
  EXPECT_EQ(ZUP_SLICE_START_PTR(a), ZUP_SLICE_START_PTR(b));
  EXPECT_EQ(zup_slice_str_cmp(a, "<some-binary-value> encoded and long enough to be refcounted"),
            0);
  kest_mdstr_unref(dynamic);  // frees the cached form too (checked by the leak checker)

  zup_slice s = kest_mdstr_cached_encoded_form(&kest_static_mdstr_table[0], fake_encode);
  kest_mdstr_cached_encoded_form(&kest_static_mdstr_table[0], fake_encode);
  // One call for the dynamic string and one for the static entry, so the second request for the
  // static entry was answered from the cache.
  EXPECT_EQ(g_encodes, 2);
  EXPECT_EQ(zup_slice_str_cmp(s, "<0> encoded and long enough to be refcounted"), 0);
  // Static strings keep theirs until shutdown; their own entry is left untouched.
  EXPECT_EQ(text_of(&kest_static_mdstr_table[0]), "0");
}

TEST_F(MetadataDeathTest, UserDataRulesAreAsserted) {
  // The statement runs in a child process that dies at the assertion, so the parent neither
  // allocates the integer nor changes the element.
  EXPECT_DEATH(kest_mdelem_set_user_data(KEST_MDELEM_TE_TRAILERS, other_destroy, new int(0)),
               kest_test::AssertionRegex("!is_mdelem_static(md)"));
  kest_mdelem *md = kest_mdelem_from_strings("x-user-data", "rules");
  // Data and destroy function must be both null or both set. After the child's death the parent's
  // element is untouched and still needs its unref.
  EXPECT_DEATH(kest_mdelem_set_user_data(md, other_destroy, nullptr),
               kest_test::AssertionRegex("(user_data == NULL) == (destroy_func == NULL)"));
  kest_mdelem_unref(md);
}

}  // namespace
