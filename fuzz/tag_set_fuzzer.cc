// Decoding of the two encoded parts of a tag set; the first byte says where the input
// splits into them.

#include <kest/stalvo.h>

#include "fuzz/fuzz_common.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_fuzz::Cursor in(data, size);
  const std::string printable = in.take(static_cast<size_t>(in.byte()) * 4);
  const std::string binary = in.rest();
  stalvo_tag_set *tags =
      stalvo_tag_set_decode(printable.data(), printable.size(), binary.data(), binary.size());
  if (tags != nullptr) stalvo_tag_set_destroy(tags);
  return 0;
}
