// Decoding of timeout header values: any text, NUL-terminated where the input has one.

#include <kest/support/time.h>

#include "fuzz/fuzz_common.h"
#include "src/core/transport/chttp2/timeout_encoding.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  std::string text(reinterpret_cast<const char *>(data), size);
  zup_timespec timeout;
  kest_chttp2_decode_timeout(text.c_str(), &timeout);
  return 0;
}
