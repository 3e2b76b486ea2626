/* Logging and allocation hooks as a C application sees them through libkest-0.so. */
#define _GNU_SOURCE
#include <kest/support.h>

#include <regex.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include "check.h"

/* Runs fn with standard error sent to a temporary file; returns what was written. */
static char *capture_stderr(void (*fn)(void *), void *arg) {
  /* An array, not a pointer to a literal, because mkstemp writes the chosen name over the X
     characters. */
  char path[] = "/tmp/kest_log_testXXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  /* The open descriptor keeps the file alive without its name, so nothing stays in /tmp even if fn
     ends the process. */
  unlink(path);
  /* Flushing before each switch of descriptor 2 keeps earlier output out of the file and fn's
     output in it. */
  fflush(stderr);
  dup2(fd, 2);
  fn(arg);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  off_t size = lseek(fd, 0, SEEK_END);
  char *text = malloc((size_t)size + 1);
  /* pread takes its own offset, so the position that lseek left at the end doesn't matter. */
  ssize_t got = pread(fd, text, (size_t)size, 0);
  text[got > 0 ? got : 0] = '\0';
  close(fd);
  return text;
}

/* Returns 1 on a match; a pattern that doesn't compile counts as no match. Without REG_NEWLINE, ^
   and $ stand for the ends of the whole text, so a pattern with both also rejects extra lines
   before or after. */
static int matches(const char *text, const char *pattern) {
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return 0;
  int ok = regexec(&re, text, 0, NULL, 0) == 0;
  regfree(&re);
  return ok;
}

/* Runs fn in a child with standard error captured; reports how the child ended. */
typedef struct {
  /* 1 only when SIGABRT killed the child; a normal exit or another signal gives 0. */
  int signaled_abort;
  /* Allocated with malloc; the caller frees it. */
  char *err;
} child_result;

static child_result run_child(void (*fn)(void)) {
  child_result r = {0, NULL};
  char path[] = "/tmp/kest_child_testXXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  /* Buffered output would otherwise be copied by fork and could be written by both processes. */
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    fn();
    /* Reached only if fn returns, which the caller sees as signaled_abort 0. _exit skips the exit
       handlers and stdio buffers inherited from the parent. */
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.signaled_abort = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  /* The child has ended, so the size is final; the parent reads its writes through the shared open
     file. */
  off_t size = lseek(fd, 0, SEEK_END);
  r.err = malloc((size_t)size + 1);
  ssize_t got = pread(fd, r.err, (size_t)size, 0);
  r.err[got > 0 ? got : 0] = '\0';
  close(fd);
  return r;
}

/* --- default sink --------------------------------------------------------------------------- */

typedef struct {
  const char *file;
  int line;
  zup_log_severity severity;
  const char *message;
} log_call;

static void do_log(void *arg) {
  log_call *c = arg;
  zup_log_message(c->file, c->line, c->severity, c->message);
}

/* The cases pin down how a path is shown: forward slashes stay, "dir\sub\name" shrinks to "name",
   and a NULL file or message prints as "(null)". The tails are regular expressions, hence the
   escaped brackets. */
static void test_default_line(void) {
  static const struct {
    const char *file;
    int line;
    zup_log_severity severity;
    const char *message;
    const char *expected_tail; /* after "%5lu " */
  } cases[] = {
      {"src/x/y", 12, ZUP_LOG_SEVERITY_INFO, "hello 42", "src/x/y:12\\] hello 42\n$"},
      {"dir\\sub\\name", 7, ZUP_LOG_SEVERITY_DEBUG, "deep", "name:7\\] deep\n$"},
      {"plain.c", 1, ZUP_LOG_SEVERITY_ERROR, NULL, "plain.c:1\\] \\(null\\)\n$"},
      {NULL, 3, ZUP_LOG_SEVERITY_INFO, "no file", "\\(null\\):3\\] no file\n$"},
  };
  /* Indexed by severity, so it relies on debug, info and error being 0, 1 and 2. */
  static const char letters[] = "DIE";
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    log_call c = {cases[i].file, cases[i].line, cases[i].severity, cases[i].message};
    char *text = capture_stderr(do_log, &c);
    char pattern[512];
    /* Severity glued to "%m%d %H:%M:%S", millisecond time as nine digits, thread id. */
    snprintf(pattern, sizeof pattern,
             "^%c[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}000000 +%ld %s",
             letters[cases[i].severity], (long)syscall(SYS_gettid), cases[i].expected_tail);
    CHECK_MSG(matches(text, pattern), "line %zu: %s does not match %s", i, text, pattern);
    free(text);
  }
  /* The thread id field is at least five wide. */
  log_call c = {"f", 1, ZUP_LOG_SEVERITY_INFO, "x"};
  char *text = capture_stderr(do_log, &c);
  CHECK_MSG(matches(text, "^I[0-9]{4} [0-9:]{8}\\.[0-9]{9} [ 0-9]{5,} f:1\\] x\n$"), "%s", text);
  free(text);
}

/* 3 is one past the error severity. It has to run in a child, since the sink is expected to abort. */
static void log_bad_severity(void) { zup_log_message("f", 1, (zup_log_severity)3, "x"); }

static void test_default_sink_bad_severity(void) {
  child_result r = run_child(log_bad_severity);
  CHECK_MSG(r.signaled_abort, "severity 3 must abort");
  CHECK_MSG(strstr(r.err, "Should never reach here.") != NULL, "%s", r.err);
  free(r.err);
}

/* --- custom sink ---------------------------------------------------------------------------- */

#define MAX_RECORDED 8
static int g_recorded = 0;
static zup_log_severity g_rec_severity[MAX_RECORDED];
static char g_rec_message[MAX_RECORDED][64];
static int g_rec_null[MAX_RECORDED];

/* Copies the text into static storage, cut to 63 characters, so the checks can read it after the
   call. A NULL message is stored as an empty string with g_rec_null set, which keeps the two
   apart. Calls beyond MAX_RECORDED are dropped. */
static void recording_sink(zup_log_func_args *args) {
  if (g_recorded >= MAX_RECORDED) return;
  g_rec_severity[g_recorded] = args->severity;
  g_rec_null[g_recorded] = args->message == NULL;
  snprintf(g_rec_message[g_recorded], sizeof g_rec_message[0], "%s",
           args->message != NULL ? args->message : "");
  g_recorded++;
}

static void test_custom_sink(void) {
  /* A wide character the C locale cannot render: the sink still runs, with a NULL message. */
  const char *unrenderable = "%lc";
  g_recorded = 0;
  zup_set_log_function(recording_sink);
  zup_log(ZUP_DEBUG, "debug %d", 1);
  zup_log(ZUP_INFO, "info %s", "two");
  zup_log(ZUP_ERROR, "error %c", '3');
  /* The program never calls setlocale, so it runs in the "C" locale, where 0x100 has no multibyte
     form and formatting fails. */
  zup_log(ZUP_INFO, unrenderable, (wint_t)0x100);
  CHECK_MSG(g_recorded == 4, "recorded %d", g_recorded);
  CHECK_MSG(g_rec_severity[0] == ZUP_LOG_SEVERITY_DEBUG && strcmp(g_rec_message[0], "debug 1") == 0,
            "%s", g_rec_message[0]);
  CHECK_MSG(g_rec_severity[1] == ZUP_LOG_SEVERITY_INFO && strcmp(g_rec_message[1], "info two") == 0,
            "%s", g_rec_message[1]);
  CHECK_MSG(g_rec_severity[2] == ZUP_LOG_SEVERITY_ERROR && strcmp(g_rec_message[2], "error 3") == 0,
            "%s", g_rec_message[2]);
  CHECK_MSG(g_rec_null[3], "format error must reach the sink with NULL");
}

/* --- assertions ----------------------------------------------------------------------------- */

static void failing_assert(void) {
  /* 41 makes the condition false; the text "answer == 42" appears in the pattern of test_assert,
     so change both together. */
  int answer = 41;
  ZUP_ASSERT(answer == 42);
}

static void test_assert(void) {
  child_result r = run_child(failing_assert);
  CHECK_MSG(r.signaled_abort, "a failed assertion aborts");
  /* The space before the path means __FILE__ must be exactly this relative path, so the test has
     to be compiled from the directory above test/. The leading E is the default sink's, so this
     must run before a custom sink is installed. */
  CHECK_MSG(
      matches(r.err, "^E.* test/c/log_alloc_test\\.c:[0-9]+\\] assertion failed: answer == 42\n$"),
      "%s", r.err);
  free(r.err);
}

/* --- allocation hooks ----------------------------------------------------------------------- */

static int g_mallocs, g_reallocs, g_frees;
static void *g_last_malloc, *g_last_free;

/* Remembers the raw block, so test_hooks can compare it with the aligned pointer handed out and
   with what is freed later. */
static void *counting_malloc(size_t n) {
  g_mallocs++;
  return g_last_malloc = malloc(n);
}
static void *counting_realloc(void *p, size_t n) {
  g_reallocs++;
  return realloc(p, n);
}
static void counting_free(void *p) {
  g_frees++;
  g_last_free = p;
  free(p);
}

static void test_hooks(void) {
  zup_allocation_functions old = zup_get_allocation_functions();
  zup_allocation_functions counting = {counting_malloc, counting_realloc, counting_free};
  zup_set_allocation_functions(counting);
  zup_allocation_functions now = zup_get_allocation_functions();
  CHECK_MSG(now.malloc_fn == counting_malloc && now.free_fn == counting_free, "getter");

  char *p = zup_malloc(10);
  p = zup_realloc(p, 100);
  zup_free(p);
  zup_free(NULL); /* passed on to the hook */
  /* Checked before the aligned allocations, which go through the same hooks and would raise the
     counts. The two frees are p and NULL. */
  CHECK_MSG(g_mallocs == 1 && g_reallocs == 1 && g_frees == 2, "%d %d %d", g_mallocs, g_reallocs,
            g_frees);

  /* Base-2 logarithms: 3 asks for 8-byte alignment and 12 for 4096, whose mask is 4095. */
  static const size_t logs[] = {3, 12};
  for (size_t i = 0; i < 2; i++) {
    void *a = zup_malloc_aligned(100, logs[i]);
    void *raw = g_last_malloc;
    CHECK_MSG(((uintptr_t)a & (((uintptr_t)1 << logs[i]) - 1)) == 0, "alignment %zu: %p", logs[i],
              a);
    /* There must be room for a pointer ahead of the aligned address, and the end is bounded too:
       for 4096 the address may lie at most 4096 + 7 = 4103 bytes into the raw block. */
    CHECK_MSG((char *)a >= (char *)raw + sizeof(void *) &&
                  (char *)a + 100 <= (char *)raw + 100 + ((size_t)1 << logs[i]) + 7,
              "inside the block");
    /* Fills the full usable size, so the free below also shows that writing there doesn't disturb
       what is needed to find the raw block. */
    memset(a, 0xab, 100);
    zup_free_aligned(a);
    CHECK_MSG(g_last_free == raw, "the whole block goes back to free_fn");
  }
  /* Children forked later inherit the hooks, and assertion_sink prints "unchanged" only if realloc
     is back in place. */
  zup_set_allocation_functions(old);
}

static void *null_malloc(size_t n) {
  (void)n;
  return NULL;
}

static void malloc_returns_null(void) {
  /* Starts from the current set so that only malloc_fn differs; the other hooks stay valid. */
  zup_allocation_functions f = zup_get_allocation_functions();
  f.malloc_fn = null_malloc;
  zup_set_allocation_functions(f);
  (void)zup_malloc(0);
}

static void assertion_sink(zup_log_func_args *args) {
  /* Runs before the abort: the old hooks are still installed. */
  fprintf(stderr, "%s|%s\n", args->message,
          zup_get_allocation_functions().realloc_fn == realloc ? "unchanged" : "changed");
}

static void set_null_realloc(void) {
  /* Only realloc_fn is NULL, so the assertion text must name that hook. The sink is installed
     first to catch it, and as this runs in a child the parent keeps its default sink. */
  zup_allocation_functions f = {malloc, NULL, free};
  zup_set_log_function(assertion_sink);
  zup_set_allocation_functions(f);
}

static void test_hook_failures(void) {
  child_result r = run_child(malloc_returns_null);
  CHECK_MSG(r.signaled_abort, "a NULL from the hook aborts");
  CHECK_MSG(r.err[0] == '\0', "nothing printed, got: %s", r.err);
  free(r.err);

  r = run_child(set_null_realloc);
  CHECK_MSG(r.signaled_abort, "a NULL hook is a failed assertion");
  /* An exact comparison: the sink must run once, before any hook is replaced, and nothing else may
     be printed. */
  CHECK_MSG(strcmp(r.err, "assertion failed: functions.realloc_fn != NULL|unchanged\n") == 0, "%s",
            r.err);
  free(r.err);
}

int main(void) {
  zup_time_init();
  test_default_line();
  test_default_sink_bad_severity();
  test_assert();
  test_hooks();
  test_hook_failures();
  /* Last: the default sink cannot be reinstalled afterwards. */
  test_custom_sink();
  return check_finish();
}
