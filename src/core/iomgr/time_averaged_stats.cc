/*
 * Keeps a weighted mean that changes only on an update: samples just accumulate in the batch until
 * then. Nothing here locks, so the caller must serialise calls on one object.
 */
#include "src/core/iomgr/time_averaged_stats.h"

void kest_time_averaged_stats_init(kest_time_averaged_stats *stats, double initial_average,
                                   double regression_weight, double persistence) {
  stats->initial_average = initial_average;
  stats->regression_weight = regression_weight;
  stats->persistence = persistence;
  stats->batch_sum = 0;
  stats->batch_samples = 0;
  stats->total_weight = 0;
  stats->weighted_average = initial_average;
}

void kest_time_averaged_stats_add_sample(kest_time_averaged_stats *stats, double value) {
  stats->batch_sum += value;
  stats->batch_samples += 1;
}

double kest_time_averaged_stats_update_average(kest_time_averaged_stats *stats) {
  double sum = stats->batch_sum;
  double weight = stats->batch_samples;
  if (stats->regression_weight > 0) {
    sum += stats->regression_weight * stats->initial_average;
    weight += stats->regression_weight;
  }
  if (stats->persistence > 0) {
    const double w = stats->persistence * stats->total_weight;
    sum += w * stats->weighted_average;
    weight += w;
  }
  // With initial average 10, regression weight 1, persistence 0.5 and first samples 2 and 3, this
  // gives 15 / 3 = 5; an empty batch next gives (10 + 1.5 * 5) / 2.5 = 7, drifting back towards
  // 10.
  stats->weighted_average = weight > 0 ? sum / weight : stats->initial_average;
  stats->total_weight = weight;
  stats->batch_sum = 0;
  stats->batch_samples = 0;
  return stats->weighted_average;
}
