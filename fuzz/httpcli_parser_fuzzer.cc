// The HTTP/1.0 response parser, fed in input-chosen pieces (a length byte, then the
// piece).

#include "fuzz/fuzz_common.h"
#include "src/core/httpcli/parser.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_httpcli_parser parser;
  kest_httpcli_parser_init(&parser);
  kest_fuzz::Cursor in(data, size);
  while (!in.empty()) {
    const std::string piece = in.take(in.byte());
    const auto *p = reinterpret_cast<const uint8_t *>(piece.data());
    if (kest_httpcli_parser_feed(&parser, p, p + piece.size()) != KEST_HTTPCLI_PARSE_OK) break;
  }
  kest_httpcli_parser_destroy(&parser);
  return 0;
}
