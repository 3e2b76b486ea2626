/*
 * Turns JSON text or a file into a tree of Json values and looks members up in it. ReadJsonFile
 * passes the file's bytes to ParseJson, which runs the library's reader and has Convert copy the
 * nodes before they are destroyed.
 */
#include "test/core/util/json_value.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "src/core/json/json.h"
#include "src/core/json/json_string.h"

namespace kest_test {

namespace {

// Recurses once per nesting level. Numbers, like strings, arrive as text in node->value; a type
// without a case of its own leaves kind at kNull.
Json Convert(const kest_json *node) {
  Json j;
  switch (node->type) {
    case KEST_JSON_OBJECT:
    case KEST_JSON_ARRAY:
      j.kind = node->type == KEST_JSON_OBJECT ? Json::kObject : Json::kArray;
      for (const kest_json *child = node->child; child != nullptr; child = child->next) {
        if (j.kind == Json::kObject) {
          j.obj.emplace_back(child->key, Convert(child));
        } else {
          j.arr.push_back(Convert(child));
        }
      }
      break;
    case KEST_JSON_STRING:
      j.kind = Json::kString;
      j.str = node->value;
      break;
    case KEST_JSON_NUMBER:
      j.kind = Json::kNumber;
      j.num = strtod(node->value, nullptr);
      break;
    case KEST_JSON_TRUE:
    case KEST_JSON_FALSE:
      j.kind = Json::kBool;
      j.b = node->type == KEST_JSON_TRUE;
      break;
    default: break;
  }
  return j;
}

}  // namespace

// Scans in document order, so the first of several equal keys wins.
const Json *Json::Find(const std::string &key) const {
  for (const auto &[k, v] : obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Json &Json::operator[](const std::string &key) const {
  // One shared null value lets lookups chain: j["a"]["b"] is null when "a" is absent.
  static const Json kNullJson;
  const Json *member = Find(key);
  return member != nullptr ? *member : kNullJson;
}

bool ParseJson(const std::string &text, Json *out) {
  // The reader decodes in place, and a number is complete only once a character follows
  // it: parse a copy with a trailing blank.
  std::string buffer = text + " ";
  kest_json *root = kest_json_parse_string_with_len(buffer.data(), buffer.size());
  if (root == nullptr) return false;
  // Several top-level values are not one document.
  const bool single = root->next == nullptr;
  // The copy must be made before the destroy below. On failure *out keeps its old value.
  if (single) *out = Convert(root);
  kest_json_destroy(root);
  return single;
}

bool ReadJsonFile(const std::string &path, Json *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return ParseJson(text.str(), out);
}

}  // namespace kest_test
