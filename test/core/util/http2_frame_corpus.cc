#include "test/core/util/http2_frame_corpus.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace frame_corpus {

namespace {

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "frame corpus: bad JSON: %s\n", what);
  abort();
}

struct Reader {
  const std::string &s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) i++;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail("unexpected character");
  }
  std::string string() {
    expect('"');
    std::string out;
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c == '\\') {
        if (i >= s.size()) fail("escape");
        char e = s[i++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'u': {
            unsigned v = static_cast<unsigned>(strtoul(s.substr(i, 4).c_str(), nullptr, 16));
            i += 4;
            if (v > 0x7f) fail("non-ASCII escape");
            out += static_cast<char>(v);
            break;
          }
          default: out += e;
        }
      } else {
        out += c;
      }
    }
    expect('"');
    return out;
  }
  Json value() {
    ws();
    Json j;
    if (i >= s.size()) fail("end of input");
    char c = s[i];
    if (c == '{') {
      i++;
      j.kind = Json::kObject;
      if (eat('}')) return j;
      do {
        ws();
        std::string k = string();
        expect(':');
        j.obj[k] = value();
      } while (eat(','));
      expect('}');
    } else if (c == '[') {
      i++;
      j.kind = Json::kArray;
      if (eat(']')) return j;
      do j.arr.push_back(value());
      while (eat(','));
      expect(']');
    } else if (c == '"') {
      j.kind = Json::kString;
      j.str = string();
    } else if (s.compare(i, 4, "null") == 0) {
      i += 4;
    } else if (s.compare(i, 4, "true") == 0) {
      i += 4;
      j.kind = Json::kBool;
      j.b = true;
    } else if (s.compare(i, 5, "false") == 0) {
      i += 5;
      j.kind = Json::kBool;
    } else {
      char *endp = nullptr;
      j.num = strtod(s.c_str() + i, &endp);
      if (endp == s.c_str() + i) fail("value");
      i = static_cast<size_t>(endp - s.c_str());
      j.kind = Json::kNumber;
    }
    return j;
  }
};

std::vector<uint8_t> unhex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> out;
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const Json &Json::operator[](const std::string &key) const {
  static const Json kNullJson;
  auto it = obj.find(key);
  return it == obj.end() ? kNullJson : it->second;
}

Json parse_json(const std::string &text) {
  Reader r{text};
  return r.value();
}

std::vector<Case> load_all() {
  std::string root = std::string(KEST_TEST_DATA_DIR) + "/http2-frame-test-case";
  std::vector<Case> out;
  for (const std::string &dir : list_dir(root)) {
    for (const std::string &file : list_dir(root + "/" + dir)) {
      if (file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
      std::ifstream in(root + "/" + dir + "/" + file);
      std::stringstream ss;
      ss << in.rdbuf();
      Json j = parse_json(ss.str());
      Case c;
      c.name = dir + "/" + file;
      c.wire = unhex(j["wire"].str);
      c.frame = j["frame"];
      c.error = j["error"];
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace frame_corpus
