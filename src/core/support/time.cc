/*
 * Does arithmetic on time values that pair whole seconds with a nanosecond part in [0, 1e9) and
 * carry a clock type. INT64_MAX and INT64_MIN seconds stand for the infinite future and past, and
 * sums, differences and conversions from larger units saturate to them instead of overflowing.
 * Values can be compared only on the same clock, so zup_convert_clock_type moves them between
 * clocks by their distance from now.
 */
#include <kest/support/time.h>

#include <climits>
#include <cstdlib>

#include <kest/support/log.h>

namespace {

constexpr int64_t kNsPerSec = 1000000000;

bool is_infinite(zup_timespec t) { return t.tv_sec == INT64_MAX || t.tv_sec == INT64_MIN; }

zup_timespec make(int64_t sec, int32_t nsec, zup_clock_type clock) {
  zup_timespec t;
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  t.clock_type = clock;
  return t;
}

// Floors negative counts so that tv_nsec stays in [0, 1e9).
zup_timespec from_units(long x, long units_per_sec, int32_t ns_per_unit, zup_clock_type clock) {
  if (x == LONG_MAX) return zup_inf_future(clock);
  if (x == LONG_MIN) return zup_inf_past(clock);
  if (x >= 0) {
    return make(x / units_per_sec, static_cast<int32_t>((x % units_per_sec) * ns_per_unit), clock);
  }
  // The shift by one makes the division, which truncates toward zero, round down instead. For
  // -1500 ms, -1499 / 1000 - 1 gives -2 seconds and -499000000 + 999000000 gives 500000000 ns,
  // which is -1.5 s; -1000 ms gives {-1, 0}.
  return make((x + 1) / units_per_sec - 1,
              static_cast<int32_t>(((x + 1) % units_per_sec) * ns_per_unit +
                                   (units_per_sec - 1) * ns_per_unit),
              clock);
}

}  // namespace

extern "C" {

zup_timespec zup_time_0(zup_clock_type type) { return make(0, 0, type); }
zup_timespec zup_inf_future(zup_clock_type type) { return make(INT64_MAX, 0, type); }
zup_timespec zup_inf_past(zup_clock_type type) { return make(INT64_MIN, 0, type); }

int zup_time_cmp(zup_timespec a, zup_timespec b) {
  ZUP_ASSERT(a.clock_type == b.clock_type);
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

zup_timespec zup_time_min(zup_timespec a, zup_timespec b) { return zup_time_cmp(a, b) < 0 ? a : b; }

zup_timespec zup_time_max(zup_timespec a, zup_timespec b) { return zup_time_cmp(a, b) > 0 ? a : b; }

zup_timespec zup_time_from_nanos(long x, zup_clock_type clock) {
  return from_units(x, 1000000000L, 1, clock);
}
zup_timespec zup_time_from_micros(long x, zup_clock_type clock) {
  return from_units(x, 1000000L, 1000, clock);
}
zup_timespec zup_time_from_millis(long x, zup_clock_type clock) {
  return from_units(x, 1000L, 1000000, clock);
}

zup_timespec zup_time_from_seconds(long x, zup_clock_type clock) {
  // Needed where long has 32 bits; with 64 bits the extremes already equal the infinite markers.
  if (x == LONG_MAX) return zup_inf_future(clock);
  if (x == LONG_MIN) return zup_inf_past(clock);
  return make(x, 0, clock);
}

zup_timespec zup_time_from_minutes(long x, zup_clock_type clock) {
  // 35791393 minutes are 2147483580 seconds; anything beyond becomes infinite, which also covers
  // LONG_MAX.
  if (x > 35791393L) return zup_inf_future(clock);
  if (x < -35791393L) return zup_inf_past(clock);
  return make(static_cast<int64_t>(x) * 60, 0, clock);
}

zup_timespec zup_time_from_hours(long x, zup_clock_type clock) {
  if (x > 596522L) return zup_inf_future(clock);
  if (x < -596522L) return zup_inf_past(clock);
  return make(static_cast<int64_t>(x) * 3600, 0, clock);
}

int32_t zup_time_to_millis(zup_timespec t) {
  if (t.tv_sec >= 2147483) {
    // The last values that fit: 2147483000 + 647 is INT32_MAX exactly, and one more millisecond
    // saturates.
    if (t.tv_sec == 2147483 && t.tv_nsec <= 647999999) {
      return 2147483000 + t.tv_nsec / 1000000;
    }
    return INT32_MAX;
  }
  if (t.tv_sec <= -2147483) return -INT32_MAX;
  // Rounds down for negative times too: {-1, 999000000} gives -1000 + 999 = -1.
  return static_cast<int32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

double zup_timespec_to_micros(zup_timespec t) {
  return static_cast<double>(t.tv_sec) * 1e6 + t.tv_nsec * 1e-3;
}

zup_timespec zup_time_add(zup_timespec a, zup_timespec b) {
  ZUP_ASSERT(b.clock_type == ZUP_TIMESPAN);
  // Two parts below 1e9 sum to less than 2e9, which fits int32_t.
  int32_t nsec = a.tv_nsec + b.tv_nsec;
  int64_t carry = 0;
  if (nsec > kNsPerSec - 1) {
    carry = 1;
    nsec -= kNsPerSec;
  }
  if (is_infinite(a)) return a;
  if (b.tv_sec == INT64_MAX || (b.tv_sec >= 0 && a.tv_sec >= INT64_MAX - b.tv_sec)) {
    return zup_inf_future(a.clock_type);
  }
  if (b.tv_sec == INT64_MIN || (b.tv_sec < 0 && a.tv_sec <= INT64_MIN - b.tv_sec)) {
    return zup_inf_past(a.clock_type);
  }
  int64_t sec = a.tv_sec + b.tv_sec;
  // The carry would turn the sum into INT64_MAX, the infinite marker, with a stray nanosecond
  // part.
  if (carry == 1 && sec == INT64_MAX - 1) return zup_inf_future(a.clock_type);
  return make(sec + carry, nsec, a.clock_type);
}

zup_timespec zup_time_sub(zup_timespec a, zup_timespec b) {
  zup_clock_type clock = a.clock_type;
  // For a finite a, a point minus a point is a span, while a point minus a span stays on its
  // clock.
  if (b.clock_type != ZUP_TIMESPAN) {
    ZUP_ASSERT(a.clock_type == b.clock_type);
    clock = ZUP_TIMESPAN;
  }
  int32_t nsec = a.tv_nsec - b.tv_nsec;
  int64_t borrow = 0;
  // {5, 100} - {3, 200} gives -100 ns, so one second is borrowed and the result is {1, 999999900}.
  if (nsec < 0) {
    borrow = 1;
    nsec += kNsPerSec;
  }
  if (is_infinite(a)) return a;
  if (b.tv_sec == INT64_MIN || (b.tv_sec <= 0 && a.tv_sec >= INT64_MAX + b.tv_sec)) {
    return zup_inf_future(clock);
  }
  if (b.tv_sec == INT64_MAX || (b.tv_sec > 0 && a.tv_sec <= INT64_MIN + b.tv_sec)) {
    return zup_inf_past(clock);
  }
  int64_t sec = a.tv_sec - b.tv_sec;
  if (borrow == 1 && sec == INT64_MIN + 1) return zup_inf_past(clock);
  return make(sec - borrow, nsec, clock);
}

int zup_time_similar(zup_timespec a, zup_timespec b, zup_timespec threshold) {
  ZUP_ASSERT(a.clock_type == b.clock_type);
  ZUP_ASSERT(threshold.clock_type == ZUP_TIMESPAN);
  int cmp = zup_time_cmp(a, b);
  if (cmp == 0) return 1;
  // A difference involving an infinity is not a span; it is never within a threshold.
  if (is_infinite(a) || is_infinite(b)) return 0;
  // The earlier value is subtracted from the later one, so the span is not negative and one
  // threshold serves both orders.
  zup_timespec diff = cmp > 0 ? zup_time_sub(a, b) : zup_time_sub(b, a);
  return zup_time_cmp(diff, threshold) <= 0;
}

zup_timespec zup_convert_clock_type(zup_timespec t, zup_clock_type target) {
  if (t.clock_type == target) return t;
  // Infinity is known by its seconds alone: a deadline of {INT64_MAX, 1} is still infinite.
  if (t.tv_sec == INT64_MAX) return zup_inf_future(target);
  if (t.tv_sec == INT64_MIN) return zup_inf_past(target);
  if (target == ZUP_TIMESPAN) return zup_time_sub(t, zup_now(t.clock_type));
  if (t.clock_type == ZUP_TIMESPAN) return zup_time_add(zup_now(target), t);
  // Neither side is a span, so the distance from now is carried over: 10 s ahead on one clock
  // becomes about 10 s ahead on the other.
  zup_timespec delta = zup_time_sub(t, zup_now(t.clock_type));
  return zup_time_add(zup_now(target), delta);
}

}  // extern "C"
