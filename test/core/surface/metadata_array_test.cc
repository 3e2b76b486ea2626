/*
 * Checks what initializing and destroying a kest_metadata_array do to its fields, to the heap and
 * to the log. The heap cases watch the allocator through a counter scoped to the test; the log
 * case switches on the tracer and compares the captured lines with the array's address. Each array
 * is a local that goes through init before destroy.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/kest.h>
#include <kest/support/alloc.h>

#include "src/core/debug/api_trace.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

TEST(MetadataArrayTest, InitEmptiesAndDestroyAfterInitFreesNothing) {
  kest_test::ScopedAllocCounter counter;
  kest_metadata_array array;
  // Garbage in each byte makes the checks below prove that init writes these fields, not that the
  // stack happened to be zero.
  std::memset(&array, 0xab, sizeof array);
  kest_metadata_array_init(&array);
  EXPECT_EQ(array.count, 0u);
  EXPECT_EQ(array.capacity, 0u);
  EXPECT_EQ(array.metadata, nullptr);
  kest_metadata_array_destroy(&array);
  EXPECT_EQ(counter.frees(), 0u);
  // Reusable after another init.
  kest_metadata_array_init(&array);
  EXPECT_EQ(array.metadata, nullptr);
  kest_metadata_array_destroy(&array);
}

TEST(MetadataArrayTest, DestroyFreesTheElementsNotTheTexts) {
  static const char kKey[] = "x-key";
  static const char kValue[] = "value";
  kest_test::ScopedAllocCounter counter;
  kest_metadata_array array;
  kest_metadata_array_init(&array);
  // As a call fills it: storage from zup_malloc, texts that are not the array's.
  array.capacity = 4;
  array.metadata = static_cast<kest_metadata *>(zup_malloc(sizeof(kest_metadata) * 4));
  array.metadata[0] = kest_metadata{kKey, kValue, 5, 0, {}};
  array.count = 1;
  kest_metadata_array_destroy(&array);
  // One free for a block of four slots with one in use; the static kKey and kValue must not reach
  // the allocator.
  EXPECT_EQ(counter.frees(), 1u);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(MetadataArrayTest, ApiTraceLines) {
  kest_api_trace = 1;
  kest_test::ScopedLogCapture capture;
  kest_metadata_array array;
  kest_metadata_array_init(&array);
  kest_metadata_array_destroy(&array);
  // Put back before the ASSERT below, which leaves the test on failure and would keep the global
  // tracer on.
  kest_api_trace = 0;
  char p[32];
  std::snprintf(p, sizeof p, "%p", static_cast<void *>(&array));
  const std::vector<kest_test::CapturedLog> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, ZUP_LOG_SEVERITY_INFO);
  EXPECT_EQ(lines[0].message, std::string("kest_metadata_array_init(array=") + p + ")");
  EXPECT_EQ(lines[1].severity, ZUP_LOG_SEVERITY_INFO);
  EXPECT_EQ(lines[1].message, std::string("kest_metadata_array_destroy(array=") + p + ")");
  // Silent while the tracer is off.
  capture.clear();
  kest_metadata_array_init(&array);
  kest_metadata_array_destroy(&array);
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
