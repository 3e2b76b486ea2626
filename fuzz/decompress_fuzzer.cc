// Message decompression of any bytes; the first byte picks the algorithm. Memory stays
// bounded by the decompressor's own limit.

#include <kest/compression.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "fuzz/fuzz_common.h"
#include "src/core/compression/message_compress.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_fuzz::Cursor in(data, size);
  const auto algorithm = static_cast<kest_compression_algorithm>(in.byte() % 4);
  const std::string compressed = in.rest();
  zup_slice_buffer input;
  zup_slice_buffer output;
  zup_slice_buffer_init(&input);
  zup_slice_buffer_init(&output);
  zup_slice_buffer_add(&input, zup_slice_from_copied_buffer(compressed.data(), compressed.size()));
  // The call layer bounds decompression by the channel's message limit.
  constexpr size_t kLimit = 16 * 1024 * 1024;
  kest_msg_decompress(algorithm, &input, &output, kLimit);
  zup_slice_buffer_destroy(&input);
  zup_slice_buffer_destroy(&output);
  return 0;
}
