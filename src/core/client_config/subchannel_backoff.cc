/*
 * Computes when to retry a connection and how long an attempt may take. Begin stores the first
 * gap; each step without a fixed delay grows that stored gap and derives the next attempt from it,
 * so begin must run before the first step. The deadline adds the same gap to the attempt time.
 */
#include "src/core/client_config/subchannel_backoff.h"

void kest_subchannel_backoff_begin(kest_subchannel_backoff *b, zup_timespec now) {
  b->backoff_delta = zup_time_from_millis(KEST_SUBCHANNEL_INITIAL_BACKOFF_MS, ZUP_TIMESPAN);
  b->next_attempt = zup_time_add(now, b->backoff_delta);
}

void kest_subchannel_backoff_step(kest_subchannel_backoff *b, zup_timespec now, int64_t fixed_ms) {
  if (fixed_ms >= 0) {
    b->next_attempt =
        zup_time_add(now, zup_time_from_millis(static_cast<long>(fixed_ms), ZUP_TIMESPAN));
    return;
  }
  int32_t delta_ms = zup_time_to_millis(b->backoff_delta);
  int32_t grown =
      static_cast<int32_t>(static_cast<double>(delta_ms) * KEST_SUBCHANNEL_BACKOFF_MULTIPLIER);
  // Capping before storing also bounds the next product: 120000 * 1.6 = 192000 fits an int32_t.
  if (grown > KEST_SUBCHANNEL_MAX_BACKOFF_MS) grown = KEST_SUBCHANNEL_MAX_BACKOFF_MS;
  b->backoff_delta = zup_time_from_millis(grown, ZUP_TIMESPAN);
  b->next_attempt = zup_time_add(now, b->backoff_delta);

  b->jitter_seed = (b->jitter_seed * 1103515245u + 12345u) & 0x7fffffffu;
  double r = static_cast<double>(b->jitter_seed) / 2147483648.0;  // [0, 1)
  // Jitter shifts next_attempt only, so it never compounds into later gaps. With grown at 1600 it
  // lies between -320 and 320 ms.
  int32_t jitter = static_cast<int32_t>(static_cast<double>(grown) *
                                        KEST_SUBCHANNEL_BACKOFF_JITTER * (2.0 * r - 1.0));
  b->next_attempt = zup_time_add(b->next_attempt, zup_time_from_millis(jitter, ZUP_TIMESPAN));
}

zup_timespec kest_subchannel_backoff_connect_deadline(const kest_subchannel_backoff *b,
                                                      zup_timespec now) {
  zup_timespec by_backoff = zup_time_add(b->next_attempt, b->backoff_delta);
  zup_timespec min_deadline =
      zup_time_add(now, zup_time_from_millis(KEST_SUBCHANNEL_MIN_CONNECT_TIMEOUT_MS, ZUP_TIMESPAN));
  // Right after begin, now + 2 s loses to now + 20 s; longer gaps let the backoff win.
  return zup_time_cmp(by_backoff, min_deadline) > 0 ? by_backoff : min_deadline;
}
