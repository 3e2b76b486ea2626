/*
 * Tests the JSON tree: parsing a buffer in place, the links between nodes, destroying parts of a
 * tree, and dumping it back to text. Parsed owns a text and the tree made from it, and dump turns
 * a tree into a string, so trees are mostly compared through their dumps. Keys and values point
 * into the parsed buffer, which therefore has to outlive the nodes. An allocation counter shows
 * what parsing leaves behind, and the last tests go on to extreme depth and random bytes.
 */
#include "src/core/json/json_string.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "src/core/json/json.h"
#include "test/core/json/json_cases.h"
#include "test/core/util/alloc_counter.h"

namespace {

using kest_test::kJsonCases;

// A text copied into a buffer of exactly its size (no terminator behind it, so that the
// address sanitizer sees any read or write past the end), and the tree parsed from it.
struct Parsed {
  // An empty text still gets one byte of storage, but size stays 0, so the parser may not touch
  // that byte.
  explicit Parsed(std::string_view text)
      : size(text.size()), buf(new char[text.size() == 0 ? 1 : text.size()]) {
    memcpy(buf.get(), text.data(), text.size());
    // The parser decodes inside buf, so the bytes there no longer match the original text
    // afterwards.
    json = kest_json_parse_string_with_len(buf.get(), size);
  }
  // The body runs before the members are destroyed, so the nodes go while the buffer they point
  // into still exists. A failed parse leaves json null and nothing to destroy.
  ~Parsed() {
    if (json != nullptr) kest_json_destroy(json);
  }
  // A copy would destroy the same tree a second time.
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  bool inside(const char *p) const { return p >= buf.get() && p < buf.get() + size; }

  size_t size;
  std::unique_ptr<char[]> buf;
  kest_json *json;
};

// The caller owns the dumped text and gives it back with zup_free, so it is copied into a string
// first.
std::string dump(const kest_json *json, int indent) {
  char *text = kest_json_dump_to_string(json, indent);
  std::string out(text);
  zup_free(text);
  return out;
}

// Every node of the list starting at json, depth first.
void collect(const kest_json *json, std::vector<const kest_json *> *out) {
  // Siblings are walked by the loop and children by recursion, so the stack used grows with the
  // depth of nesting. Use it on shallow trees.
  for (const kest_json *n = json; n != nullptr; n = n->next) {
    out->push_back(n);
    collect(n->child, out);
  }
}

TEST(JsonTreeTest, EveryCaseParsesToItsExactTreeOrFails) {
  for (const auto &c : kJsonCases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    if (c.compact == nullptr) {
      EXPECT_EQ(p.json, nullptr);
      continue;
    }
    ASSERT_NE(p.json, nullptr);
    EXPECT_EQ(dump(p.json, 0), c.compact);
  }
}

TEST(JsonTreeTest, ObjectMembersAndArrayElementsAreLinkedInDocumentOrder) {
  Parsed p("{\"n\":12,\"list\":[true,null,\"s\"]}");
  const kest_json *top = p.json;
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->type, KEST_JSON_OBJECT);
  EXPECT_EQ(top->parent, nullptr);
  EXPECT_EQ(top->key, nullptr);
  EXPECT_EQ(top->next, nullptr);
  const kest_json *n = top->child;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, KEST_JSON_NUMBER);
  EXPECT_STREQ(n->key, "n");
  EXPECT_STREQ(n->value, "12");
  EXPECT_EQ(n->parent, top);
  EXPECT_EQ(n->prev, nullptr);
  const kest_json *list = n->next;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->type, KEST_JSON_ARRAY);
  EXPECT_STREQ(list->key, "list");
  EXPECT_EQ(list->value, nullptr);
  EXPECT_EQ(list->prev, n);
  EXPECT_EQ(list->next, nullptr);
  const kest_json *e = list->child;
  const kest_json_type types[] = {KEST_JSON_TRUE, KEST_JSON_NULL, KEST_JSON_STRING};
  // Holds the previous element, null for the first, so that the backward links are checked along
  // with the forward ones.
  const kest_json *prev = nullptr;
  for (kest_json_type t : types) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, t);
    EXPECT_EQ(e->key, nullptr);  // array elements have no name
    EXPECT_EQ(e->parent, list);
    EXPECT_EQ(e->prev, prev);
    prev = e;
    e = e->next;
  }
  EXPECT_EQ(e, nullptr);
  EXPECT_STREQ(prev->value, "s");
}

TEST(JsonTreeTest, KeysAndValuesAreDecodedInPlaceInTheCallersBuffer) {
  Parsed p("{\"k\\n\\u00e9\":\"v\\ud83d\\ude00\",\"num\":-1.5e3 ,\"t\":true}");
  ASSERT_NE(p.json, nullptr);
  std::vector<const kest_json *> nodes;
  collect(p.json, &nodes);
  for (const kest_json *n : nodes) {
    EXPECT_TRUE(n->key == nullptr || p.inside(n->key));
    EXPECT_TRUE(n->value == nullptr || p.inside(n->value));
  }
  const kest_json *s = p.json->child;
  EXPECT_STREQ(s->key, "k\n\xc3\xa9");
  EXPECT_STREQ(s->value, "v\xf0\x9f\x98\x80");
  EXPECT_STREQ(s->next->value, "-1.5e3");
  // A literal has no text of its own; its type says everything.
  EXPECT_EQ(s->next->next->value, nullptr);
}

TEST(JsonTreeTest, ParsingAllocatesOnlyTheNodes) {
  kest_test::ScopedAllocCounter counter;
  {
    Parsed p("{\"a\":[1 ,\"two\",{\"b\":null}],\"c\":\"d\"}");
    ASSERT_NE(p.json, nullptr);
    // Seven nodes: the outer object, the array, 1, "two", the inner object, null and "d". The
    // strings cost nothing extra because they stay in the buffer.
    EXPECT_EQ(counter.mallocs(), 7u);
    EXPECT_EQ(counter.reallocs(), 0u);
  }
  // Read after the block, when Parsed has already destroyed its tree.
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(JsonTreeTest, AZeroByteEndsTheInput) {
  // The length is given because a view made from the bare literal would stop at the zero byte: 3 +
  // 1 + 7 = 11 bytes. The text before the zero is complete, so it parses.
  Parsed p(std::string_view("[1]\0garbage", 11));
  ASSERT_NE(p.json, nullptr);
  EXPECT_EQ(dump(p.json, 0), "[1]");
  // Here the zero byte comes inside the string, which is then never closed, so the parse fails.
  Parsed cut(std::string_view("\"ab\0cd\"", 7));
  EXPECT_EQ(cut.json, nullptr);
}

TEST(JsonTreeTest, ParseStringReadsToTheTerminatorAndNullGivesNull) {
  // An array and not a pointer to a literal, because the parser writes into the text.
  char text[] = "{\"a\":[1 ]}";
  kest_json *json = kest_json_parse_string(text);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(dump(json, 0), "{\"a\":[1]}");
  kest_json_destroy(json);
  // The terminator does not end a number, so these digits alone are an error here as well.
  char bare[] = "123";
  EXPECT_EQ(kest_json_parse_string(bare), nullptr);
  EXPECT_EQ(kest_json_parse_string(nullptr), nullptr);
  EXPECT_EQ(kest_json_parse_string_with_len(nullptr, 5), nullptr);
}

TEST(JsonTreeTest, FailedParsesAndTopLevelListsLeaveNothingAllocated) {
  kest_test::ScopedAllocCounter counter;
  // One list that parses, then an error after several finished top-level values, a text cut off
  // deep inside, and a wrong closing bracket. A failed parse returns null, so the parser itself
  // has to free the nodes it had made.
  for (const char *text : {"1 ,2 ,[3,{\"a\":4}] ,\"x\"", "1 ,2 ,[3,{\"a\":4}] ,x",
                           "[[[[1,2,{\"a\":", "[{\"a\":1},{\"b\":[2,3]}"}) {
    SCOPED_TRACE(text);
    Parsed p(text);
  }
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(JsonTreeTest, DestroyUnlinksTheNodeFromItsSiblingsAndParent) {
  Parsed p("[1 ,2 ,3 ,4 ]");
  ASSERT_NE(p.json, nullptr);
  kest_json *first = p.json->child;
  kest_json *third = first->next->next;
  kest_json_destroy(third);
  EXPECT_EQ(dump(p.json, 0), "[1,2,4]");
  // The link back from 4 must now lead to 2, past the destroyed node.
  EXPECT_EQ(first->next->next->prev, first->next);
  // Removing the first child has to move the parent's child pointer on to 2, whose prev then
  // becomes null.
  kest_json_destroy(first);
  EXPECT_EQ(dump(p.json, 0), "[2,4]");
  EXPECT_EQ(p.json->child->prev, nullptr);
  // The second node goes first because it is reached through the first one. Removing the last one
  // leaves an empty array, not a dangling child.
  kest_json_destroy(p.json->child->next);
  kest_json_destroy(p.json->child);
  EXPECT_EQ(p.json->child, nullptr);
  EXPECT_EQ(dump(p.json, 0), "[]");

  // A later top-level value goes alone; the head takes the rest with it.
  Parsed list("1 ,2 ,3 ");
  ASSERT_NE(list.json, nullptr);
  // The head stays in list.json, where the destructor uses it to free what remains.
  kest_json_destroy(list.json->next);
  EXPECT_EQ(dump(list.json, 0), "1,3");
}

TEST(JsonTreeTest, CreateGivesAZeroedNodeOfTheType) {
  kest_json *json = kest_json_create(KEST_JSON_FALSE);
  EXPECT_EQ(json->type, KEST_JSON_FALSE);
  EXPECT_EQ(json->next, nullptr);
  EXPECT_EQ(json->prev, nullptr);
  EXPECT_EQ(json->child, nullptr);
  EXPECT_EQ(json->parent, nullptr);
  EXPECT_EQ(json->key, nullptr);
  EXPECT_EQ(json->value, nullptr);
  EXPECT_EQ(dump(json, 0), "false");
  kest_json_destroy(json);
}

TEST(JsonDumpTest, IndentPutsOneMemberPerLineWithASpaceAfterTheColon) {
  Parsed p("{\"a\":1 ,\"b\":[true,null,\"x\"],\"e\":{},\"f\":[]}");
  ASSERT_NE(p.json, nullptr);
  // Each level adds the indent once more, so members of the inner array stand four spaces in.
  // Empty containers stay on one line.
  EXPECT_EQ(dump(p.json, 2),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  Parsed list("[true,null,\"x\"]");
  ASSERT_NE(list.json, nullptr);
  EXPECT_EQ(dump(list.json, 3),
            "[\n"
            "   true,\n"
            "   null,\n"
            "   \"x\"\n"
            "]");
}

TEST(JsonDumpTest, TopLevelListsAndSubtreesDumpWithoutTheirParentsKey) {
  Parsed list("\"a\",{\"b\":[1 ]}");
  ASSERT_NE(list.json, nullptr);
  EXPECT_EQ(dump(list.json, 0), "\"a\",{\"b\":[1]}");
  // Top-level siblings are put on separate lines too, with no indent of their own.
  EXPECT_EQ(dump(list.json, 1), "\"a\",\n{\n \"b\": [\n  1\n ]\n}");
  // A member dumped on its own: no key, and its following siblings come along.
  Parsed obj("{\"x\":{\"y\":2 },\"z\":3 }");
  ASSERT_NE(obj.json, nullptr);
  EXPECT_EQ(dump(obj.json->child, 0), "{\"y\":2},3");
}

TEST(JsonDumpTest, OutputGrowsPastManyBufferSteps) {
  // The 2000 strings make a text of 12891 bytes, so the output buffer has to grow while the dump
  // is being written.
  std::string text = "[";
  std::string expected = "[";
  for (int i = 0; i < 2000; i++) {
    text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    expected += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  }
  text += "]";
  expected += "]";
  Parsed p(text);
  ASSERT_NE(p.json, nullptr);
  EXPECT_EQ(dump(p.json, 0), expected);
}

// Dumps, compact and indented, parse back to the same tree.
TEST(JsonRoundTripTest, EveryValidCaseSurvivesTheWriterInEachIndentMode) {
  for (const auto &c : kJsonCases) {
    if (c.compact == nullptr) continue;
    SCOPED_TRACE(c.text);
    for (int indent : {0, 1, 2, 4, 70}) {
      SCOPED_TRACE(indent);
      // The space lets a bare number such as 123 end, since the compact form has none after it.
      Parsed first(c.compact + std::string(" "));
      ASSERT_NE(first.json, nullptr);
      std::string text = dump(first.json, indent);
      // A trailing space lets a bare number end.
      Parsed again(text + " ");
      ASSERT_NE(again.json, nullptr) << text;
      EXPECT_EQ(dump(again.json, 0), c.compact);
      // Dumping the reparsed tree with the same indent must give the same text, byte for byte.
      EXPECT_EQ(dump(again.json, indent), text);
    }
  }
}

// Deeper than the reader takes: a parse error, not a crash.
TEST(JsonDepthTest, NestingIsBoundedAndDeepTreesAreWalkedWithoutRecursion) {
  // Written out as a number: this depth must still parse and one more must fail, so a change to
  // the reader's limit has to be made here too.
  constexpr int kMaxDepth = 512;
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Parsed deep(ok);
  ASSERT_NE(deep.json, nullptr);
  EXPECT_EQ(dump(deep.json, 0), ok);
  Parsed indented(dump(deep.json, 1));
  ASSERT_NE(indented.json, nullptr);
  EXPECT_EQ(dump(indented.json, 0), ok);
  std::string objects;
  for (int i = 0; i < kMaxDepth; i++) objects += "{\"k\":";
  objects += "1 " + std::string(kMaxDepth, '}');
  Parsed deep_objects(objects);
  ASSERT_NE(deep_objects.json, nullptr);

  // The brackets are balanced, so the depth alone is what makes this fail.
  EXPECT_EQ(Parsed(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).json,
            nullptr);
  EXPECT_EQ(Parsed(std::string(1000000, '[')).json, nullptr);
  EXPECT_EQ(Parsed(std::string(1000000, '{')).json, nullptr);

  // A tree built by hand can be far deeper than any parsed one.
  constexpr int kHandDepth = 200000;
  kest_json *top = kest_json_create(KEST_JSON_ARRAY);
  kest_json *inner = top;
  for (int i = 1; i < kHandDepth; i++) {
    kest_json *child = kest_json_create(KEST_JSON_ARRAY);
    // Both links are set by hand. The parent link matters as much as the child, because a walk
    // without recursion needs it to climb back up.
    child->parent = inner;
    inner->child = child;
    inner = child;
  }
  std::string text = dump(top, 0);
  EXPECT_EQ(text, std::string(kHandDepth, '[') + std::string(kHandDepth, ']'));
  // Destroying has to cope with the 200000 levels as well, where one stack frame for each could
  // exhaust the stack.
  kest_json_destroy(top);
}

// Mutations of the valid texts: whatever the bytes, parsing must not crash, read or
// write outside the buffer, or leak; what it accepts must dump to text that parses back
// to the same tree.
TEST(JsonFuzzTest, CorruptedAndRandomTextsParseSafely) {
  // The fixed seed gives the same sequence of texts in each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20261227);
  std::vector<std::string> seeds;
  for (const auto &c : kJsonCases) seeds.emplace_back(c.text);
  // Besides JSON's own characters there are bytes that start or continue a UTF-8 sequence, so
  // broken and cut-off sequences turn up often.
  const std::string alphabet = "{}[],:\"\\ntrufalse0123456789.eE+-u\xc3\xa9\x80\xed\xf0 \t\n";
  constexpr int kRounds = 20000;
  kest_test::ScopedAllocCounter counter;
  int accepted = 0;
  for (int round = 0; round < kRounds; round++) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      // The position may equal the size, where inserting appends; replacing and deleting check for
      // it and do nothing.
      size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 5) {
        case 0:  // replace with any byte
          if (pos < text.size()) text[pos] = static_cast<char>(rng() % 256);
          break;
        case 1:  // insert a JSON-ish byte
          text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:  // delete
          if (pos < text.size()) text.erase(pos, 1);
          break;
        case 3:  // truncate
          text.resize(pos);
          break;
        default:  // splice in a piece of another seed
          text.insert(pos, seeds[rng() % seeds.size()]);
          break;
      }
    }
    if (round % 10 == 0) {  // now and then pure noise
      // The length is 0 to 63, and all bytes are overwritten, so nothing of the seed remains.
      text.resize(rng() % 64);
      for (char &ch : text) ch = static_cast<char>(rng() % 256);
    }
    SCOPED_TRACE(testing::PrintToString(text));
    Parsed p(text);
    // Skipping ahead still runs the destructor, and whatever a rejected text leaked shows up in
    // the final count.
    if (p.json == nullptr) continue;
    accepted++;
    std::string compact = dump(p.json, 0);
    Parsed again(compact + " ");
    ASSERT_NE(again.json, nullptr) << compact;
    // The first dump is the reference, because the mutated text has no known answer. Equal dumps
    // in both modes stand for equal trees.
    EXPECT_EQ(dump(again.json, 0), compact);
    EXPECT_EQ(dump(again.json, 2), dump(p.json, 2));
  }
  EXPECT_GT(accepted, kRounds / 50);  // the loop also reached the writer
  // Checked once after the loop, when the trees of all rounds are gone, so a leak in a single
  // round is enough to fail.
  EXPECT_EQ(counter.outstanding(), 0);
}

}  // namespace
