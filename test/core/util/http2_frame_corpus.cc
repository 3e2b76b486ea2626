/*
 * Loads the frame corpus into memory, going through its folders and their .json files in sorted
 * order so that cases come out the same way on each run, and turning each hex wire text into
 * bytes.
 */
#include "test/core/util/http2_frame_corpus.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "test/core/util/hpack_util.h"

namespace frame_corpus {

namespace {

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> out;
  DIR *d = opendir(path.c_str());
  // A path that is not a readable folder gives an empty list, so a plain file lying beside the
  // case folders adds no cases.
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
      // The size test comes first because size() - 5 would wrap around for a shorter name.
      if (file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
      Json j;
      if (!kest_test::ReadJsonFile(root + "/" + dir + "/" + file, &j)) {
        // The corpus is fixed data: a file that does not read is a broken checkout.
        fprintf(stderr, "frame corpus: cannot read %s/%s\n", dir.c_str(), file.c_str());
        abort();
      }
      Case c;
      c.name = dir + "/" + file;
      const std::string wire = kest_test::FromHex(j["wire"].str);
      c.wire.assign(wire.begin(), wire.end());
      c.frame = j["frame"];
      c.error = j["error"];
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace frame_corpus
