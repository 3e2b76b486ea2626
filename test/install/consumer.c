/* A program built outside the tree against an installed kest: found through pkg-config
   or find_package, it calls a few exported functions and checks what they return. */
#include <kest/kest.h>
#include <kest/support.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "consumer: FAIL: %s\n", what);
    failures++;
  }
}

int main(void) {
  /* The library reports the version its package was installed as (a fourth number may
     follow). */
  const char *version = kest_version_string();
  const size_t n = strlen(KEST_EXPECTED_VERSION);
  check(version != NULL && strncmp(version, KEST_EXPECTED_VERSION, n) == 0 &&
            (version[n] == '\0' || version[n] == '.'),
        "kest_version_string starts with the package version");

  zup_timespec first = zup_now(ZUP_CLOCK_MONOTONIC);
  zup_timespec second = zup_now(ZUP_CLOCK_MONOTONIC);
  check(first.clock_type == ZUP_CLOCK_MONOTONIC, "zup_now keeps the clock");
  check(zup_time_cmp(first, second) <= 0, "the monotonic clock never goes back");
  check(zup_now(ZUP_CLOCK_REALTIME).tv_sec > 1600000000, "the real-time clock is past 2020");

  /* One text that fits inline on every word size, one that needs a block. */
  const char *texts[] = {"short", "a text long enough to need a reference-counted block"};
  for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++) {
    zup_slice s = zup_slice_from_copied_string(texts[i]);
    zup_slice copy = zup_slice_ref(s);
    zup_slice_unref(s);
    check(ZUP_SLICE_LENGTH(copy) == strlen(texts[i]), "slice length");
    check(memcmp(ZUP_SLICE_START_PTR(copy), texts[i], strlen(texts[i])) == 0, "slice bytes");
    check(zup_slice_str_cmp(copy, texts[i]) == 0, "slice compares equal to its text");
    check((copy.refcount == NULL) == (strlen(texts[i]) <= ZUP_SLICE_INLINED_SIZE),
          "inline exactly when the text fits");
    zup_slice_unref(copy);
  }

  if (failures != 0) return 1;
  printf("consumer: ok\n");
  return 0;
}
