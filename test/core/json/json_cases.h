#ifndef KEST_TEST_CORE_JSON_JSON_CASES_H
#define KEST_TEST_CORE_JSON_JSON_CASES_H

// Texts with the exact outcome of parsing them: the compact dump of the tree, or
// nullptr when the text is malformed. Shared by the reader, tree and writer tests.

namespace kest_test {

struct JsonCase {
  const char *text;
  const char *compact;  // nullptr: parse error
};

inline constexpr JsonCase kJsonCases[] = {
    // Structure.
    {"{\"a\":1,\"b\":[true,null,\"x\"]}", "{\"a\":1,\"b\":[true,null,\"x\"]}"},
    {"{}", "{}"},
    {"[]", "[]"},
    {" \t\r\n[ 1 ,\n 2 ]\r\n ", "[1,2]"},
    {"[[],{},[[]],{\"a\":{}}]", "[[],{},[[]],{\"a\":{}}]"},
    {"{\"a\":{\"b\":{\"c\":[false]}}}", "{\"a\":{\"b\":{\"c\":[false]}}}"},
    {"{\"\":\"\"}", "{\"\":\"\"}"},
    {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
    {"true", "true"},
    {"false", "false"},
    {"null", "null"},
    {"\"x\"", "\"x\""},
    // Top-level values joined by commas become siblings.
    {"1 ,2 ", "1,2"},
    {"\"a\",[1]", "\"a\",[1]"},
    {"1,2", nullptr},  // the last number never ends
    {"1,", nullptr},
    {",1 ", nullptr},
    {"{},{}", nullptr},  // after the outermost container closed nothing else may come
    {"[] x", nullptr},
    {"{}}", nullptr},
    {"[]]", nullptr},
    {"", nullptr},
    {"   ", nullptr},
    // Numbers end only at a following character.
    {"123", nullptr},
    {"123 ", "123"},
    {"0 ", "0"},
    {"[0]", "[0]"},
    {"-7 ", "-7"},
    {"0.25 ", "0.25"},
    {"-0.5e+10 ", "-0.5e+10"},
    {"1E-3 ", "1E-3"},
    {"12e5,", nullptr},
    {"[12e5]", "[12e5]"},
    // Number texts the grammar here lets through, and some it refuses.
    {"- ", "-"},
    {"-.5 ", "-.5"},
    {"-01 ", "-01"},
    {"1e+ ", "1e+"},
    {"01 ", nullptr},
    {"0e1 ", nullptr},
    {"1. ", nullptr},
    {"1.e5 ", nullptr},
    {"1e ", nullptr},
    {"1e5.2 ", nullptr},
    {".5 ", nullptr},
    {"+1 ", nullptr},
    {"1 2 ", nullptr},
    {"1x ", nullptr},
    // Literals.
    {"[true,false,null]", "[true,false,null]"},
    {"tru", nullptr},
    {"trux", nullptr},
    {"True", nullptr},
    {"nul ", nullptr},
    {"fals", nullptr},
    {"nullx", nullptr},
    // Containers that do not close properly.
    {"[", nullptr},
    {"{", nullptr},
    {"]", nullptr},
    {"}", nullptr},
    {"[1", nullptr},
    {"[1,]", nullptr},
    {"{\"a\":1,}", nullptr},
    {"[[],]", nullptr},
    {"{\"a\":{},}", nullptr},
    {"[,]", nullptr},
    {"{,}", nullptr},
    {"{]", nullptr},
    {"[}", nullptr},
    {"{\"a\":[1}", nullptr},
    {"{\"a\":[}", nullptr},
    {"[{\"a\":1]", nullptr},
    {"{\"a\":[1}}", nullptr},  // a } must not close the array inside
    {"[{\"a\":1]]", nullptr},
    {"[1 2]", nullptr},
    // Members.
    {"{\"a\"", nullptr},
    {"{\"a\":", nullptr},
    {"{\"a\":}", nullptr},  // a name and colon without a value is not a member to drop
    {"{\"a\" 1}", nullptr},
    {"{\"a\"::1}", nullptr},
    {"{1:2}", nullptr},
    {"{'a':1}", nullptr},
    {"{a:1}", nullptr},
    {"{\"a\":1 \"b\":2}", nullptr},
    {"{\"a\":1,,\"b\":2}", nullptr},
    // Characters that cannot start a value are not skipped.
    {"x", nullptr},
    {"[x]", nullptr},
    {"x1 ", nullptr},
    {"{\"a\":x1 }", nullptr},
    {"{\"a\":'b'}", nullptr},
    // Strings.
    {"\"abc", nullptr},
    {"\"a\"b", nullptr},
    {"\"a b,]}:{[\"", "\"a b,]}:{[\""},
    {"{\"a b,]}\":1}", "{\"a b,]}\":1}"},
    {"\"a\tb\"", nullptr},
    {"\"a\nb\"", nullptr},
    {"\"a\rb\"", nullptr},
    {"\"\x01\"", nullptr},
    {"{\"a\tb\":1}", nullptr},
    {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
    {"{\"k\\\"\\u0041\":1}", "{\"k\\\"A\":1}"},
    {"\"\\q\"", nullptr},
    {"\"\\", nullptr},
    {"\"\\u12g4\"", nullptr},
    {"\"\\u12\"", nullptr},
    {"\"\\u0000\"", nullptr},  // a NUL would silently cut the text short
    {"\"\\u00e9\\u00E9\"", "\"\\u00e9\\u00e9\""},
    {"\"\xc3\xa9\"", "\"\\u00e9\""},
    {"\"\xe2\x82\xac\"", "\"\\u20ac\""},
    {"\"\\u007f\\u0001\"", "\"\\u007f\\u0001\""},
    // Surrogates.
    {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
    {"{\"\\ud83d\\ude00\":1}", "{\"\\ud83d\\ude00\":1}"},
    {"\"\\ude00\"", nullptr},
    {"\"\\ud83dx\"", nullptr},
    {"\"\\ud83d\"", nullptr},
    {"\"\\ud83d \"", nullptr},
    {"\"\\ud83d,\"", nullptr},
    {"\"\\ud83d\\n\"", nullptr},
    {"\"\\ud83d\\\\\"", nullptr},
    {"\"\\ud83d\\ud83d\"", nullptr},
    {"\"\\ud83d\\u0041\"", nullptr},
    {"{\"\\ude00\":1}", nullptr},
    {"{\"\\ud83dx\":1}", nullptr},
    {"{\"\\ud83d\":1}", nullptr},
};

}  // namespace kest_test

#endif
