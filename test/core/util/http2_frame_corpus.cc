#include "test/core/util/http2_frame_corpus.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace frame_corpus {

namespace {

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

std::vector<Case> load_all() {
  std::string root = std::string(KEST_TEST_DATA_DIR) + "/http2-frame-test-case";
  std::vector<Case> out;
  for (const std::string &dir : list_dir(root)) {
    for (const std::string &file : list_dir(root + "/" + dir)) {
      if (file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
      Json j;
      if (!kest_test::ReadJsonFile(root + "/" + dir + "/" + file, &j)) {
        // The corpus is fixed data: a file that does not read is a broken checkout.
        fprintf(stderr, "frame corpus: cannot read %s/%s\n", dir.c_str(), file.c_str());
        abort();
      }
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
