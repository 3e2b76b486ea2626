#ifndef KEST_SUPPORT_SYNC_H
#define KEST_SUPPORT_SYNC_H

#include <pthread.h>
#include <stdint.h>

#include <kest/support/atm.h>
#include <kest/support/port_platform.h>
#include <kest/support/time.h>

KEST_EXTERN_C_BEGIN

/* A mutex that refuses re-entry: locking it again from its owner fails an assertion. */
typedef struct zup_mu {
  pthread_mutex_t cs;
  int locked;
} zup_mu;

typedef struct zup_cv {
  pthread_cond_t cv;
} zup_cv;

typedef pthread_once_t zup_once;
#define ZUP_ONCE_INIT PTHREAD_ONCE_INIT

/* A one-shot event: unset (0), then set once to a non-NULL value. */
typedef struct zup_event {
  zup_atm state;
} zup_event;

typedef struct zup_refcount {
  zup_atm count;
} zup_refcount;

typedef struct zup_stats_counter {
  zup_atm value;
} zup_stats_counter;

KEST_API void zup_mu_init(zup_mu *mu);
KEST_API void zup_mu_destroy(zup_mu *mu);
KEST_API void zup_mu_lock(zup_mu *mu);
KEST_API void zup_mu_unlock(zup_mu *mu);
/* Non-zero when the mutex was free and is now held by the caller. */
KEST_API int zup_mu_trylock(zup_mu *mu);

KEST_API void zup_cv_init(zup_cv *cv);
KEST_API void zup_cv_destroy(zup_cv *cv);
/* mu is held on entry and on return; 1 on timeout, 0 when woken. */
KEST_API int zup_cv_wait(zup_cv *cv, zup_mu *mu, zup_timespec abs_deadline);
KEST_API void zup_cv_signal(zup_cv *cv);
KEST_API void zup_cv_broadcast(zup_cv *cv);

KEST_API void zup_once_init(zup_once *once, void (*init_routine)(void));

KEST_API void zup_event_init(zup_event *ev);
KEST_API void zup_event_set(zup_event *ev, void *value);
KEST_API void *zup_event_get(zup_event *ev);
/* The value, or NULL when the deadline passed first. */
KEST_API void *zup_event_wait(zup_event *ev, zup_timespec abs_deadline);

KEST_API void zup_ref_init(zup_refcount *r, int n);
KEST_API void zup_ref(zup_refcount *r);
KEST_API void zup_refn(zup_refcount *r, int n);
/* 1 exactly when this dropped the last reference. */
KEST_API int zup_unref(zup_refcount *r);

KEST_API void zup_stats_init(zup_stats_counter *c, intptr_t n);
KEST_API void zup_stats_inc(zup_stats_counter *c, intptr_t inc);
KEST_API intptr_t zup_stats_read(const zup_stats_counter *c);

KEST_EXTERN_C_END

#endif
