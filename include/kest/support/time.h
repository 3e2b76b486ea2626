/*
 * Represents points in time and durations as seconds plus nanoseconds, tagged with the clock they
 * belong to, and declares the arithmetic, comparison, conversion and sleeping that work on them.
 * Monotonic readings count from zup_time_init, so that call has to precede them. The extreme
 * values of the seconds field are reserved for infinity and are not ordinary times.
 */
#ifndef KEST_SUPPORT_TIME_H
#define KEST_SUPPORT_TIME_H

#include <stdint.h>

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

typedef enum zup_clock_type {
  ZUP_CLOCK_MONOTONIC = 0, /* since zup_time_init */
  ZUP_CLOCK_REALTIME = 1,  /* since the Unix epoch, millisecond resolution */
  ZUP_CLOCK_PRECISE = 2,
  ZUP_TIMESPAN = 3 /* a duration, not a point */
} zup_clock_type;

/* Any tv_sec of INT64_MAX or INT64_MIN is the infinite future or past. */
typedef struct zup_timespec {
  int64_t tv_sec;
  int32_t tv_nsec;
  /* Part of the value's meaning: equal seconds on the monotonic and realtime clocks are different
     moments, because the two count from different origins. */
  zup_clock_type clock_type;
} zup_timespec;

KEST_API zup_timespec zup_time_0(zup_clock_type type);
KEST_API zup_timespec zup_inf_future(zup_clock_type type);
KEST_API zup_timespec zup_inf_past(zup_clock_type type);

KEST_API void zup_time_init(void);
KEST_API zup_timespec zup_now(zup_clock_type clock);
KEST_API zup_timespec zup_convert_clock_type(zup_timespec t, zup_clock_type target_clock);

KEST_API int zup_time_cmp(zup_timespec a, zup_timespec b);
KEST_API zup_timespec zup_time_max(zup_timespec a, zup_timespec b);
KEST_API zup_timespec zup_time_min(zup_timespec a, zup_timespec b);
KEST_API zup_timespec zup_time_add(zup_timespec a, zup_timespec b);
KEST_API zup_timespec zup_time_sub(zup_timespec a, zup_timespec b);

KEST_API zup_timespec zup_time_from_micros(long x, zup_clock_type clock);
/* Where long is 32 bits, x reaches only about 2.1 seconds in nanoseconds. */
KEST_API zup_timespec zup_time_from_nanos(long x, zup_clock_type clock);
KEST_API zup_timespec zup_time_from_millis(long x, zup_clock_type clock);
KEST_API zup_timespec zup_time_from_seconds(long x, zup_clock_type clock);
KEST_API zup_timespec zup_time_from_minutes(long x, zup_clock_type clock);
KEST_API zup_timespec zup_time_from_hours(long x, zup_clock_type clock);

/* An int32_t holds at most 2147483647 ms, about 24.8 days, so longer spans have no exact result. */
KEST_API int32_t zup_time_to_millis(zup_timespec timespec);
KEST_API double zup_timespec_to_micros(zup_timespec t);

/* 1 when a and b differ by at most threshold (a ZUP_TIMESPAN). */
KEST_API int zup_time_similar(zup_timespec a, zup_timespec b, zup_timespec threshold);

KEST_API void zup_sleep_until(zup_timespec until);

KEST_EXTERN_C_END

#endif
