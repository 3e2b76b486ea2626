// Many header blocks through one HPACK parser (one dynamic table), each block cut into
// frames at input-chosen points. The input is a list of pieces: a length byte (the low 7
// bits; the top bit ends the header block after the piece) and that many bytes.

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
  kest_fuzz::Cursor in(data, size);
  while (!in.empty()) {
    const uint8_t head = in.byte();
    const std::string piece = in.take(head & 0x7f);
    parser.header_callback = drop;
    const auto *p = reinterpret_cast<const uint8_t *>(piece.data());
    // After an error the connection ends: so does the input.
    if (kest_chttp2_parse_failed(kest_chttp2_hpack_parser_parse(&parser, p, p + piece.size()))) {
      break;
    }
    kest_chttp2_hpack_parser_end_frame(&parser);
    if ((head & 0x80) != 0 &&
        kest_chttp2_parse_failed(kest_chttp2_hpack_parser_end_header_block(&parser))) {
      break;
    }
  }
  kest_chttp2_hpack_parser_destroy(&parser);
  kest_mdctx_global_shutdown();
  return 0;
}
