#ifndef KEST_SUPPORT_HISTOGRAM_H
#define KEST_SUPPORT_HISTOGRAM_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

/* A histogram of positive values in logarithmic buckets: bucket i holds values from
   multiplier^i up to multiplier^(i+1), multiplier = 1 + resolution. One thread at a
   time. */
typedef struct zup_histogram {
  double sum;
  double sum_of_squares;
  double count;
  double multiplier;
  double one_on_log_multiplier;
  double min_seen;
  double max_seen;
  double max_possible;
  size_t num_buckets;
  uint32_t *buckets;
} zup_histogram;

KEST_API zup_histogram *zup_histogram_create(double resolution, double max_bucket_start);
KEST_API void zup_histogram_destroy(zup_histogram *h);
KEST_API void zup_histogram_add(zup_histogram *h, double x);
/* 0 (and dst unchanged) when the two layouts differ, else 1. */
KEST_API int zup_histogram_merge(zup_histogram *dst, const zup_histogram *src);
KEST_API void zup_histogram_merge_contents(zup_histogram *dst, const uint32_t *data,
                                           size_t data_count, double min_seen, double max_seen,
                                           double sum, double sum_of_squares, double count);
/* percentile in 0..100; 0 for an empty histogram. */
KEST_API double zup_histogram_percentile(zup_histogram *h, double percentile);
/* The histogram must not be empty. */
KEST_API double zup_histogram_mean(zup_histogram *h);
KEST_API double zup_histogram_stddev(zup_histogram *h);
KEST_API double zup_histogram_variance(zup_histogram *h);
KEST_API double zup_histogram_maximum(zup_histogram *h);
KEST_API double zup_histogram_minimum(zup_histogram *h);
KEST_API double zup_histogram_count(zup_histogram *h);
KEST_API double zup_histogram_sum(zup_histogram *h);
KEST_API double zup_histogram_sum_of_squares(zup_histogram *h);
KEST_API const uint32_t *zup_histogram_get_contents(zup_histogram *h, size_t *count);

KEST_EXTERN_C_END

#endif
