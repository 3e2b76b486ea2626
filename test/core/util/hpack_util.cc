/*
 * Helpers for header compression tests: they convert hex text, run the parser over a block cut
 * into pieces, read out the dynamic table, build metadata batches and take encoder output apart.
 * Decoded headers are copied into plain strings, so results do not depend on the lifetime of
 * metadata elements. Flatten yields the contiguous bytes that SplitFrames works on. An odd digit
 * count, a truncated frame or leaked metadata is reported as a test failure, and parsing of the
 * input stops there only for frames.
 */
#include "test/core/util/hpack_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test/core/util/log_capture.h"

namespace kest_test {

std::string FromHex(std::string_view hex) {
  std::string out;
  // Holds the high digit until its partner arrives, or -1 between bytes: for "4a" it is 4, then 4
  // << 4 | 10 gives 0x4a.
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Skipping leaves pending alone, so a blank may even split a byte: "8 2" still gives 0x82.
      continue;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out += static_cast<char>(pending << 4 | v);
      pending = -1;
    }
  }
  EXPECT_LT(pending, 0) << "odd number of hex digits";
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index outside kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string MdstrText(const kest_mdstr *s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s->slice)),
                     ZUP_SLICE_LENGTH(s->slice));
}

namespace {

// Owns the reference to md that the parser passes in, so the text is copied out before the unref.
void Collect(void *arg, kest_mdelem *md) {
  static_cast<Headers *>(arg)->emplace_back(MdstrText(md->key), MdstrText(md->value));
  kest_mdelem_unref(md);
}

}  // namespace

bool ParseHeaderBlock(kest_chttp2_hpack_parser *p, std::string_view wire, size_t piece,
                      Headers *out) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(wire.data());
  // At least 1, so that the loop always advances. Five bytes in pieces of 2 are parsed as 2, 2 and
  // 1; an empty block still makes one pass, through the at == 0 test.
  if (piece == 0) piece = std::max<size_t>(wire.size(), 1);
  bool ok = true;
  for (size_t at = 0; ok && (at < wire.size() || at == 0); at += piece) {
    const size_t n = std::min(piece, wire.size() - at);
    p->header_callback = Collect;
    p->header_callback_arg = out;
    ok = !kest_chttp2_parse_failed(kest_chttp2_hpack_parser_parse(p, bytes + at, bytes + at + n));
    // Each piece ends as a frame of its own, so a field cut in two makes the parser carry its
    // state across frames.
    kest_chttp2_hpack_parser_end_frame(p);
    if (wire.empty()) break;
  }
  return ok && !kest_chttp2_parse_failed(kest_chttp2_hpack_parser_end_header_block(p));
}

Headers DynamicTable(const kest_chttp2_hptbl *tbl) {
  Headers out;
  for (uint32_t i = 0; i < tbl->entry_count; i++) {
    const kest_mdelem *md = kest_chttp2_hptbl_lookup(tbl, KEST_CHTTP2_LAST_STATIC_ENTRY + 1 + i);
    out.emplace_back(MdstrText(md->key), MdstrText(md->value));
  }
  return out;
}

// The cells get their final size up front because the batch links them by address; growing the
// vector later would leave those links dangling.
TestBatch::TestBatch(const Headers &headers) : cells_(headers.size()) {
  kest_metadata_batch_init(&batch_);
  for (size_t i = 0; i < headers.size(); i++) {
    const auto &[key, value] = headers[i];
    kest_metadata_batch_add_tail(
        &batch_, &cells_[i],
        kest_mdelem_from_metadata_strings(
            kest_mdstr_from_buffer(reinterpret_cast<const uint8_t *>(key.data()), key.size()),
            kest_mdstr_from_buffer(reinterpret_cast<const uint8_t *>(value.data()), value.size())));
  }
}

TestBatch::~TestBatch() { kest_metadata_batch_destroy(&batch_); }

std::string Flatten(const zup_slice_buffer *sb) {
  std::string out;
  for (size_t i = 0; i < sb->count; i++) {
    out.append(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(sb->slices[i])),
               ZUP_SLICE_LENGTH(sb->slices[i]));
  }
  return out;
}

std::vector<Frame> SplitFrames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    if (bytes.size() < 9) {
      ADD_FAILURE() << "truncated frame header";
      break;
    }
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    const uint32_t length = b(0) << 16 | b(1) << 8 | b(2);
    Frame f;
    f.type = static_cast<uint8_t>(b(3));
    f.flags = static_cast<uint8_t>(b(4));
    // The top bit is reserved in HTTP/2 and not part of the stream id: 0x80000001 reads as stream
    // 1.
    f.stream_id = (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffffu;
    // A length of 5 needs 14 bytes in all. On a shortfall the frames already split are still
    // returned.
    if (bytes.size() < 9 + length) {
      ADD_FAILURE() << "truncated frame payload";
      break;
    }
    f.payload = std::string(bytes.substr(9, length));
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

ScopedMetadataContext::ScopedMetadataContext() { kest_mdctx_global_init(); }

ScopedMetadataContext::~ScopedMetadataContext() {
  // Must exist before the shutdown call, whose leak messages it collects.
  ScopedLogCapture capture;
  kest_mdctx_global_shutdown();
  for (const std::string &line : capture.messages()) {
    EXPECT_EQ(line.find("were leaked"), std::string::npos) << line;
  }
}

}  // namespace kest_test
