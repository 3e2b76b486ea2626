/*
 * Counts samples in buckets whose bounds grow geometrically, and derives percentiles from the
 * counts and mean and variance from running sums. Bucket b starts at multiplier to the power b, so
 * bucket width stays proportional to the values it holds. Adding and merging update the same
 * fields, and percentiles are estimates interpolated inside a bucket. Nothing here locks, so
 * threads sharing a histogram must take turns.
 */
#include <kest/support/histogram.h>

#include <cmath>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

size_t bucket_for_unchecked(const zup_histogram *h, double x) {
  // Dividing by log(multiplier) gives the logarithm in that base, and the cast drops the fraction.
  // With multiplier 2, x = 10 gives 3.32 and so bucket 3, which spans 8 to 16. x must be at least
  // 1, or the negative result could not be converted.
  return static_cast<size_t>(std::log(x) * h->one_on_log_multiplier);
}

// Values below 1 (and NaN, which would make the conversion undefined) count in
// bucket 0; values above the last bucket's start count in the last bucket.
size_t bucket_for(const zup_histogram *h, double x) {
  if (!(x >= 1.0)) x = 1.0;
  if (x > h->max_possible) x = h->max_possible;
  return bucket_for_unchecked(h, x);
}

double bucket_start(const zup_histogram *h, double bucket) {
  return std::pow(h->multiplier, bucket);
}

}  // namespace

extern "C" {

zup_histogram *zup_histogram_create(double resolution, double max_bucket_start) {
  ZUP_ASSERT(resolution > 0.0);
  ZUP_ASSERT(max_bucket_start > resolution);
  zup_histogram *h = static_cast<zup_histogram *>(zup_malloc(sizeof(zup_histogram)));
  h->sum = 0.0;
  h->sum_of_squares = 0.0;
  h->count = 0.0;
  h->multiplier = 1.0 + resolution;
  h->one_on_log_multiplier = 1.0 / std::log(h->multiplier);
  h->max_possible = max_bucket_start;
  // The minimum starts high and the maximum at 0, so a first sample between the two replaces both.
  h->min_seen = max_bucket_start;
  h->max_seen = 0.0;
  // The bucket of max_bucket_start is the last index, hence the + 1. Resolution 1 and a maximum of
  // 1000 give index 9 and 10 buckets.
  h->num_buckets = bucket_for_unchecked(h, max_bucket_start) + 1;
  ZUP_ASSERT(h->num_buckets > 1);
  ZUP_ASSERT(h->num_buckets < 100000000);
  h->buckets = static_cast<uint32_t *>(zup_malloc(sizeof(uint32_t) * h->num_buckets));
  memset(h->buckets, 0, sizeof(uint32_t) * h->num_buckets);
  return h;
}

void zup_histogram_destroy(zup_histogram *h) {
  zup_free(h->buckets);
  zup_free(h);
}

void zup_histogram_add(zup_histogram *h, double x) {
  // Sums and extremes take x as given; only the choice of bucket clamps it.
  h->sum += x;
  h->sum_of_squares += x * x;
  h->count += 1;
  if (x < h->min_seen) h->min_seen = x;
  if (x > h->max_seen) h->max_seen = x;
  size_t bucket = bucket_for(h, x);
  ZUP_ASSERT(bucket < h->num_buckets);
  h->buckets[bucket]++;
}

int zup_histogram_merge(zup_histogram *dst, const zup_histogram *src) {
  // An index means the same range only when both layouts agree; on a mismatch dst is left
  // untouched.
  if (dst->num_buckets != src->num_buckets || dst->multiplier != src->multiplier) return 0;
  zup_histogram_merge_contents(dst, src->buckets, src->num_buckets, src->min_seen, src->max_seen,
                               src->sum, src->sum_of_squares, src->count);
  return 1;
}

void zup_histogram_merge_contents(zup_histogram *dst, const uint32_t *data, size_t data_count,
                                  double min_seen, double max_seen, double sum,
                                  double sum_of_squares, double count) {
  // Only the bucket count can be checked here; the caller must ensure that data was collected with
  // the same multiplier.
  ZUP_ASSERT(dst->num_buckets == data_count);
  dst->sum += sum;
  dst->sum_of_squares += sum_of_squares;
  dst->count += count;
  if (min_seen < dst->min_seen) dst->min_seen = min_seen;
  if (max_seen > dst->max_seen) dst->max_seen = max_seen;
  for (size_t i = 0; i < data_count; i++) dst->buckets[i] += data[i];
}

double zup_histogram_percentile(zup_histogram *h, double percentile) {
  if (h->count == 0) return 0.0;
  // The rank to reach: with 200 samples, percentile 95 gives 190.
  double target = h->count * percentile / 100.0;
  if (target <= 0) return h->min_seen;
  if (target >= h->count) return h->max_seen;
  double sum = 0;
  size_t b = 0;
  for (; b < h->num_buckets; b++) {
    sum += h->buckets[b];
    if (sum >= target) break;
  }
  // Merged contents may claim a count that the buckets do not hold.
  if (b == h->num_buckets) return h->max_seen;
  // The rank falls exactly between two occupied buckets, so take the middle of their starts. With
  // multiplier 2 and samples 1 and 5, percentile 50 has target 1, b = 0 and n = 2, giving (1 + 4)
  // / 2 = 2.5.
  if (sum == target) {
    size_t n = b + 1;
    while (n < h->num_buckets && h->buckets[n] == 0) n++;
    return (bucket_start(h, static_cast<double>(b)) + bucket_start(h, static_cast<double>(n))) /
           2.0;
  }
  double lower = bucket_start(h, static_cast<double>(b));
  double upper = bucket_start(h, static_cast<double>(b + 1));
  // Treats samples as evenly spread in the bucket: for 8 to 16 holding 4 samples, with sum one
  // past target, this is 16 - 8 * 1 / 4 = 14. The bucket cannot be empty, since it carried sum
  // past target.
  double result = upper - (upper - lower) * (sum - target) / h->buckets[b];
  // A bucket can reach beyond the samples in it, so the estimate is kept within the range seen.
  if (result < h->min_seen) return h->min_seen;
  return result < h->max_seen ? result : h->max_seen;
}

double zup_histogram_mean(zup_histogram *h) {
  // An empty histogram has no mean and is refused, whereas percentile and variance return 0 for
  // it.
  ZUP_ASSERT(h->count != 0);
  return h->sum / h->count;
}

double zup_histogram_variance(zup_histogram *h) {
  if (h->count == 0) return 0.0;
  // Population variance from the sums alone: samples 1 and 3 give (10 * 2 - 4 * 4) / 4 = 1.
  double variance = (h->sum_of_squares * h->count - h->sum * h->sum) / (h->count * h->count);
  // Rounding can take the difference just below 0 for equal samples.
  return variance < 0.0 ? 0.0 : variance;
}

double zup_histogram_stddev(zup_histogram *h) { return std::sqrt(zup_histogram_variance(h)); }

double zup_histogram_maximum(zup_histogram *h) { return h->max_seen; }
double zup_histogram_minimum(zup_histogram *h) { return h->min_seen; }
double zup_histogram_count(zup_histogram *h) { return h->count; }
double zup_histogram_sum(zup_histogram *h) { return h->sum; }
double zup_histogram_sum_of_squares(zup_histogram *h) { return h->sum_of_squares; }

// Hands out the live array, not a copy: later adds show through it, and it dies with the
// histogram.
const uint32_t *zup_histogram_get_contents(zup_histogram *h, size_t *count) {
  *count = h->num_buckets;
  return h->buckets;
}

}  // extern "C"
