/*
 * Formats log messages and passes them, with file, line and severity, to a single replaceable
 * sink. zup_log builds the text and goes through zup_log_message, which also takes ready-made text
 * directly.
 */
#include <kest/support/log.h>

#include <cstdarg>
#include <cstdio>

#include <kest/support/alloc.h>

#include "src/core/support/log_internal.h"

namespace {
zup_log_func g_log_sink = zup_default_log;
}  // namespace

const char *zup_log_severity_string(zup_log_severity severity) {
  switch (severity) {
    case ZUP_LOG_SEVERITY_DEBUG: return "D";
    case ZUP_LOG_SEVERITY_INFO: return "I";
    case ZUP_LOG_SEVERITY_ERROR: return "E";
  }
  ZUP_UNREACHABLE_CODE(return "UNKNOWN");
}

extern "C" {

void zup_log(const char *file, int line, zup_log_severity severity, const char *format, ...) {
  char *message = nullptr;
  va_list args;
  va_start(args, format);
  // The first pass only measures; it uses up args, so the second pass needs a new va_start.
  int count = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (count >= 0) {
    size_t size = static_cast<size_t>(count) + 1;
    message = static_cast<char *>(zup_malloc(size));
    va_start(args, format);
    int written = vsnprintf(message, size, format, args);
    va_end(args);
    if (written != count) {
      zup_free(message);
      message = nullptr;
    }
  }
  // The sink is called even when formatting failed, with a NULL message, so a sink must accept
  // NULL.
  zup_log_message(file, line, severity, message);
  zup_free(message);
}

void zup_log_message(const char *file, int line, zup_log_severity severity, const char *message) {
  zup_log_func_args args;
  args.file = file;
  args.line = line;
  args.severity = severity;
  args.message = message;
  // args is on this stack frame and zup_log frees its message afterwards, so a sink must copy what
  // it keeps.
  g_log_sink(&args);
}

void zup_set_log_function(zup_log_func f) { g_log_sink = f; }

}  // extern "C"
