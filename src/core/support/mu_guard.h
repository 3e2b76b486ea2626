#ifndef KEST_CORE_SUPPORT_MU_GUARD_H
#define KEST_CORE_SUPPORT_MU_GUARD_H

#include <kest/support/sync.h>

// Holds a zup_mu for the guard's scope: a plain unlock, with nothing else to do on
// the way out. Code whose unlock also flushes work (the HTTP/2 transport's `unlock`)
// keeps its own step, so the two read differently.
class zup_mu_guard {
 public:
  explicit zup_mu_guard(zup_mu *mu) : mu_(mu) { zup_mu_lock(mu_); }
  ~zup_mu_guard() { zup_mu_unlock(mu_); }
  zup_mu_guard(const zup_mu_guard &) = delete;
  zup_mu_guard &operator=(const zup_mu_guard &) = delete;

 private:
  zup_mu *mu_;
};

#endif
