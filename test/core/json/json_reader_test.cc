/*
 * Runs the incremental JSON reader on scripted input and compares its status and its callbacks
 * with what is expected. A Recorder plays both sides of the vtable: it hands out bytes chunk by
 * chunk, and it turns the reader's calls into a list of events. read_chunks starts a reader and
 * resumes it after each "no input yet" until it gives a final status. Splitting a text must change
 * neither the status nor the events, including those reported before an error.
 */
#include "src/core/json/json_reader.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/json/json_cases.h"

namespace {

using kest_test::kJsonCases;

// These numbers are pinned so that adding or moving a state in the middle of the enum stops the
// build.
static_assert(KEST_JSON_READER_VALUE_OPEN == 3 && KEST_JSON_READER_HEX_4 == 9 &&
              KEST_JSON_READER_NUMBER_EXP_DIGITS == 15 && KEST_JSON_READER_NULL_L2 == 25 &&
              KEST_JSON_READER_FINISHED == 27);
static_assert(KEST_JSON_DONE == 0 && KEST_JSON_EAGAIN == 1 && KEST_JSON_READ_ERROR == 2 &&
              KEST_JSON_PARSE_ERROR == 3);

// Feeds chunks of input with "no input yet" between them, and writes every callback down
// as one event. Code points handed to string_add_utf32 show up as <U+XXXX> in the text,
// so the test sees which slot the reader used.
struct Recorder {
  // The end of a chunk is answered with EAGAIN, the end of the last one with EOF, so three chunks
  // pause the reader twice.
  std::vector<std::string> chunks;
  size_t chunk = 0;
  size_t pos = 0;
  // read_char answers this instead of the byte at this offset of the whole input.
  size_t fail_at = SIZE_MAX;
  uint32_t fail_with = KEST_JSON_READ_CHAR_ERROR;
  // Counts bytes over the whole input, whereas pos starts again at 0 in each chunk.
  size_t offset = 0;
  // Makes the number callback return 0, which refuses the number.
  bool reject_numbers = false;
  int clears = 0;
  // The reader clears and fills this through the vtable; the key, string and number callbacks read
  // it when a token ends.
  std::string scratch;
  std::vector<std::string> events;
  // The containers now open, innermost last. The end callback needs them to tell the reader which
  // kind it is back in.
  std::vector<kest_json_type> open;
};

Recorder *rec(void *userdata) { return static_cast<Recorder *>(userdata); }

// The entries are matched by position. Several share one signature, so swapping two of them would
// still compile.
const kest_json_reader_vtable kRecorderVtable = {
    [](void *u) {
      rec(u)->scratch.clear();
      rec(u)->clears++;
    },
    [](void *u, uint32_t c) {
      EXPECT_LE(c, 0xffu);
      rec(u)->scratch += static_cast<char>(c);
    },
    [](void *u, uint32_t c) {
      char buf[16];
      snprintf(buf, sizeof(buf), "<U+%04X>", c);
      rec(u)->scratch += buf;
    },
    [](void *u) -> uint32_t {
      Recorder *r = rec(u);
      if (r->chunk == r->chunks.size()) return KEST_JSON_READ_CHAR_EOF;
      if (r->pos == r->chunks[r->chunk].size()) {
        r->chunk++;
        r->pos = 0;
        // An empty first chunk also answers EAGAIN, so the reader can be paused before its first
        // byte.
        return r->chunk == r->chunks.size() ? KEST_JSON_READ_CHAR_EOF : KEST_JSON_READ_CHAR_EAGAIN;
      }
      // A failing answer does not consume the byte: offset moves on but pos does not.
      if (r->offset++ == r->fail_at) return r->fail_with;
      return static_cast<unsigned char>(r->chunks[r->chunk][r->pos++]);
    },
    [](void *u, kest_json_type type) {
      rec(u)->events.push_back(type == KEST_JSON_OBJECT ? "{" : "[");
      rec(u)->open.push_back(type);
    },
    [](void *u) -> kest_json_type {
      Recorder *r = rec(u);
      EXPECT_FALSE(r->open.empty());
      r->events.push_back(r->open.back() == KEST_JSON_OBJECT ? "}" : "]");
      r->open.pop_back();
      // After the pop the top of the stack is the enclosing container, and an empty stack means
      // the top level.
      return r->open.empty() ? KEST_JSON_TOP_LEVEL : r->open.back();
    },
    [](void *u) { rec(u)->events.push_back("key:" + rec(u)->scratch); },
    [](void *u) { rec(u)->events.push_back("str:" + rec(u)->scratch); },
    [](void *u) -> int {
      rec(u)->events.push_back("num:" + rec(u)->scratch);
      return !rec(u)->reject_numbers;
    },
    [](void *u) { rec(u)->events.push_back("true"); },
    [](void *u) { rec(u)->events.push_back("false"); },
    [](void *u) { rec(u)->events.push_back("null"); },
};

struct Outcome {
  kest_json_reader_status status;
  std::vector<std::string> events;
  int eagains;
};

// Runs the reader over the chunks, again after every "no input yet".
Outcome read_chunks(Recorder *r) {
  kest_json_reader reader;
  kest_json_reader_init(&reader, &kRecorderVtable, r);
  Outcome out{KEST_JSON_EAGAIN, {}, 0};
  // With n chunks the reader pauses at most n-1 times, so n runs are enough. The bound keeps a
  // reader that answers EAGAIN forever from hanging the test.
  for (size_t guard = 0; guard <= r->chunks.size(); guard++) {
    out.status = kest_json_reader_run(&reader);
    if (out.status != KEST_JSON_EAGAIN) break;
    out.eagains++;
  }
  out.events = r->events;
  return out;
}

Outcome read_chunks(std::vector<std::string> chunks) {
  Recorder r;
  r.chunks = std::move(chunks);
  return read_chunks(&r);
}

TEST(JsonReaderTest, InputSplitAtAnyByteReadsLikeTheWholeText) {
  for (const auto &c : kJsonCases) {
    std::string text = c.text;
    SCOPED_TRACE(text);
    Outcome whole = read_chunks({text});
    EXPECT_EQ(whole.status, c.compact ? KEST_JSON_DONE : KEST_JSON_PARSE_ERROR);
    EXPECT_EQ(whole.eagains, 0);
    // Both ends are included, so one half is empty in the first and last split.
    for (size_t split = 0; split <= text.size(); split++) {
      SCOPED_TRACE(split);
      Outcome halves = read_chunks({text.substr(0, split), text.substr(split)});
      EXPECT_EQ(halves.status, whole.status);
      EXPECT_EQ(halves.events, whole.events);
    }
    // Single bytes put a pause inside each escape, literal, number and multibyte character.
    std::vector<std::string> bytes;
    for (char ch : text) bytes.emplace_back(1, ch);
    Outcome one_by_one = read_chunks(bytes);
    EXPECT_EQ(one_by_one.status, whole.status);
    EXPECT_EQ(one_by_one.events, whole.events);
  }
}

// Corrupted texts cut into random pieces: the pieces read like the whole.
TEST(JsonReaderTest, CorruptedTextsInRandomPiecesReadLikeTheWhole) {
  std::mt19937 rng(1227);
  constexpr int kRounds = 5000;
  for (int round = 0; round < kRounds; round++) {
    std::string text = kJsonCases[rng() % std::size(kJsonCases)].text;
    for (int e = 0; e < 3; e++) {
      // The position may be one past the last byte: an insert then appends, and a replacement is
      // turned into an insert.
      size_t pos = rng() % (text.size() + 1);
      if (rng() % 2 && pos < text.size()) {
        text[pos] = static_cast<char>(rng() % 256);
      } else {
        text.insert(pos, kJsonCases[rng() % std::size(kJsonCases)].text);
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));
    Outcome whole = read_chunks({text});
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size();) {
      size_t len = 1 + rng() % 8;
      pieces.push_back(text.substr(at, len));
      at += len;
    }
    Outcome split = read_chunks(pieces);
    // The corrupted text may parse or fail; what counts is that both readings agree, up to the
    // last event.
    ASSERT_EQ(split.status, whole.status);
    ASSERT_EQ(split.events, whole.events);
  }
}

TEST(JsonReaderTest, ReportsValuesAndContainersInOrderThroughTheTable) {
  Outcome out =
      read_chunks({"{\"k\\u0041\":[-1.5e3 "
                   ",\"x\\u00e9\xc3\xa9\\ud83d\\ude00\\n\",true,false,null,{}],\"z\":0}"});
  EXPECT_EQ(out.status, KEST_JSON_DONE);
  const std::vector<std::string> expected = {
      "{",    "key:k<U+0041>", "[",     "num:-1.5e3", "str:x<U+00E9>\xc3\xa9<U+1F600>\n",
      "true", "false",         "null",  "{",          "}",
      "]",    "key:z",         "num:0", "}"};
  EXPECT_EQ(out.events, expected);
}

TEST(JsonReaderTest, InitStartsAScratchStringAndWaitsForAValue) {
  Recorder r;
  kest_json_reader reader;
  kest_json_reader_init(&reader, &kRecorderVtable, &r);
  EXPECT_EQ(r.clears, 1);
  EXPECT_EQ(reader.state, KEST_JSON_READER_VALUE_OPEN);
  EXPECT_EQ(reader.depth, 0);
  EXPECT_EQ(reader.userdata, &r);
  EXPECT_EQ(reader.vtable, &kRecorderVtable);
  EXPECT_FALSE(kest_json_reader_is_complete(&reader));
}

TEST(JsonReaderTest, CompleteOnlyWhenNoContainerIsOpenAfterAValue) {
  struct Step {
    const char *first;
    bool complete;
  };
  // "5" is not complete because another digit could follow, while the space in "5 " ends it.
  // "null" needs no following character, and the comma in "1 ," calls for another value.
  const Step steps[] = {
      {"[1]", true},  {"[1", false}, {"5", false},   {"5 ", true},   {"\"s\"", true},
      {"\"s", false}, {"tr", false}, {"null", true}, {"1 ,", false}, {"{}", true},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.first);
    Recorder r;
    // The second chunk makes the reader pause after the first text instead of meeting the end of
    // input.
    r.chunks = {s.first, " "};
    kest_json_reader reader;
    kest_json_reader_init(&reader, &kRecorderVtable, &r);
    ASSERT_EQ(kest_json_reader_run(&reader), KEST_JSON_EAGAIN);
    EXPECT_EQ(kest_json_reader_is_complete(&reader), s.complete ? 1 : 0);
  }
}

TEST(JsonReaderTest, ReadErrorsStopTheReader) {
  for (uint32_t answer : {KEST_JSON_READ_CHAR_ERROR, 0x100u, 0xffffffffu}) {
    SCOPED_TRACE(answer);
    Recorder r;
    r.chunks = {"[1 ,2 ]"};
    // Offset 3 is the comma. The space before it has already ended the 1, so that number is
    // reported and nothing after it.
    r.fail_at = 3;
    r.fail_with = answer;
    Outcome out = read_chunks(&r);
    EXPECT_EQ(out.status, KEST_JSON_READ_ERROR);
    EXPECT_EQ(out.events, (std::vector<std::string>{"[", "num:1"}));
  }
}

TEST(JsonReaderTest, ARejectedNumberIsAParseError) {
  // The number is ended by a space, a bracket, a brace and at the top level, since each can take
  // its own path to the callback.
  for (const char *text : {"[1 ]", "[1]", "{\"a\":2}", "3 "}) {
    SCOPED_TRACE(text);
    Recorder r;
    r.chunks = {text};
    r.reject_numbers = true;
    EXPECT_EQ(read_chunks(&r).status, KEST_JSON_PARSE_ERROR);
  }
}

TEST(JsonReaderTest, NestingBeyondTheBoundIsAParseError) {
  std::string deepest(KEST_JSON_MAX_DEPTH, '[');
  EXPECT_EQ(read_chunks({deepest + std::string(KEST_JSON_MAX_DEPTH, ']')}).status, KEST_JSON_DONE);
  Outcome too_deep = read_chunks({deepest + "[" + std::string(KEST_JSON_MAX_DEPTH + 1, ']')});
  EXPECT_EQ(too_deep.status, KEST_JSON_PARSE_ERROR);
  // The bracket that goes too deep is refused before its callback, so there is one event for each
  // allowed level.
  EXPECT_EQ(too_deep.events.size(), static_cast<size_t>(KEST_JSON_MAX_DEPTH));
}

}  // namespace
