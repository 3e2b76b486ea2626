/*
 * Drives the JSON writer through its C functions and compares the text that comes out. The writer
 * hands its output to a vtable of callbacks, which append to a Sink and count their calls; a
 * Writer pairs one sink with one writer, so each case starts fresh. The tests look at the initial
 * state, at string escaping, at one fixed document in several indentations, at how wide
 * indentation is split into calls, and at values written outside a container.
 */
#include "src/core/json/json_writer.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Collects the output and counts the calls of each slot.
struct Sink {
  std::string text;
  int chars = 0, strings = 0, with_len = 0;
};

Sink *sink(void *userdata) { return static_cast<Sink *>(userdata); }

// The slots are filled by position: one character, a NUL-terminated string, a string with its
// length. The lambdas capture nothing, so they convert to plain function pointers and reach the
// Sink through userdata.
const kest_json_writer_vtable kSinkVtable = {
    [](void *u, char c) {
      sink(u)->text += c;
      sink(u)->chars++;
    },
    [](void *u, const char *s) {
      sink(u)->text += s;
      sink(u)->strings++;
    },
    [](void *u, const char *s, size_t n) {
      sink(u)->text.append(s, n);
      sink(u)->with_len++;
    },
};

// The writer keeps the address of out, so a Writer must not be copied: the copy's w would go on
// writing to the first one's sink.
struct Writer {
  explicit Writer(int indent) { kest_json_writer_init(&w, indent, &kSinkVtable, &out); }
  Sink out;
  kest_json_writer w;
};

std::string escaped(const std::string &raw) {
  Writer wr(0);
  kest_json_writer_value_string(&wr.w, raw.c_str());
  return wr.out.text;
}

TEST(JsonWriterTest, InitStartsAtTheTopWithAnEmptyContainer) {
  Writer wr(3);
  EXPECT_EQ(wr.w.indent, 3);
  EXPECT_EQ(wr.w.depth, 0);
  EXPECT_EQ(wr.w.container_empty, 1);
  EXPECT_EQ(wr.w.got_key, 0);
  EXPECT_EQ(wr.w.userdata, &wr.out);
}

TEST(JsonWriterTest, StringsAreEscapedAndNonAsciiBecomesUnicodeEscapes) {
  struct Case {
    std::string raw;
    const char *written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain ~ text", "\"plain ~ text\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01\x1f\x7f\x0b", "\"\\u0001\\u001f\\u007f\\u000b\""},
      {"\xc3\xa9", "\"\\u00e9\""},
      {"\xdf\xbf", "\"\\u07ff\""},
      {"\xe2\x82\xac", "\"\\u20ac\""},
      {"\xef\xbf\xbf", "\"\\uffff\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
      // Invalid UTF-8 ends the string where it starts; the rest is dropped.
      {"ab\x80"
       "cd",
       "\"ab\""},
      {"ab\xbf", "\"ab\""},
      {"a\xf8\x80\x80\x80\x80", "\"a\""},
      {"a\xff", "\"a\""},
      {"a\xc3", "\"a\""},
      {"a\xc3(b", "\"a\""},
      {"a\xe2\x82", "\"a\""},
      {"a\xf0\x9f\x98", "\"a\""},
      {"a\xed\xa0\x80z", "\"a\""},  // a surrogate's code point
      {"a\xed\xbf\xbfz", "\"a\""},
      {"a\xf4\x90\x80\x80z", "\"a\""},  // above U+10FFFF
      {"a\xc0\xa2z", "\"a\""},          // overlong forms
      {"a\xc0\x80z", "\"a\""},
      {"a\xe0\x80\xafz", "\"a\""},
      {"a\xf0\x80\x80\x80z", "\"a\""},
      {"ok\xc3\xa9\x80tail", "\"ok\\u00e9\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    EXPECT_EQ(escaped(c.raw), c.written);
  }
}

// Drives the writer through one document: an object holding a number, an array of a
// literal and a string, and an empty object and array.
void write_document(kest_json_writer *w) {
  kest_json_writer_container_begins(w, KEST_JSON_OBJECT);
  kest_json_writer_object_key(w, "n");
  kest_json_writer_value_raw(w, "1");
  kest_json_writer_object_key(w, "a");
  kest_json_writer_container_begins(w, KEST_JSON_ARRAY);
  kest_json_writer_value_raw_with_len(w, "true", 4);
  kest_json_writer_value_string(w, "s");
  kest_json_writer_container_ends(w, KEST_JSON_ARRAY);
  // The quote in this key shows that keys are escaped like string values.
  kest_json_writer_object_key(w, "e\"");
  kest_json_writer_container_begins(w, KEST_JSON_OBJECT);
  kest_json_writer_container_ends(w, KEST_JSON_OBJECT);
  kest_json_writer_object_key(w, "l");
  kest_json_writer_container_begins(w, KEST_JSON_ARRAY);
  kest_json_writer_container_ends(w, KEST_JSON_ARRAY);
  kest_json_writer_container_ends(w, KEST_JSON_OBJECT);
}

TEST(JsonWriterTest, CompactAndIndentedLayouts) {
  struct Case {
    int indent;
    const char *text;
  };
  // Indent 0 also drops the space after the colon. In both styles an empty container closes on the
  // line where it opened.
  const Case cases[] = {
      {0, "{\"n\":1,\"a\":[true,\"s\"],\"e\\\"\":{},\"l\":[]}"},
      {1, "{\n \"n\": 1,\n \"a\": [\n  true,\n  \"s\"\n ],\n \"e\\\"\": {},\n \"l\": []\n}"},
      {4,
       "{\n    \"n\": 1,\n    \"a\": [\n        true,\n        \"s\"\n    ],\n"
       "    \"e\\\"\": {},\n    \"l\": []\n}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.indent);
    Writer wr(c.indent);
    write_document(&wr.w);
    EXPECT_EQ(wr.out.text, c.text);
    EXPECT_EQ(wr.w.depth, 0);
  }
}

TEST(JsonWriterTest, WideIndentationIsWrittenInPiecesOf64Spaces) {
  Writer wr(50);
  kest_json_writer_container_begins(&wr.w, KEST_JSON_ARRAY);
  kest_json_writer_container_begins(&wr.w, KEST_JSON_ARRAY);
  // Two open arrays at indent 50 put the next value behind 100 spaces. The reset leaves the
  // padding of the second bracket out of the count.
  wr.out.with_len = 0;
  kest_json_writer_value_raw(&wr.w, "7");
  // Separator, then 100 spaces as 64 + 36, then the text.
  EXPECT_EQ(wr.out.with_len, 2);
  // This counter was not reset, so it also shows that opening the arrays did not use the plain
  // string slot.
  EXPECT_EQ(wr.out.strings, 1);
  kest_json_writer_container_ends(&wr.w, KEST_JSON_ARRAY);
  kest_json_writer_container_ends(&wr.w, KEST_JSON_ARRAY);
  EXPECT_EQ(wr.out.text, "[\n" + std::string(50, ' ') + "[\n" + std::string(100, ' ') + "7\n" +
                             std::string(50, ' ') + "]\n]");
}

TEST(JsonWriterTest, TopLevelValuesAreJoinedByCommas) {
  for (int indent : {0, 2}) {
    SCOPED_TRACE(indent);
    Writer wr(indent);
    kest_json_writer_value_raw(&wr.w, "1");
    kest_json_writer_value_string(&wr.w, "x");
    kest_json_writer_container_begins(&wr.w, KEST_JSON_ARRAY);
    kest_json_writer_container_ends(&wr.w, KEST_JSON_ARRAY);
    // At depth 0 an indenting writer adds the newline after each comma but no spaces.
    EXPECT_EQ(wr.out.text, indent ? "1,\n\"x\",\n[]" : "1,\"x\",[]");
  }
}

}  // namespace
