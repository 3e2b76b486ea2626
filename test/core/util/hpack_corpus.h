#ifndef KEST_TEST_CORE_UTIL_HPACK_CORPUS_H
#define KEST_TEST_CORE_UTIL_HPACK_CORPUS_H

// Reader of the HPACK test-case corpus format (test/data/hpack-test-case,
// see its README): a story is a sequence of header blocks that share one
// compression context.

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

#include "test/core/util/hpack_util.h"
#include "test/core/util/json_value.h"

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

// Reads one story; returns false (with a reason) when the file is not one.
inline bool ReadHpackStory(const std::string &path, HpackStory *story, std::string *error) {
  Json root;
  if (!ReadJsonFile(path, &root) || root.kind != Json::kObject) {
    *error = "not a JSON object: " + path;
    return false;
  }
  const Json *cases = root.Find("cases");
  if (cases == nullptr || cases->kind != Json::kArray) {
    *error = "no cases in " + path;
    return false;
  }
  story->path = path;
  story->cases.clear();
  for (const Json &c : cases->arr) {
    HpackCase hc;
    if (const Json *seqno = c.Find("seqno"); seqno && seqno->kind == Json::kNumber) {
      hc.seqno = static_cast<int>(seqno->num);
    }
    if (const Json *size = c.Find("header_table_size"); size && size->kind == Json::kNumber) {
      hc.header_table_size = static_cast<uint32_t>(size->num);
    }
    if (const Json *wire = c.Find("wire"); wire && wire->kind == Json::kString) {
      hc.wire = FromHex(wire->str);
    }
    const Json *headers = c.Find("headers");
    if (headers == nullptr || headers->kind != Json::kArray) {
      *error = "case without headers in " + path;
      return false;
    }
    for (const Json &h : headers->arr) {
      for (const auto &[k, v] : h.obj) hc.headers.emplace_back(k, v.str);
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
