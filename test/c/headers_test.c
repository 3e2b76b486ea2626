/* Every public header, compiled as C11, linked against the shared library alone. */
#include <kest/compression.h>
#include <kest/kest.h>
#include <kest/kest_security.h>
#include <kest/stalvo.h>
#include <kest/status.h>
#include <kest/support.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  zup_mu mu;
  zup_timespec t =
      zup_time_add(zup_time_0(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(1500, ZUP_TIMESPAN));
  char *p = zup_malloc(4);
  /* Four bytes take "abc" with its terminator and fill the block exactly. */
  memcpy(p, "abc", 4);
  zup_free(p);
  zup_mu_init(&mu);
  zup_mu_lock(&mu);
  zup_mu_unlock(&mu);
  zup_mu_destroy(&mu);
  /* 1500 ms added to zero must carry into whole seconds: 1 s and 500000000 ns. */
  if (t.tv_sec != 1 || t.tv_nsec != 500000000) {
    fprintf(stderr, "time arithmetic through C failed\n");
    return 1;
  }
  {
    zup_slice_buffer sb;
    zup_slice s = zup_slice_from_copied_string("slices through C, longer than inline");
    zup_slice_buffer_init(&sb);
    zup_slice_buffer_add(&sb, zup_slice_sub(s, 0, 6));
    *zup_slice_buffer_tiny_add(&sb, 1) = '!';
    /* The 6 bytes of "slices" plus the tiny one make 7, and comparing all 7 from slices[0]
       requires '!' to sit in the same slice. The source slice keeps its 36 bytes. */
    if (sb.length != 7 || memcmp(ZUP_SLICE_START_PTR(sb.slices[0]), "slices!", 7) != 0 ||
        ZUP_SLICE_LENGTH(s) != 36 || ZUP_SLICE_IS_EMPTY(s)) {
      fprintf(stderr, "slices through C failed\n");
      return 1;
    }
    zup_slice_buffer_destroy(&sb);
    zup_slice_unref(s);
  }
  zup_log(ZUP_INFO, "headers compile as C: %d", 1);
  return 0;
}
