// The JSON reader over any text, and the writer over whatever tree it gave.

#include <string.h>

#include <kest/support/alloc.h>

#include "fuzz/fuzz_common.h"
#include "src/core/json/json.h"
#include "src/core/json/json_string.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  // The reader decodes in place.
  std::string text(reinterpret_cast<const char *>(data), size);
  kest_json *json = kest_json_parse_string_with_len(text.data(), text.size());
  if (json != nullptr) {
    zup_free(kest_json_dump_to_string(json, 0));
    zup_free(kest_json_dump_to_string(json, 2));
    kest_json_destroy(json);
  }
  return 0;
}
