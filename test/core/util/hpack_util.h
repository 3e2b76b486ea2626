#ifndef KEST_TEST_CORE_UTIL_HPACK_UTIL_H
#define KEST_TEST_CORE_UTIL_HPACK_UTIL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/hpack_parser.h"
#include "src/core/transport/chttp2/hpack_table.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/metadata_batch.h"

namespace kest_test {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Bytes of a hex text; blanks are skipped.
std::string FromHex(std::string_view hex);
std::string ToHex(std::string_view bytes);

std::string MdstrText(const kest_mdstr *s);

// Parses one header block fed in pieces of `piece` bytes (0: whole) and ends
// it. Returns false on a decoding error; the headers decoded so far are
// appended to *out either way.
bool ParseHeaderBlock(kest_chttp2_hpack_parser *p, std::string_view wire, size_t piece,
                      Headers *out);

// The dynamic entries, newest (index 62) first.
Headers DynamicTable(const kest_chttp2_hptbl *tbl);

// A metadata batch over its own cells.
class TestBatch {
 public:
  explicit TestBatch(const Headers &headers);
  ~TestBatch();
  TestBatch(const TestBatch &) = delete;
  TestBatch &operator=(const TestBatch &) = delete;
  kest_metadata_batch *get() { return &batch_; }

 private:
  std::vector<kest_linked_mdelem> cells_;
  kest_metadata_batch batch_;
};

// One HTTP/2 frame of an encoded header block.
struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;
  std::string payload;
};

std::string Flatten(const zup_slice_buffer *sb);
// Splits bytes into frames; fails the test on a truncated frame.
std::vector<Frame> SplitFrames(std::string_view bytes);

// A metadata context for the lifetime of the object; on destruction it
// fails the test when anything interned was leaked.
class ScopedMetadataContext {
 public:
  ScopedMetadataContext();
  ~ScopedMetadataContext();
  ScopedMetadataContext(const ScopedMetadataContext &) = delete;
  ScopedMetadataContext &operator=(const ScopedMetadataContext &) = delete;
};

}  // namespace kest_test

#endif
