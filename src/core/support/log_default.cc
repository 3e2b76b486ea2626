#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <kest/support/time.h>

#include "src/core/support/log_internal.h"

void zup_default_log(zup_log_func_args *args) {
  zup_timespec now = zup_now(ZUP_CLOCK_REALTIME);
  // A caller of zup_log_message may pass no file; print it as any NULL text is printed.
  const char *file = args->file != nullptr ? args->file : "(null)";
  // Only the backslash separates directories here: our own forward-slash paths print whole.
  const char *display_file = strrchr(file, '\\');
  display_file = display_file != nullptr ? display_file + 1 : file;

  char time_buffer[64];
  const char *time_text = time_buffer;
  time_t seconds = static_cast<time_t>(now.tv_sec);
  struct tm tm;
  if (localtime_r(&seconds, &tm) == nullptr) {
    time_text = "error:localtime";
  } else if (strftime(time_buffer, sizeof(time_buffer), "%m%d %H:%M:%S", &tm) == 0) {
    time_text = "error:strftime";
  }

  const char *message = args->message != nullptr ? args->message : "(null)";
  fprintf(stderr, "%s%s.%09u %5lu %s:%d] %s\n", zup_log_severity_string(args->severity), time_text,
          static_cast<unsigned>(now.tv_nsec), static_cast<unsigned long>(syscall(SYS_gettid)),
          display_file, args->line, message);
  fflush(stderr);
}
