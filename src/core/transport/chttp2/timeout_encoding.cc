/*
 * Converts timeouts to and from text made of a number and a unit letter, such as 250m for 250
 * milliseconds. Encoding works in nanoseconds below one second, in microseconds below 1000 seconds
 * if there is a fraction, and otherwise in whole seconds. Fractions are rounded up, so the reader
 * does not get less time than was asked for. Decoding accepts the same units and permits spaces
 * around the number and the unit.
 */
#include "src/core/transport/chttp2/timeout_encoding.h"

#include <cstdint>

namespace {

// Larger values are read as "no deadline": peers must not be able to make
// the number overflow, and more than 31 years is no deadline in practice.
constexpr int64_t kMaxTimeoutValue = 1000000000;

int64_t RoundUp(int64_t x, int64_t divisor) { return (x / divisor + (x % divisor != 0)) * divisor; }

// Keeps the text short: at most three leading non-zero digits, never less
// time than asked for.
int64_t RoundUpToThreeSignificantFigures(int64_t x) {
  // 1234 becomes 1240, and 99901 becomes 100000, so rounding can add a digit.
  if (x < 1000) return x;
  if (x < 10000) return RoundUp(x, 10);
  if (x < 100000) return RoundUp(x, 100);
  if (x < 1000000) return RoundUp(x, 1000);
  if (x < 10000000) return RoundUp(x, 10000);
  if (x < 100000000) return RoundUp(x, 100000);
  if (x < 1000000000) return RoundUp(x, 1000000);
  return RoundUp(x, 10000000);
}

// value is never negative here: at most 19 digits, the unit and the NUL.
void Write(char *buffer, int64_t value, char unit) {
  char digits[20];
  int n = 0;
  uint64_t v = static_cast<uint64_t>(value);
  // Digits come out lowest first and are reversed below. The loop runs at least once, so zero is
  // written as 0.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *buffer++ = digits[--n];
  *buffer++ = unit;
  *buffer = '\0';
}

// The unit is chosen after rounding: 99901 becomes 100000 and is written as 100u. In each branch
// the rounded value divides exactly, so nothing is cut off.
void EncodeNanos(int64_t nanos, char *buffer) {
  const int64_t x = RoundUpToThreeSignificantFigures(nanos);
  if (x < 100000) {
    if (x % 1000 == 0) {
      Write(buffer, x / 1000, 'u');
    } else {
      Write(buffer, x, 'n');
    }
  } else if (x < 100000000) {
    if (x % 1000000 == 0) {
      Write(buffer, x / 1000000, 'm');
    } else {
      Write(buffer, x / 1000, 'u');
    }
  } else if (x < 1000000000) {
    Write(buffer, x / 1000000, 'm');
  } else {
    // Reached only when rounding gives a full second, as for 999999999.
    Write(buffer, 1, 'S');
  }
}

// One second and one nanosecond arrives as 1000001, is rounded to 1010000 and is written as 1010m.
void EncodeMicros(int64_t micros, char *buffer) {
  const int64_t x = RoundUpToThreeSignificantFigures(micros);
  if (x < 100000) {
    if (x % 1000 == 0) {
      Write(buffer, x / 1000, 'm');
    } else {
      Write(buffer, x, 'u');
    }
  } else if (x < 100000000) {
    if (x % 1000000 == 0) {
      Write(buffer, x / 1000000, 'S');
    } else {
      Write(buffer, x / 1000, 'm');
    }
  } else {
    Write(buffer, x / 1000000, 'S');
  }
}

// A larger unit is used only when it is exact: 7200 gives 2H, but 90 stays 90S.
void EncodeSeconds(int64_t seconds, char *buffer) {
  if (seconds % 3600 == 0) {
    Write(buffer, seconds / 3600, 'H');
  } else if (seconds % 60 == 0) {
    Write(buffer, seconds / 60, 'M');
  } else {
    Write(buffer, seconds, 'S');
  }
}

const char *SkipSpaces(const char *p) {
  while (*p == ' ') p++;
  return p;
}

}  // namespace

void kest_chttp2_encode_timeout(zup_timespec timeout, char *buffer) {
  if (timeout.tv_sec < 0) {
    // The time has already passed. The format has no sign, so the smallest positive timeout stands
    // for it.
    Write(buffer, 1, 'n');
  } else if (timeout.tv_sec == 0) {
    EncodeNanos(timeout.tv_nsec, buffer);
  } else if (timeout.tv_sec < 1000 && timeout.tv_nsec != 0) {
    EncodeMicros(timeout.tv_sec * 1000000 + timeout.tv_nsec / 1000 + (timeout.tv_nsec % 1000 != 0),
                 buffer);
  } else {
    // Saturate rather than overflow for the infinite future.
    const int64_t round_up = timeout.tv_nsec != 0 && timeout.tv_sec != INT64_MAX;
    EncodeSeconds(timeout.tv_sec + round_up, buffer);
  }
}

// Returns 1 on success and 0 for malformed text. On 0, *timeout may already have been set, as when
// extra characters follow the unit.
int kest_chttp2_decode_timeout(const char *buffer, zup_timespec *timeout) {
  const char *p = SkipSpaces(buffer);
  if (*p < '0' || *p > '9') return 0;
  int64_t x = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    x = x * 10 + (*p - '0');
    // Checked after each digit, so x never exceeds 10000000009 and cannot overflow.
    if (x > kMaxTimeoutValue) {
      *timeout = zup_inf_future(ZUP_TIMESPAN);
      return 1;
    }
  }
  p = SkipSpaces(p);
  // At most 1000000000 here, which fits even a 32-bit long.
  const long value = static_cast<long>(x);
  switch (*p) {
    case 'n': *timeout = zup_time_from_nanos(value, ZUP_TIMESPAN); break;
    case 'u': *timeout = zup_time_from_micros(value, ZUP_TIMESPAN); break;
    case 'm': *timeout = zup_time_from_millis(value, ZUP_TIMESPAN); break;
    case 'S': *timeout = zup_time_from_seconds(value, ZUP_TIMESPAN); break;
    case 'M': *timeout = zup_time_from_minutes(value, ZUP_TIMESPAN); break;
    case 'H': *timeout = zup_time_from_hours(value, ZUP_TIMESPAN); break;
    default: return 0;
  }
  p = SkipSpaces(p + 1);
  return *p == '\0';
}
