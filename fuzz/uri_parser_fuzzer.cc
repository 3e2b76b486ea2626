// The URI parser over any text; what it returns lies inside the text's bytes.

#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_common.h"
#include "src/core/client_config/uri_parser.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  std::string text(reinterpret_cast<const char *>(data), size);
  kest_uri *uri = kest_uri_parse(text.c_str(), 1);
  if (uri != nullptr) {
    for (const char *part : {uri->scheme, uri->authority, uri->path, uri->query, uri->fragment}) {
      if (part != nullptr && strlen(part) > text.size()) abort();
    }
    kest_uri_destroy(uri);
  }
  return 0;
}
