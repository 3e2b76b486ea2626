// One header block into a fresh HPACK parser.

#include "fuzz/fuzz_common.h"
#include "src/core/transport/chttp2/hpack_parser.h"
#include "src/core/transport/metadata.h"

namespace {

void drop(void *, kest_mdelem *md) { kest_mdelem_unref(md); }

}  // namespace

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_mdctx_global_init();
  kest_chttp2_hpack_parser parser;
  kest_chttp2_hpack_parser_init(&parser);
  parser.header_callback = drop;
  if (!kest_chttp2_parse_failed(kest_chttp2_hpack_parser_parse(&parser, data, data + size))) {
    kest_chttp2_hpack_parser_end_frame(&parser);
    kest_chttp2_hpack_parser_end_header_block(&parser);
  }
  kest_chttp2_hpack_parser_destroy(&parser);
  kest_mdctx_global_shutdown();
  return 0;
}
