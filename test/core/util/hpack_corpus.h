#ifndef KEST_TEST_CORE_UTIL_HPACK_CORPUS_H
#define KEST_TEST_CORE_UTIL_HPACK_CORPUS_H

// Reader of the HPACK test-case corpus format (test/data/hpack-test-case,
// see its README): a story is a sequence of header blocks that share one
// compression context. Header-only, so that benchmarks can use it too.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kest_test {

struct HpackCase {
  int seqno = 0;
  // SETTINGS_HEADER_TABLE_SIZE acknowledged just before this block, if given.
  std::optional<uint32_t> header_table_size;
  std::string wire;  // raw bytes (decoded from the hex text)
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HpackStory {
  std::string path;
  std::vector<HpackCase> cases;
};

namespace hpack_corpus_detail {

// Just enough JSON for the corpus: objects, arrays, strings, numbers,
// true, false and null.
struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::vector<std::pair<std::string, Json>> object;

  const Json *Find(const std::string &key) const {
    for (const auto &[k, v] : object) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string &text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Read(Json *out) {
    if (!Value(out)) return false;
    Blank();
    return p_ == end_;
  }

 private:
  void Blank() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }

  bool Literal(const char *word) {
    for (const char *w = word; *w; w++, p_++) {
      if (p_ == end_ || *p_ != *w) return false;
    }
    return true;
  }

  static void AppendUtf8(std::string *s, uint32_t c) {
    if (c < 0x80) {
      *s += static_cast<char>(c);
    } else if (c < 0x800) {
      *s += static_cast<char>(0xc0 | c >> 6);
      *s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      *s += static_cast<char>(0xe0 | c >> 12);
      *s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *s += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  bool String(std::string *out) {
    if (p_ == end_ || *p_ != '"') return false;
    p_++;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ != '\\') {
        *out += *p_++;
        continue;
      }
      if (++p_ == end_) return false;
      const char c = *p_++;
      switch (c) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          AppendUtf8(out, static_cast<uint32_t>(strtoul(std::string(p_, 4).c_str(), nullptr, 16)));
          p_ += 4;
          break;
        }
        default: *out += c; break;
      }
    }
    if (p_ == end_) return false;
    p_++;
    return true;
  }

  bool Value(Json *out) {
    Blank();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        out->type = Json::kObject;
        p_++;
        Blank();
        if (p_ != end_ && *p_ == '}') return ++p_, true;
        while (true) {
          Blank();
          std::string key;
          if (!String(&key)) return false;
          Blank();
          if (p_ == end_ || *p_++ != ':') return false;
          Json v;
          if (!Value(&v)) return false;
          out->object.emplace_back(std::move(key), std::move(v));
          Blank();
          if (p_ == end_) return false;
          if (*p_ == ',') { p_++; continue; }
          if (*p_ == '}') return ++p_, true;
          return false;
        }
      }
      case '[': {
        out->type = Json::kArray;
        p_++;
        Blank();
        if (p_ != end_ && *p_ == ']') return ++p_, true;
        while (true) {
          Json v;
          if (!Value(&v)) return false;
          out->array.push_back(std::move(v));
          Blank();
          if (p_ == end_) return false;
          if (*p_ == ',') { p_++; continue; }
          if (*p_ == ']') return ++p_, true;
          return false;
        }
      }
      case '"':
        out->type = Json::kString;
        return String(&out->string);
      case 't':
        out->type = Json::kBool;
        out->number = 1;
        return Literal("true");
      case 'f':
        out->type = Json::kBool;
        return Literal("false");
      case 'n':
        out->type = Json::kNull;
        return Literal("null");
      default: {
        char *stop = nullptr;
        const std::string rest(p_, std::min<size_t>(static_cast<size_t>(end_ - p_), 40));
        out->type = Json::kNumber;
        out->number = strtod(rest.c_str(), &stop);
        if (stop == rest.c_str()) return false;
        p_ += stop - rest.c_str();
        return true;
      }
    }
  }

  const char *p_;
  const char *end_;
};

inline std::string HexToBytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

}  // namespace hpack_corpus_detail

// Reads one story; returns false (with a reason) when the file is not one.
inline bool ReadHpackStory(const std::string &path, HpackStory *story, std::string *error) {
  using hpack_corpus_detail::Json;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  Json root;
  if (!hpack_corpus_detail::JsonReader(text.str()).Read(&root) || root.type != Json::kObject) {
    *error = "not a JSON object: " + path;
    return false;
  }
  const Json *cases = root.Find("cases");
  if (cases == nullptr || cases->type != Json::kArray) {
    *error = "no cases in " + path;
    return false;
  }
  story->path = path;
  story->cases.clear();
  for (const Json &c : cases->array) {
    HpackCase hc;
    if (const Json *seqno = c.Find("seqno"); seqno && seqno->type == Json::kNumber) {
      hc.seqno = static_cast<int>(seqno->number);
    }
    if (const Json *size = c.Find("header_table_size"); size && size->type == Json::kNumber) {
      hc.header_table_size = static_cast<uint32_t>(size->number);
    }
    if (const Json *wire = c.Find("wire"); wire && wire->type == Json::kString) {
      hc.wire = hpack_corpus_detail::HexToBytes(wire->string);
    }
    const Json *headers = c.Find("headers");
    if (headers == nullptr || headers->type != Json::kArray) {
      *error = "case without headers in " + path;
      return false;
    }
    for (const Json &h : headers->array) {
      for (const auto &[k, v] : h.object) hc.headers.emplace_back(k, v.string);
    }
    story->cases.push_back(std::move(hc));
  }
  return true;
}

// The story files of one folder, in name order.
inline std::vector<std::string> HpackStoryFiles(const std::string &folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("story_") && name.ends_with(".json")) {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The corpus root: $KEST_HPACK_TEST_CASES, else the repository's copy.
inline std::string HpackCorpusRoot(const char *default_root) {
  const char *env = getenv("KEST_HPACK_TEST_CASES");
  return env != nullptr && *env != '\0' ? env : default_root;
}

// Encoder folders of the corpus (every folder but raw-data, which has no
// wire data), in name order.
inline std::vector<std::string> HpackEncoderFolders(const std::string &root) {
  std::vector<std::string> folders;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.is_directory() && entry.path().filename() != "raw-data") {
      folders.push_back(entry.path().string());
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

}  // namespace kest_test

#endif
