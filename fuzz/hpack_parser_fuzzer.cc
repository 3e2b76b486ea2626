// One header block into a fresh HPACK parser.

#include "fuzz/fuzz_common.h"
#include "fuzz/hpack_fuzz.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_fuzz::HpackParser parser;
  if (parser.frame(data, data + size)) parser.end_block();
  return 0;
}
