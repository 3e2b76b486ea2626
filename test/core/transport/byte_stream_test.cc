/*
 * Checks the byte stream that reads a message out of a slice buffer. The fixture fills one buffer
 * before each of its tests; a test lays a stream over it, pulls slices one by one and compares
 * them with the buffer's own. The death tests cover the two asserted limits, reading past the last
 * slice and a length above 32 bits.
 */
#include "src/core/transport/byte_stream.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <kest/support/slice_buffer.h>

#include "test/core/util/regex_quote.h"

namespace {

// Copies the bytes and leaves the reference alone, so a slice that was read must still be released
// by the caller.
std::string text_of(zup_slice s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
}

class SliceBufferStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zup_slice_buffer_init(&sb_);
    // Refcounted slices, so that the stream's references are visible to the leak checker.
    for (const char *text : {"the first slice of the message", "a second one, as long",
                             "and the third and last slice"}) {
      zup_slice_buffer_add(&sb_, zup_slice_from_copied_string(text));
    }
  }
  void TearDown() override { zup_slice_buffer_destroy(&sb_); }

  zup_slice_buffer sb_;
  kest_exec_ctx exec_ctx_ = KEST_EXEC_CTX_INIT;
};

using SliceBufferStreamDeathTest = SliceBufferStreamTest;

TEST_F(SliceBufferStreamTest, YieldsEverySliceInOrderWithLengthAndFlags) {
  kest_slice_buffer_stream stream;
  // Both the internal compress bit and the low bit must come through init unchanged, which makes
  // 0x80000001.
  kest_slice_buffer_stream_init(&stream, &sb_, KEST_WRITE_INTERNAL_COMPRESS | 1u);
  EXPECT_EQ(stream.base.length, sb_.length);
  EXPECT_EQ(stream.base.flags, 0x80000001u);
  for (size_t i = 0; i < sb_.count; i++) {
    zup_slice slice;
    // The hint and the closure are ignored: every slice is ready at once.
    ASSERT_EQ(kest_byte_stream_next(&exec_ctx_, &stream.base, &slice, 1, nullptr), 1);
    EXPECT_EQ(text_of(slice), text_of(sb_.slices[i]));
    // Equal start pointers show that the stream hands out the buffer's own bytes and not a copy.
    EXPECT_EQ(ZUP_SLICE_START_PTR(slice), ZUP_SLICE_START_PTR(sb_.slices[i]));
    zup_slice_unref(slice);  // the caller's own reference
  }
  kest_byte_stream_destroy(&exec_ctx_, &stream.base);
  EXPECT_FALSE(kest_exec_ctx_flush(&exec_ctx_));
}

TEST_F(SliceBufferStreamTest, EmptyBufferHasLengthZero) {
  zup_slice_buffer empty;
  zup_slice_buffer_init(&empty);
  kest_slice_buffer_stream stream;
  // No slice is read here: with a count of 0 even the first read would fail the cursor assertion.
  kest_slice_buffer_stream_init(&stream, &empty, 0);
  EXPECT_EQ(stream.base.length, 0u);
  kest_byte_stream_destroy(&exec_ctx_, &stream.base);
  zup_slice_buffer_destroy(&empty);
}

TEST_F(SliceBufferStreamDeathTest, ReadingPastTheEndIsAsserted) {
  kest_slice_buffer_stream stream;
  kest_slice_buffer_stream_init(&stream, &sb_, 0);
  zup_slice slice;
  for (size_t i = 0; i < sb_.count; i++) {
    kest_byte_stream_next(&exec_ctx_, &stream.base, &slice, 0, nullptr);
    zup_slice_unref(slice);
  }
  // The statement runs in a child process, so the parent goes on to TearDown with its buffer
  // intact.
  EXPECT_DEATH(kest_byte_stream_next(&exec_ctx_, &stream.base, &slice, 0, nullptr),
               kest_test::AssertionRegex("stream->cursor < stream->backing_buffer->count"));
}

#if SIZE_MAX > UINT32_MAX
// Only a 64-bit size_t can hold a longer buffer.
TEST(SliceBufferStreamLimitDeathTest, LengthMustFitIn32Bits) {
  zup_slice_buffer huge;
  zup_slice_buffer_init(&huge);
  // The cast comes before the addition because UINT32_MAX + 1 in 32-bit arithmetic would wrap to
  // 0; the result here is 4294967296.
  huge.length = static_cast<size_t>(UINT32_MAX) + 1;  // the count alone is checked
  kest_slice_buffer_stream stream;
  EXPECT_DEATH(kest_slice_buffer_stream_init(&stream, &huge, 0),
               kest_test::AssertionRegex("slice_buffer->length <= UINT32_MAX"));
}
#endif

}  // namespace
