// Many header blocks through one HPACK parser (one dynamic table), each block cut into
// frames at input-chosen points. The input is a list of pieces: a length byte (the low 7
// bits; the top bit ends the header block after the piece) and that many bytes.

#include "fuzz/fuzz_common.h"
#include "fuzz/hpack_fuzz.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_fuzz::HpackParser parser;
  kest_fuzz::Cursor in(data, size);
  while (!in.empty()) {
    const uint8_t head = in.byte();
    const std::string piece = in.take(head & 0x7f);
    const auto *p = reinterpret_cast<const uint8_t *>(piece.data());
    // After an error the connection ends: so does the input.
    if (!parser.frame(p, p + piece.size())) break;
    if ((head & 0x80) != 0 && !parser.end_block()) break;
  }
  return 0;
}
