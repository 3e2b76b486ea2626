#ifndef KEST_CORE_DEBUG_TRACE_H
#define KEST_CORE_DEBUG_TRACE_H

#include <atomic>

#include <kest/kest.h>

/* Diagnostic tracing is switched by named int flags owned by the traced code. The
   registry is changed only during library start-up and shutdown. */

typedef struct kest_tracer_entry {
  const char *name; /* the caller's text, not copied */
  int *flag;
  struct kest_tracer_entry *next;
} kest_tracer_entry;

/* Adds name for *flag (newest first) and clears the flag. */
void kest_register_tracer(const char *name, int *flag);

/* Switches on every tracer named in the comma-separated value of env_var_name, or all of
   them for "all"; an unset variable changes nothing. Pieces are neither trimmed nor
   dropped when empty; unknown ones are logged and skipped. */
void kest_tracer_init(const char *env_var_name);

/* Frees the registry; the flags keep their last values. */
void kest_tracer_shutdown(void);

/* How traced code reads its flag: flags change while other threads test them. */
inline int kest_tracer_flag_get(const int *flag) {
  return std::atomic_ref<int>(*const_cast<int *>(flag)).load(std::memory_order_relaxed);
}

#endif
