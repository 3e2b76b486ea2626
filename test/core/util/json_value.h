#ifndef KEST_TEST_CORE_UTIL_JSON_VALUE_H
#define KEST_TEST_CORE_UTIL_JSON_VALUE_H

// JSON test data (the HPACK and HTTP/2 frame corpora) read with the library's own reader
// and copied into plain values that outlive the parse buffer.

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace kest_test {

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  // Members in document order.
  std::vector<std::pair<std::string, Json>> obj;

  // The member named key, or nullptr (also when this is not an object).
  const Json *Find(const std::string &key) const;
  // The member named key, or a null value.
  const Json &operator[](const std::string &key) const;
  bool is_null() const { return kind == kNull; }
  int64_t integer() const { return static_cast<int64_t>(num); }
};

// Parses one JSON document; false when the text is not exactly one valid value.
bool ParseJson(const std::string &text, Json *out);

// Reads and parses a file; false when it cannot be read or is not valid JSON.
bool ReadJsonFile(const std::string &path, Json *out);

}  // namespace kest_test

#endif
