// Clock readings. The monotonic clock counts from zup_time_init, like a performance
// counter scaled to seconds; before initialisation it reads {0, 0}.
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <kest/support/time.h>

#include "src/core/support/time_internal.h"

namespace {

double g_time_scale = 0;   // seconds per counter tick
int64_t g_time_start = 0;  // counter value at zup_time_init

int64_t read_counter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void zup_precise_clock_init(void) {}

void zup_precise_clock_now(zup_timespec *clk) {
  *clk = zup_now(ZUP_CLOCK_REALTIME);
  clk->clock_type = ZUP_CLOCK_PRECISE;
}

extern "C" {

void zup_time_init(void) {
  g_time_scale = 1e-9;
  g_time_start = read_counter();
}

zup_timespec zup_now(zup_clock_type clock) {
  zup_timespec now;
  now.clock_type = clock;
  switch (clock) {
    case ZUP_CLOCK_REALTIME: {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      now.tv_sec = tv.tv_sec;
      now.tv_nsec = static_cast<int32_t>(tv.tv_usec / 1000) * 1000000;
      break;
    }
    case ZUP_CLOCK_MONOTONIC:
    case ZUP_CLOCK_PRECISE: {
      double x = static_cast<double>(read_counter() - g_time_start) * g_time_scale;
      now.tv_sec = static_cast<int64_t>(x);
      now.tv_nsec = static_cast<int32_t>((x - static_cast<double>(now.tv_sec)) * 1e9);
      break;
    }
    case ZUP_TIMESPAN: abort();
  }
  return now;
}

void zup_sleep_until(zup_timespec until) {
  for (;;) {
    zup_timespec now = zup_now(until.clock_type);
    if (zup_time_cmp(until, now) <= 0) return;
    zup_timespec left = zup_time_sub(until, now);
    // One sleep covers at most INT32_MAX milliseconds; the loop covers the rest.
    int64_t ms =
        left.tv_sec >= INT32_MAX / 1000 ? INT32_MAX : left.tv_sec * 1000 + left.tv_nsec / 1000000;
    if (ms == 0) ms = 1;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
  }
}

}  // extern "C"
