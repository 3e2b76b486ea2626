/*
 * Provides mutexes, condition variables, one-time events, reference counts and statistics counters
 * on top of pthreads and atomics. An event is a single atomic word; its waiters block on a mutex
 * and condition variable picked from a shared table by the event's address. That table is set up
 * by the first zup_event_init, so an event must be initialised before it is set or waited on.
 * Timed waits turn a deadline on the caller's clock into a remaining time on the monotonic clock.
 */
#include <kest/support/sync.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <kest/support/log.h>

namespace {

// Milliseconds since the clock's origin, saturated instead of overflowing for the
// infinities and far deadlines.
int64_t to_millis_saturating(zup_timespec t) {
  // The bounds stop one second short of the limit, which leaves room for the up to 999
  // milliseconds added from tv_nsec.
  if (t.tv_sec > INT64_MAX / 1000 - 1) return INT64_MAX;
  if (t.tv_sec < INT64_MIN / 1000 + 1) return INT64_MIN;
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The longest single wait: one less than the value that means "no limit".
constexpr int64_t kMaxWaitMillis = 4294967294;

constexpr int kEventSyncPartitions = 31;
// Shared by every event whose address falls in the same partition, so a wake-up may be meant for
// another event.
struct event_sync {
  zup_mu mu;
  zup_cv cv;
};
event_sync g_event_sync[kEventSyncPartitions];
zup_once g_event_sync_once = ZUP_ONCE_INIT;

void event_sync_init(void) {
  for (event_sync &s : g_event_sync) {
    zup_mu_init(&s.mu);
    zup_cv_init(&s.cv);
  }
}

// Setter and waiter meet only if they compute the same partition, so an event must stay at one
// address while in use.
event_sync &event_sync_for(zup_event *ev) {
  return g_event_sync[reinterpret_cast<uintptr_t>(ev) % kEventSyncPartitions];
}

}  // namespace

extern "C" {

void zup_mu_init(zup_mu *mu) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Error-checking: a re-lock by the owner returns instead of deadlocking, and the
  // assertion below then reports it.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mu->cs, &attr);
  pthread_mutexattr_destroy(&attr);
  // Mirrors whether cs is held, and is written only by the thread holding it, apart from this
  // initial value.
  mu->locked = 0;
}

void zup_mu_destroy(zup_mu *mu) { pthread_mutex_destroy(&mu->cs); }

void zup_mu_lock(zup_mu *mu) {
  pthread_mutex_lock(&mu->cs);
  ZUP_ASSERT(!mu->locked);
  mu->locked = 1;
}

void zup_mu_unlock(zup_mu *mu) {
  // Cleared while cs is still held. After the release another thread may already have set the flag
  // to 1.
  mu->locked = 0;
  pthread_mutex_unlock(&mu->cs);
}

int zup_mu_trylock(zup_mu *mu) {
  // EBUSY also when the caller already holds it: it stays held exactly once.
  if (pthread_mutex_trylock(&mu->cs) != 0) return 0;
  mu->locked = 1;
  return 1;
}

void zup_cv_init(zup_cv *cv) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock that zup_cv_wait reads for its absolute time, and it is not affected by
  // changes to the wall clock.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cv->cv, &attr);
  pthread_condattr_destroy(&attr);
}

void zup_cv_destroy(zup_cv *cv) { pthread_cond_destroy(&cv->cv); }

// Returns 1 on timeout and 0 otherwise. A 0 can also be a spurious wake-up, so callers have to
// test their condition again.
int zup_cv_wait(zup_cv *cv, zup_mu *mu, zup_timespec abs_deadline) {
  int timed_out = 0;
  // Waiting releases cs, so the flag must drop too; otherwise the next thread to lock would fail
  // the assertion in zup_mu_lock. It is set again below because cs is held on return.
  mu->locked = 0;
  if (zup_time_cmp(abs_deadline, zup_inf_future(abs_deadline.clock_type)) == 0) {
    pthread_cond_wait(&cv->cv, &mu->cs);
  } else {
    int64_t now_ms = to_millis_saturating(zup_now(abs_deadline.clock_type));
    int64_t deadline_ms = to_millis_saturating(abs_deadline);
    // A deadline that has passed reports a timeout at once, without ever releasing the mutex.
    if (now_ms >= deadline_ms) {
      timed_out = 1;
    } else {
      int64_t wait_ms = deadline_ms - now_ms;  // > 0, and no overflow: now_ms < deadline_ms
      if (wait_ms < 0 || wait_ms > kMaxWaitMillis) wait_ms = kMaxWaitMillis;
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_sec += static_cast<time_t>(wait_ms / 1000);
      until.tv_nsec += static_cast<long>((wait_ms % 1000) * 1000000);
      // tv_nsec must stay below one second or the timed wait is rejected. A wait of 1500 ms from
      // 0.7 s first gives 1 s and 1200000000 ns, which becomes 2 s and 200000000 ns.
      if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
      }
      timed_out = pthread_cond_timedwait(&cv->cv, &mu->cs, &until) == ETIMEDOUT;
    }
  }
  mu->locked = 1;
  return timed_out;
}

void zup_cv_signal(zup_cv *cv) { pthread_cond_signal(&cv->cv); }

void zup_cv_broadcast(zup_cv *cv) { pthread_cond_broadcast(&cv->cv); }

void zup_once_init(zup_once *once, void (*init)(void)) { pthread_once(once, init); }

void zup_event_init(zup_event *ev) {
  zup_once_init(&g_event_sync_once, event_sync_init);
  // Zero means not set yet, which is why a null value cannot be used to set an event.
  zup_atm_no_barrier_store(&ev->state, 0);
}

void zup_event_set(zup_event *ev, void *value) {
  event_sync &s = event_sync_for(ev);
  zup_mu_lock(&s.mu);
  ZUP_ASSERT(zup_atm_acq_load(&ev->state) == 0);
  // Storing under the lock means a waiter cannot check the state, miss this wake-up and then
  // sleep. The release store makes the setter's earlier writes visible to whoever reads the value.
  // From here on ev is not touched, since a waiter may already have returned.
  zup_atm_rel_store(&ev->state, reinterpret_cast<zup_atm>(value));
  // Wakes all waiters, because a single signal could go to one that waits for a different event in
  // this partition.
  zup_cv_broadcast(&s.cv);
  zup_mu_unlock(&s.mu);
  ZUP_ASSERT(value != NULL);
}

void *zup_event_get(zup_event *ev) {
  return reinterpret_cast<void *>(zup_atm_acq_load(&ev->state));
}

void *zup_event_wait(zup_event *ev, zup_timespec abs_deadline) {
  void *result = reinterpret_cast<void *>(zup_atm_acq_load(&ev->state));
  if (result != nullptr) return result;
  event_sync &s = event_sync_for(ev);
  zup_mu_lock(&s.mu);
  while ((result = reinterpret_cast<void *>(zup_atm_acq_load(&ev->state))) == nullptr &&
         !zup_cv_wait(&s.cv, &s.mu, abs_deadline)) {}
  // After a timeout the event may have been set while the mutex was being taken back, so look once
  // more.
  if (result == nullptr) result = reinterpret_cast<void *>(zup_atm_acq_load(&ev->state));
  zup_mu_unlock(&s.mu);
  return result;
}

void zup_ref_init(zup_refcount *r, int n) { zup_atm_no_barrier_store(&r->count, n); }

// Needs no ordering, as the caller is expected to hold a reference that keeps the object alive.
void zup_ref(zup_refcount *r) { zup_atm_no_barrier_fetch_add(&r->count, 1); }

void zup_refn(zup_refcount *r, int n) { zup_atm_no_barrier_fetch_add(&r->count, n); }

int zup_unref(zup_refcount *r) {
  // The full barrier lets the thread that drops the last reference see the other holders' writes
  // before it destroys the object. A prior count of 1 means this was the last one.
  zup_atm prior = zup_atm_full_fetch_add(&r->count, -1);
  ZUP_ASSERT(prior > 0);
  return prior == 1;
}

void zup_stats_init(zup_stats_counter *c, intptr_t n) { zup_atm_no_barrier_store(&c->value, n); }

void zup_stats_inc(zup_stats_counter *c, intptr_t inc) {
  // Concurrent additions are not lost, but they order no other memory, so a counter must not be
  // used to publish data.
  zup_atm_no_barrier_fetch_add(&c->value, inc);
}

intptr_t zup_stats_read(const zup_stats_counter *c) { return zup_atm_no_barrier_load(&c->value); }

}  // extern "C"
