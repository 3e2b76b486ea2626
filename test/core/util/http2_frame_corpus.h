#ifndef KEST_TEST_CORE_UTIL_HTTP2_FRAME_CORPUS_H
#define KEST_TEST_CORE_UTIL_HTTP2_FRAME_CORPUS_H

// Loads the http2-frame-test-case corpus (test/data/http2-frame-test-case).

#include <stdint.h>

#include <string>
#include <vector>

#include "test/core/util/json_value.h"

namespace frame_corpus {

using Json = kest_test::Json;

struct Case {
  std::string name;  // "<dir>/<file>"
  std::vector<uint8_t> wire;
  Json frame;  // null for error cases
  Json error;  // null for normal cases
};

std::vector<Case> load_all();

}  // namespace frame_corpus

#endif
