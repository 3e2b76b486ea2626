/*
 * Checks arithmetic, comparison and conversion of zup_timespec values, largely from tables of
 * inputs and exact results, and then the clocks themselves. A value is seconds, nanoseconds and a
 * clock tag. The nanoseconds are never negative, so a negative time counts up from the second
 * below: -1 ns is second -1 plus 999999999 ns. INT64_MAX and INT64_MIN seconds stand for the
 * infinite future and past, and results that leave the range settle there instead of wrapping. The
 * tag tells points on a clock from spans, and operands whose tags do not fit together abort.
 */
#include <kest/support/time.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr zup_clock_type M = ZUP_CLOCK_MONOTONIC;
constexpr zup_clock_type R = ZUP_CLOCK_REALTIME;
constexpr zup_clock_type S = ZUP_TIMESPAN;

// Fills the fields as given, without normalising, so a table can hold values such as INT64_MIN
// seconds with 7 ns.
zup_timespec ts(int64_t sec, int32_t nsec, zup_clock_type clock) { return {sec, nsec, clock}; }

// Compares field by field: zup_time_cmp would abort on different clocks instead of reporting them.
void expect_eq(zup_timespec want, zup_timespec got, const char *what) {
  EXPECT_EQ(want.tv_sec, got.tv_sec) << what;
  EXPECT_EQ(want.tv_nsec, got.tv_nsec) << what;
  EXPECT_EQ(want.clock_type, got.clock_type) << what;
}

// The monotonic clock reads zero until it is initialised. Other tests here initialise it,
// so the readings are taken in a fresh process: death tests re-execute the binary and
// run only this statement, whatever the order, filter or repeat count.
TEST(TimeTest, MonotonicBeforeInit) {
  // The readings go to stderr because the pattern is matched against it, and are flushed by hand
  // because _exit does not flush stdio.
  EXPECT_EXIT(
      {
        const zup_timespec m = zup_now(M);
        const zup_timespec p = zup_now(ZUP_CLOCK_PRECISE);
        fprintf(stderr, "monotonic %lld.%09d/%d precise %lld.%09d/%d\n",
                static_cast<long long>(m.tv_sec), m.tv_nsec, static_cast<int>(m.clock_type),
                static_cast<long long>(p.tv_sec), p.tv_nsec, static_cast<int>(p.clock_type));
        fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "monotonic 0\\.000000000/" + std::to_string(M) + " precise 0\\.000000000/" +
          std::to_string(ZUP_CLOCK_PRECISE));
}

TEST(TimeTest, FromNumbers) {
  // Negative counts round down: -1001 ms is -2 s plus 999000000 ns. LONG_MAX is infinite even in
  // nanoseconds, where the exact result would fit. Minutes turn infinite at INT_MAX / 60 =
  // 35791394, although its 2147483640 s would still fit an int; 35791393 is the last finite count.
  // Hours do the same at INT_MAX / 3600 = 596523.
  struct Case {
    const char *what;
    zup_timespec (*fn)(long, zup_clock_type);
    long n;
    zup_timespec want;
  } cases[] = {
      {"nanos 1500000001", zup_time_from_nanos, 1500000001L, ts(1, 500000001, M)},
      {"nanos -1", zup_time_from_nanos, -1, ts(-1, 999999999, M)},
      {"nanos -1000000000", zup_time_from_nanos, -1000000000L, ts(-1, 0, M)},
      {"micros 2500001", zup_time_from_micros, 2500001L, ts(2, 500001000, M)},
      {"micros -1", zup_time_from_micros, -1, ts(-1, 999999000, M)},
      {"millis 1500", zup_time_from_millis, 1500, ts(1, 500000000, M)},
      {"millis -1", zup_time_from_millis, -1, ts(-1, 999000000, M)},
      {"millis -1001", zup_time_from_millis, -1001, ts(-2, 999000000, M)},
      {"millis LONG_MAX", zup_time_from_millis, LONG_MAX, ts(INT64_MAX, 0, M)},
      {"millis LONG_MIN", zup_time_from_millis, LONG_MIN, ts(INT64_MIN, 0, M)},
      {"nanos LONG_MAX", zup_time_from_nanos, LONG_MAX, ts(INT64_MAX, 0, M)},
      {"seconds 7", zup_time_from_seconds, 7, ts(7, 0, M)},
      {"seconds LONG_MIN", zup_time_from_seconds, LONG_MIN, ts(INT64_MIN, 0, M)},
      {"minutes 35791393", zup_time_from_minutes, 35791393L, ts(35791393LL * 60, 0, M)},
      {"minutes 35791394", zup_time_from_minutes, 35791394L, ts(INT64_MAX, 0, M)},
      {"minutes -35791394", zup_time_from_minutes, -35791394L, ts(INT64_MIN, 0, M)},
      {"hours 596522", zup_time_from_hours, 596522L, ts(596522LL * 3600, 0, M)},
      {"hours 596523", zup_time_from_hours, 596523L, ts(INT64_MAX, 0, M)},
      {"hours -596523", zup_time_from_hours, -596523L, ts(INT64_MIN, 0, M)},
  };
  for (const Case &c : cases) expect_eq(c.want, c.fn(c.n, M), c.what);
}

TEST(TimeTest, ToNumbers) {
  // Fractions of a millisecond are dropped: 2147482.999999999 s gives 2147482999. Above
  // 2147483.647999999 s the result stays at 2147483647. The lower limit is -2147483647, not
  // INT32_MIN, and it already applies at -2147483 s, although -2147483000 would fit.
  struct Case {
    zup_timespec t;
    int32_t millis;
  } cases[] = {
      {ts(1, 500000000, M), 1500},
      {ts(-1, 999000000, M), -1},
      {ts(2147482, 999999999, M), 2147482999},
      {ts(2147483, 647999999, M), 2147483647},
      {ts(2147483, 648000000, M), 2147483647},
      {ts(2147483, 0, M), 2147483000},
      {ts(INT64_MAX, 0, M), 2147483647},
      {ts(-2147483, 0, M), -2147483647},
      {ts(-2147482, 0, M), -2147482000},
      {ts(INT64_MIN, 0, M), -2147483647},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.millis, zup_time_to_millis(c.t)) << c.t.tv_sec << "." << c.t.tv_nsec;
  }
  // 1 s is 1000000 us and 500000500 ns are 500000.5 us; the double keeps the half.
  EXPECT_DOUBLE_EQ(1500000.5, zup_timespec_to_micros(ts(1, 500000500, S)));
}

TEST(TimeTest, Arithmetic) {
  // A sum keeps the clock of a. 1.6 s + 2.5 s carries one second and gives 4.1 s; a carry that
  // lands on INT64_MAX is infinite, so the remaining 100000000 ns are dropped. Point minus point
  // gives a span, point minus span a point. An infinite a comes back unchanged, clock included,
  // whereas a finite difference of two points that overflows becomes an infinite span.
  struct Case {
    const char *what;
    bool add;
    zup_timespec a, b, want;
  } cases[] = {
      {"add carry", true, ts(1, 600000000, M), ts(2, 500000000, S), ts(4, 100000000, M)},
      {"add negative span", true, ts(5, 0, M), ts(-2, 500000000, S), ts(3, 500000000, M)},
      {"add onto INT64_MAX - 1 with carry", true, ts(INT64_MAX - 2, 600000000, M),
       ts(1, 500000000, S), ts(INT64_MAX, 0, M)},
      {"add overflow", true, ts(INT64_MAX - 1, 0, M), ts(5, 0, S), ts(INT64_MAX, 0, M)},
      {"add infinite span", true, ts(3, 0, M), ts(INT64_MAX, 0, S), ts(INT64_MAX, 0, M)},
      {"add underflow", true, ts(INT64_MIN + 3, 0, M), ts(-5, 0, S), ts(INT64_MIN, 0, M)},
      {"add to infinite past keeps it", true, ts(INT64_MIN, 7, R), ts(100, 0, S),
       ts(INT64_MIN, 7, R)},
      {"sub two points gives a span", false, ts(5, 100, M), ts(3, 200, M), ts(1, 999999900, S)},
      {"sub a span gives a point", false, ts(5, 0, M), ts(1, 500000000, S), ts(3, 500000000, M)},
      {"sub from infinite keeps it", false, ts(INT64_MAX, 0, M), ts(1, 0, M), ts(INT64_MAX, 0, M)},
      {"sub overflow to past", false, ts(INT64_MIN + 5, 0, M), ts(10, 0, M), ts(INT64_MIN, 0, S)},
      {"sub infinite past point", false, ts(5, 0, M), ts(INT64_MIN, 0, M), ts(INT64_MAX, 0, S)},
      {"sub borrow at the edge", false, ts(INT64_MIN + 2, 0, M), ts(1, 1, S), ts(INT64_MIN, 0, M)},
  };
  for (const Case &c : cases) {
    expect_eq(c.want, c.add ? zup_time_add(c.a, c.b) : zup_time_sub(c.a, c.b), c.what);
  }
}

TEST(TimeTest, CompareMinMaxSimilar) {
  EXPECT_EQ(-1, zup_time_cmp(ts(1, 5, M), ts(1, 6, M)));
  EXPECT_EQ(1, zup_time_cmp(ts(2, 0, M), ts(1, 999999999, M)));
  EXPECT_EQ(0, zup_time_cmp(ts(2, 3, M), ts(2, 3, M)));
  expect_eq(ts(1, 0, M), zup_time_min(ts(1, 0, M), ts(2, 0, M)), "min");
  expect_eq(ts(2, 0, M), zup_time_max(ts(1, 0, M), ts(2, 0, M)), "max");

  // The threshold is inclusive and the order of a and b does not matter: 5 s and 4 s are similar
  // within 1 s, but not within 0.999999999 s. Two infinite futures are similar even at 0, while an
  // infinite and a finite time are not, even with an infinite threshold.
  struct Case {
    zup_timespec a, b, threshold;
    int similar;
  } cases[] = {
      {ts(5, 0, M), ts(4, 0, M), ts(1, 0, S), 1},
      {ts(5, 0, M), ts(4, 0, M), ts(0, 999999999, S), 0},
      {ts(4, 0, M), ts(5, 0, M), ts(1, 0, S), 1},
      {ts(4, 0, M), ts(4, 0, M), ts(0, 0, S), 1},
      {ts(INT64_MAX, 0, M), ts(INT64_MAX, 0, M), ts(0, 0, S), 1},
      {ts(INT64_MAX, 0, M), ts(4, 0, M), ts(INT64_MAX, 0, S), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.similar, zup_time_similar(c.a, c.b, c.threshold))
        << c.a.tv_sec << " " << c.b.tv_sec;
  }
}

TEST(TimeTest, MixedClocksAbort) {
  // The patterns quote the asserted expression, so renaming a parameter in the checked functions
  // breaks them.
  const std::string same_clock = "assertion failed: a\\.clock_type == b\\.clock_type";
  const std::string span = "assertion failed: b\\.clock_type == ZUP_TIMESPAN";
  EXPECT_DEATH(zup_time_cmp(ts(1, 0, M), ts(1, 0, R)), same_clock);
  EXPECT_DEATH(zup_time_min(ts(1, 0, M), ts(1, 0, R)), same_clock);
  EXPECT_DEATH(zup_time_max(ts(1, 0, M), ts(1, 0, R)), same_clock);
  EXPECT_DEATH(zup_time_sub(ts(1, 0, M), ts(1, 0, R)), same_clock);
  EXPECT_DEATH(zup_time_similar(ts(1, 0, M), ts(1, 0, R), ts(1, 0, S)), same_clock);
  EXPECT_DEATH(zup_time_similar(ts(1, 0, M), ts(1, 0, M), ts(1, 0, M)),
               "assertion failed: threshold\\.clock_type == ZUP_TIMESPAN");
  // The sum of two points has no meaning, so b must be a span even when both clocks agree.
  EXPECT_DEATH(zup_time_add(ts(1, 0, M), ts(1, 0, M)), span);
  EXPECT_DEATH(zup_now(ZUP_TIMESPAN), "");
}

TEST(TimeTest, Clocks) {
  // The monotonic clock counts from initialisation; realtime has millisecond resolution.
  zup_time_init();
  zup_timespec m = zup_now(M);
  EXPECT_LT(m.tv_sec, 2);
  zup_timespec r = zup_now(R);
  EXPECT_EQ(0, r.tv_nsec % 1000000);
  EXPECT_GT(r.tv_sec, 1700000000);
  EXPECT_EQ(ZUP_CLOCK_PRECISE, zup_now(ZUP_CLOCK_PRECISE).clock_type);

  zup_timespec until = zup_time_add(zup_now(M), zup_time_from_millis(20, S));
  zup_sleep_until(until);
  // Only the lower bound is checked: the sleep may overrun on a busy system but must not end
  // early.
  EXPECT_GE(zup_time_cmp(zup_now(M), until), 0);
}

TEST(TimeTest, ConvertClockType) {
  zup_time_init();
  // Infinity is recognised by the seconds alone, whatever the nanoseconds.
  expect_eq(ts(INT64_MAX, 0, M), zup_convert_clock_type(ts(INT64_MAX, 0, R), M), "future");
  // The extra nanosecond is dropped, leaving the plain infinite value on the target clock.
  expect_eq(ts(INT64_MAX, 0, M), zup_convert_clock_type(ts(INT64_MAX, 1, R), M), "future+1ns");
  expect_eq(ts(INT64_MIN, 0, S), zup_convert_clock_type(ts(INT64_MIN, 5, M), S), "past+5ns");
  expect_eq(ts(3, 4, M), zup_convert_clock_type(ts(3, 4, M), M), "same clock");

  // A point 10 s ahead on the realtime clock is about 10 s ahead on the monotonic one.
  zup_timespec ahead = zup_time_add(zup_now(R), zup_time_from_seconds(10, S));
  // The clocks are read at different moments here and for expected, so the comparison below allows
  // 100 ms.
  zup_timespec converted = zup_convert_clock_type(ahead, M);
  zup_timespec expected = zup_time_add(zup_now(M), zup_time_from_seconds(10, S));
  EXPECT_TRUE(zup_time_similar(converted, expected, zup_time_from_millis(100, S)));
  // Converted to a span, a point becomes the time left until it, here about 10 s.
  zup_timespec left = zup_convert_clock_type(ahead, S);
  EXPECT_TRUE(zup_time_similar(left, zup_time_from_seconds(10, S), zup_time_from_millis(100, S)));
  zup_timespec from_span = zup_convert_clock_type(zup_time_from_seconds(1, S), M);
  EXPECT_EQ(M, from_span.clock_type);

  // A point so far in the past that the difference overflows becomes the target's past.
  expect_eq(ts(INT64_MIN, 0, R), zup_convert_clock_type(ts(INT64_MIN + 1, 0, M), R), "overflow");
}

}  // namespace
