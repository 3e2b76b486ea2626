// test-labels: threaded
// test-timeout: 180
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/slice.h>

#include "src/core/transport/metadata.h"
#include "test/core/util/log_capture.h"

namespace {

// Few distinct texts, so that threads keep meeting on the same records while their
// counts hover around the last reference: one thread drops the last reference while
// others look the record up, take references through slices and drop them again.
constexpr int kThreads = 8;
constexpr int kIterations = 20000;
const char *const kTexts[] = {"a", "bb", "a-text-long-enough-to-be-out-of-line",
                              "another-out-of-line-text-for-slices"};
constexpr int kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);

std::atomic<int> g_user_data_live{0};
void destroy_user_data(void *p) {
  g_user_data_live.fetch_sub(1);
  delete static_cast<int *>(p);
}

void worker(int id) {
  for (int i = 0; i < kIterations; i++) {
    const char *text = kTexts[(i + id) % kTextCount];
    kest_mdstr *s = kest_mdstr_from_string(text);
    zup_slice slice = zup_slice_ref(s->slice);
    if (i % 3 == 0) {
      kest_mdstr_unref(kest_mdstr_ref(s));
    }
    kest_mdstr_unref(s);
    ASSERT_EQ(zup_slice_str_cmp(slice, text), 0);
    zup_slice_unref(slice);

    kest_mdelem *md = kest_mdelem_from_strings(text, kTexts[i % kTextCount]);
    if (kest_mdelem_get_user_data(md, destroy_user_data) == nullptr) {
      g_user_data_live.fetch_add(1);
      kest_mdelem_set_user_data(md, destroy_user_data, new int(i));
    }
    ASSERT_NE(kest_mdelem_get_user_data(md, destroy_user_data), nullptr);
    kest_mdelem_unref(kest_mdelem_ref(md));
    kest_mdelem_unref(md);

    // Distinct, unused pairs make the element shards collect while others revive.
    if (i % 7 == 0) {
      std::string key = "churn-" + std::to_string(id) + "-" + std::to_string(i);
      kest_mdelem_unref(kest_mdelem_from_strings(key.c_str(), text));
    }
  }
}

// Every thread interns and drops one string and one element in a tight loop: the
// last reference keeps changing hands while lookups find the record.
void hammer_last_reference(int) {
  for (int i = 0; i < kIterations * 2; i++) {
    kest_mdstr_unref(kest_mdstr_from_string(kTexts[2]));
    kest_mdelem_unref(kest_mdelem_from_strings(kTexts[3], "v"));
  }
}

struct StressCase {
  const char *name;
  void (*work)(int id);
};

class MetadataStress : public ::testing::TestWithParam<StressCase> {};

// kThreads threads run the case's worker; shutdown then finds nothing leaked, and every
// attached datum was destroyed, at a second attach or by collection.
TEST_P(MetadataStress, LeavesNothingBehind) {
  g_user_data_live = 0;
  kest_mdctx_global_init();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(GetParam().work, t);
  for (std::thread &t : threads) t.join();
  kest_test::ScopedLogCapture capture;
  kest_mdctx_global_shutdown();
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_DEBUG, "were leaked"), 0u);
  EXPECT_EQ(g_user_data_live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Workers, MetadataStress,
    ::testing::Values(StressCase{"LastReferenceDropRacingLookups", hammer_last_reference},
                      StressCase{"ConcurrentInternRefAndUnref", worker}),
    [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.name); });

}  // namespace
