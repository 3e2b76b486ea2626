#ifndef KEST_CORE_IOMGR_TIME_AVERAGED_STATS_H
#define KEST_CORE_IOMGR_TIME_AVERAGED_STATS_H

/* A running average of samples taken in batches: each update folds the batch into the
   average, weighted against a regression towards initial_average and the persisting
   weight of earlier batches. */
typedef struct kest_time_averaged_stats {
  double initial_average;
  double regression_weight;
  double persistence;
  double batch_sum;
  double batch_samples;
  double total_weight;
  double weighted_average;
} kest_time_averaged_stats;

void kest_time_averaged_stats_init(kest_time_averaged_stats *stats, double initial_average,
                                   double regression_weight, double persistence);
void kest_time_averaged_stats_add_sample(kest_time_averaged_stats *stats, double value);
/* Folds the batch in, starts a new one and returns the new average. */
double kest_time_averaged_stats_update_average(kest_time_averaged_stats *stats);

#endif
