#ifndef KEST_TEST_CORE_UTIL_HTTP2_FRAME_CORPUS_H
#define KEST_TEST_CORE_UTIL_HTTP2_FRAME_CORPUS_H

// Loads the http2-frame-test-case corpus (test/data/http2-frame-test-case): a minimal
// JSON reader, enough for its files.

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace frame_corpus {

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  std::map<std::string, Json> obj;

  const Json &operator[](const std::string &key) const;
  bool is_null() const { return kind == kNull; }
  int64_t integer() const { return static_cast<int64_t>(num); }
};

// Parses text; aborts the test program on malformed input (the corpus is fixed data).
Json parse_json(const std::string &text);

struct Case {
  std::string name;  // "<dir>/<file>"
  std::vector<uint8_t> wire;
  Json frame;   // null for error cases
  Json error;   // null for normal cases
};

std::vector<Case> load_all();

}  // namespace frame_corpus

#endif
