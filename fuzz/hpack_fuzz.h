#ifndef KEST_FUZZ_HPACK_FUZZ_H
#define KEST_FUZZ_HPACK_FUZZ_H

// An HPACK parser over a fresh metadata context for one input; decoded headers are
// dropped.

#include "src/core/transport/chttp2/hpack_parser.h"
#include "src/core/transport/metadata.h"

namespace kest_fuzz {

class HpackParser {
 public:
  HpackParser() {
    kest_mdctx_global_init();
    kest_chttp2_hpack_parser_init(&parser_);
  }
  ~HpackParser() {
    kest_chttp2_hpack_parser_destroy(&parser_);
    kest_mdctx_global_shutdown();
  }
  HpackParser(const HpackParser &) = delete;
  HpackParser &operator=(const HpackParser &) = delete;

  // One frame's worth of a header block; false once the parser failed.
  bool frame(const uint8_t *begin, const uint8_t *end) {
    parser_.header_callback = drop;
    if (kest_chttp2_parse_failed(kest_chttp2_hpack_parser_parse(&parser_, begin, end))) {
      return false;
    }
    kest_chttp2_hpack_parser_end_frame(&parser_);
    return true;
  }
  bool end_block() {
    return !kest_chttp2_parse_failed(kest_chttp2_hpack_parser_end_header_block(&parser_));
  }

 private:
  static void drop(void *, kest_mdelem *md) { kest_mdelem_unref(md); }

  kest_chttp2_hpack_parser parser_;
};

}  // namespace kest_fuzz

#endif
