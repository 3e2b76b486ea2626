/*
 * Checks the histogram's bucket layout, percentiles, moments, merging and argument checks. Most
 * tests build a histogram from a list of samples through make, whose unique_ptr owns it, and
 * compare the results with numbers worked out by hand or by formula. Percentiles are interpolated
 * from the buckets, so their expected values are often bucket edges or midpoints and not samples.
 */
#include <kest/support/histogram.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Lets unique_ptr release the histogram through the library's own destroy call, also when a failed
// ASSERT leaves a test early.
struct HistogramDeleter {
  void operator()(zup_histogram *h) const { zup_histogram_destroy(h); }
};
using Histogram = std::unique_ptr<zup_histogram, HistogramDeleter>;

Histogram make(double resolution, double max_bucket_start, const std::vector<double> &values) {
  Histogram h(zup_histogram_create(resolution, max_bucket_start));
  for (double v : values) zup_histogram_add(h.get(), v);
  return h;
}

TEST(HistogramTest, BucketLayout) {
  Histogram h = make(0.01, 60e9, {});
  size_t n = 0;
  zup_histogram_get_contents(h.get(), &n);
  EXPECT_EQ(n, 2495u);  // ln(60e9) / ln(1.01), truncated, plus one

  // Samples outside the range are counted in the edge buckets, 0.5 in the first and 1e12 in the
  // last, while minimum and maximum keep the exact values.
  zup_histogram_add(h.get(), 0.5);
  zup_histogram_add(h.get(), 1e12);
  const uint32_t *buckets = zup_histogram_get_contents(h.get(), &n);
  EXPECT_EQ(buckets[0], 1u);
  EXPECT_EQ(buckets[n - 1], 1u);
  EXPECT_EQ(zup_histogram_minimum(h.get()), 0.5);
  EXPECT_EQ(zup_histogram_maximum(h.get()), 1e12);
}

TEST(HistogramTest, NanCountsInTheFirstBucket) {
  // NaN has no place on the logarithmic scale, so no index can be computed from it; the sample
  // must still be counted.
  Histogram h = make(0.01, 1e6, {std::nan("")});
  size_t n = 0;
  EXPECT_EQ(zup_histogram_get_contents(h.get(), &n)[0], 1u);
}

TEST(HistogramTest, Percentiles) {
  // The growth factor from one bucket start to the next, 1 + resolution. Bucket 231 thus runs from
  // about 9.96 to 10.06 and holds both 9.97 and 10.05. For the single value 5, the bucket runs
  // from about 4.963 to 5.013 and its middle is 4.988, which is why that case needs the clamp.
  const double m = 1.01;
  struct Case {
    std::vector<double> values;
    double percentile;
    double want;
  } cases[] = {
      {{}, 50, 0},
      {{5}, 0, 5},
      {{5}, 50, 5},  // interpolation leaves the bucket's range; clamped to the value
      {{5}, 100, 5},
      {{3, 7, 11}, 0, 3},
      {{3, 7, 11}, 100, 11},
      // Two values in bucket 231 = [1.01^231, 1.01^232): the median is its middle.
      {{9.97, 10.05}, 50, (std::pow(m, 231) + std::pow(m, 232)) / 2},
      // The running sum meets the target exactly at bucket 0: halfway to the next
      // bucket in use (462, which holds 100).
      {{1, 100}, 50, (1 + std::pow(m, 462)) / 2},
  };
  for (const Case &c : cases) {
    Histogram h = make(0.01, 1e6, c.values);
    EXPECT_NEAR(zup_histogram_percentile(h.get(), c.percentile), c.want, 1e-9)
        << c.values.size() << " values, percentile " << c.percentile;
  }
}

TEST(HistogramTest, Moments) {
  struct Case {
    std::vector<double> values;
    double mean, variance, stddev;
  } cases[] = {
      {{1, 2, 3, 4}, 2.5, 1.25, std::sqrt(1.25)},
      {{2, 4, 4, 4, 5, 5, 7, 9}, 5, 4, 2},
      {{42}, 42, 0, 0},
      // Equal samples whose rounding would give a variance just below 0.
      {{0.7, 0.7, 0.7, 0.7, 0.7}, 0.7, 0, 0},
  };
  for (const Case &c : cases) {
    Histogram h = make(0.01, 1e6, c.values);
    EXPECT_NEAR(zup_histogram_mean(h.get()), c.mean, 1e-12);
    // This is the population variance, divided by n and not n - 1: for 1, 2, 3, 4 it is 30 / 4 -
    // 2.5 * 2.5 = 1.25.
    EXPECT_NEAR(zup_histogram_variance(h.get()), c.variance, 1e-12);
    double stddev = zup_histogram_stddev(h.get());
    // The square root of a variance even slightly below 0 would be NaN.
    EXPECT_FALSE(std::isnan(stddev));
    EXPECT_NEAR(stddev, c.stddev, 1e-9);
    EXPECT_GE(zup_histogram_variance(h.get()), 0.0);
    EXPECT_EQ(zup_histogram_count(h.get()), static_cast<double>(c.values.size()));
  }
}

TEST(HistogramTest, RoundingWouldMakeVarianceNegative) {
  // Shows that the clamp is needed: the raw formula is below 0 for these samples.
  double sum = 0, sum_sq = 0, n = 5;
  // The sums are built by repeated addition because rounding error gathers at each step; 5 * 0.7
  // in one go could round differently.
  for (int i = 0; i < 5; i++) {
    sum += 0.7;
    sum_sq += 0.7 * 0.7;
  }
  // If this did not hold, the two zero checks below could pass without any clamp.
  ASSERT_LT(sum_sq * n - sum * sum, 0.0);
  Histogram h = make(0.01, 1e6, {0.7, 0.7, 0.7, 0.7, 0.7});
  EXPECT_EQ(zup_histogram_variance(h.get()), 0.0);
  EXPECT_EQ(zup_histogram_stddev(h.get()), 0.0);
}

TEST(HistogramTest, EmptyHistogram) {
  Histogram h = make(0.01, 1e6, {});
  EXPECT_EQ(zup_histogram_variance(h.get()), 0.0);
  EXPECT_EQ(zup_histogram_stddev(h.get()), 0.0);
  EXPECT_EQ(zup_histogram_percentile(h.get(), 99), 0.0);
  // The mean of no samples is a caller error and ends the process, whereas the calls above answer
  // 0.
  EXPECT_DEATH(zup_histogram_mean(h.get()), "h->count != 0");
}

TEST(HistogramTest, Merge) {
  Histogram a = make(0.01, 1e6, {2, 30});
  Histogram b = make(0.01, 1e6, {1.5, 400, 30});
  ASSERT_EQ(zup_histogram_merge(a.get(), b.get()), 1);
  EXPECT_EQ(zup_histogram_count(a.get()), 5);
  EXPECT_EQ(zup_histogram_sum(a.get()), 2 + 30 + 1.5 + 400 + 30);
  EXPECT_EQ(zup_histogram_sum_of_squares(a.get()), 4 + 900 + 2.25 + 160000 + 900);
  EXPECT_EQ(zup_histogram_minimum(a.get()), 1.5);
  EXPECT_EQ(zup_histogram_maximum(a.get()), 400);
  // Merging must give the same buckets as adding all five samples to one histogram.
  Histogram all = make(0.01, 1e6, {2, 30, 1.5, 400, 30});
  size_t na = 0, nall = 0;
  const uint32_t *ba = zup_histogram_get_contents(a.get(), &na);
  const uint32_t *ball = zup_histogram_get_contents(all.get(), &nall);
  ASSERT_EQ(na, nall);
  EXPECT_TRUE(std::equal(ba, ba + na, ball));

  // A different layout is refused and leaves the target as it was.
  Histogram other = make(0.02, 1e6, {1000});
  EXPECT_EQ(zup_histogram_merge(a.get(), other.get()), 0);
  EXPECT_EQ(zup_histogram_count(a.get()), 5);
  EXPECT_EQ(zup_histogram_maximum(a.get()), 400);
  // The resolution matches here, but the lower top start gives 1158 buckets instead of 1389, which
  // is a different layout too.
  Histogram shorter = make(0.01, 1e5, {1000});
  EXPECT_EQ(zup_histogram_merge(a.get(), shorter.get()), 0);
  EXPECT_EQ(zup_histogram_count(a.get()), 5);
}

TEST(HistogramTest, PercentileWithMergedCountBeyondBuckets) {
  // Contents merged from elsewhere may claim more samples than the buckets hold.
  Histogram h = make(0.01, 1e6, {});
  size_t n = 0;
  zup_histogram_get_contents(h.get(), &n);
  std::vector<uint32_t> data(n, 0);
  data[10] = 1;
  // The 90th percentile of 3 claimed samples needs a running sum of 2.7, but the buckets hold only
  // 1. No bucket reaches the target, so the answer is the maximum, 1.2.
  zup_histogram_merge_contents(h.get(), data.data(), n, 1.1, 1.2, 1.1, 1.21, 3);
  EXPECT_EQ(zup_histogram_percentile(h.get(), 90), 1.2);
}

TEST(HistogramTest, CreateChecksItsArguments) {
  EXPECT_DEATH(zup_histogram_create(0, 100), "resolution > 0.0");
  EXPECT_DEATH(zup_histogram_create(0.5, 0.25), "max_bucket_start > resolution");
  // This passes the check above, as 1.005 > 0.01, but ln(1.005) / ln(1.01) is about 0.5, which
  // truncates to 0 and leaves a single bucket.
  EXPECT_DEATH(zup_histogram_create(0.01, 1.005), "h->num_buckets > 1");
}

}  // namespace
