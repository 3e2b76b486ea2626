/* Every public header, compiled as C11, linked against the shared library alone. */
#include <kest/compression.h>
#include <kest/kest.h>
#include <kest/kest_security.h>
#include <kest/stalvo.h>
#include <kest/support.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  zup_mu mu;
  zup_timespec t = zup_time_add(zup_time_0(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(1500, ZUP_TIMESPAN));
  char *p = zup_malloc(4);
  memcpy(p, "abc", 4);
  zup_free(p);
  zup_mu_init(&mu);
  zup_mu_lock(&mu);
  zup_mu_unlock(&mu);
  zup_mu_destroy(&mu);
  if (t.tv_sec != 1 || t.tv_nsec != 500000000) {
    fprintf(stderr, "time arithmetic through C failed\n");
    return 1;
  }
  zup_log(ZUP_INFO, "headers compile as C: %d", 1);
  return 0;
}
