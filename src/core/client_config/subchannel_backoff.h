#ifndef KEST_CORE_CLIENT_CONFIG_SUBCHANNEL_BACKOFF_H
#define KEST_CORE_CLIENT_CONFIG_SUBCHANNEL_BACKOFF_H

#include <stdint.h>

#include <kest/support/time.h>

/* When a subchannel may try again after a failed connect: the first gap is 1 s without
   jitter, each later one 1.6 times the previous (whole milliseconds, at most 120 s) with
   up to 20 % jitter either way from a small linear congruential generator. */

#define KEST_SUBCHANNEL_INITIAL_BACKOFF_MS 1000
#define KEST_SUBCHANNEL_BACKOFF_MULTIPLIER 1.6
#define KEST_SUBCHANNEL_BACKOFF_JITTER 0.2
#define KEST_SUBCHANNEL_MAX_BACKOFF_MS 120000
/* However short the gaps get, a connect attempt is given at least this long. */
#define KEST_SUBCHANNEL_MIN_CONNECT_TIMEOUT_MS 20000

typedef struct kest_subchannel_backoff {
  zup_timespec next_attempt;  /* monotonic */
  zup_timespec backoff_delta; /* timespan */
  uint32_t jitter_seed;
} kest_subchannel_backoff;

/* The first attempt: delta 1 s, next attempt now + 1 s. The seed is left alone. */
void kest_subchannel_backoff_begin(kest_subchannel_backoff *b, zup_timespec now);

/* After a failure, when the retry alarm fires at now. fixed_ms >= 0 (a test setting)
   makes the next attempt now + fixed_ms and leaves delta and the seed alone; otherwise
   delta grows and the generator advances once. */
void kest_subchannel_backoff_step(kest_subchannel_backoff *b, zup_timespec now, int64_t fixed_ms);

/* The deadline of an attempt started at now: the later of next_attempt + delta and
   now + 20 s (on equality the latter). */
zup_timespec kest_subchannel_backoff_connect_deadline(const kest_subchannel_backoff *b,
                                                      zup_timespec now);

#endif
