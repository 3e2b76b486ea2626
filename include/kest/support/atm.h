#ifndef KEST_SUPPORT_ATM_H
#define KEST_SUPPORT_ATM_H

#include <stdint.h>

/* A signed pointer-width atomic word. Loads and stores go through the compiler's
   atomic builtins so that C and C++ callers share one memory model. */
typedef intptr_t zup_atm;

static inline zup_atm zup_atm_no_barrier_load(const zup_atm *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
static inline zup_atm zup_atm_acq_load(const zup_atm *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static inline void zup_atm_no_barrier_store(zup_atm *p, zup_atm value) {
  __atomic_store_n(p, value, __ATOMIC_RELAXED);
}
static inline void zup_atm_rel_store(zup_atm *p, zup_atm value) {
  __atomic_store_n(p, value, __ATOMIC_RELEASE);
}
/* Both return the prior value. */
static inline zup_atm zup_atm_full_fetch_add(zup_atm *p, zup_atm delta) {
  return __atomic_fetch_add(p, delta, __ATOMIC_SEQ_CST);
}
static inline zup_atm zup_atm_no_barrier_fetch_add(zup_atm *p, zup_atm delta) {
  return __atomic_fetch_add(p, delta, __ATOMIC_RELAXED);
}
/* Non-zero when *p held o and now holds n. */
static inline int zup_atm_rel_cas(zup_atm *p, zup_atm o, zup_atm n) {
  return __atomic_compare_exchange_n(p, &o, n, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}
static inline int zup_atm_no_barrier_cas(zup_atm *p, zup_atm o, zup_atm n) {
  return __atomic_compare_exchange_n(p, &o, n, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
static inline int zup_atm_acq_cas(zup_atm *p, zup_atm o, zup_atm n) {
  return __atomic_compare_exchange_n(p, &o, n, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

#endif
