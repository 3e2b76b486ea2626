/*
 * Loads a file as raw bytes for the TLS options, treating an empty file as a failed read too.
 */
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tools/kest_demo/commands.h"

std::string demo_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  if (!in || contents.str().empty()) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return "";
  }
  return contents.str();
}
