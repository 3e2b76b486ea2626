/*
 * Starts threads on top of pthreads and hands out ids that are really pointers to a heap record.
 * zup_thd_new fills the record, the new thread publishes it in a thread-local variable and runs
 * the body, and zup_thd_currentid reads it back from there. Joinable records are freed by
 * zup_thd_join, detached ones by the thread itself.
 */
#include <kest/support/thd.h>

#include <pthread.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// Room for name resolution and TLS on library threads.
constexpr size_t kThreadStackSize = 1 << 20;

struct zup_thd {
  void (*body)(void *arg);
  void *arg;
  pthread_t thread;
  int joinable;
};

// Stays null on threads that zup_thd_new did not start, so zup_thd_currentid returns 0 there.
thread_local zup_thd *g_current_thread = nullptr;

void *thread_routine(void *v) {
  g_current_thread = static_cast<zup_thd *>(v);
  g_current_thread->body(g_current_thread->arg);
  zup_thd *self = g_current_thread;
  if (!self->joinable) zup_free(self);
  return nullptr;
}

}  // namespace

extern "C" {

int zup_thd_new(zup_thd_id *t, void (*body)(void *arg), void *arg, const zup_thd_options *options) {
  zup_thd *record = static_cast<zup_thd *>(zup_malloc(sizeof(zup_thd)));
  record->body = body;
  record->arg = arg;
  record->joinable = zup_thd_options_is_joinable(options);
  *t = 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_attr_setdetachstate(&attr,
                              record->joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  // A detached thread may free its record as soon as it starts: touch it no more.
  const bool joinable = record->joinable;
  zup_thd_id id = reinterpret_cast<zup_thd_id>(record);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_routine, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to free the record, so it is freed here; *t keeps the 0 stored earlier.
    zup_free(record);
    return 0;
  }
  // A joinable record lives until zup_thd_join, so writing to it after the start is allowed.
  if (joinable) record->thread = thread;
  *t = id;
  return 1;
}

zup_thd_options zup_thd_options_default(void) {
  zup_thd_options options;
  // No flag set means detached, as does a null options pointer.
  options.flags = 0;
  return options;
}

void zup_thd_options_set_detached(zup_thd_options *options) { options->flags &= ~ZUP_THD_JOINABLE; }

void zup_thd_options_set_joinable(zup_thd_options *options) { options->flags |= ZUP_THD_JOINABLE; }

int zup_thd_options_is_detached(const zup_thd_options *options) {
  return options == NULL || (options->flags & ZUP_THD_JOINABLE) == 0;
}

int zup_thd_options_is_joinable(const zup_thd_options *options) {
  return options != NULL && (options->flags & ZUP_THD_JOINABLE) != 0;
}

zup_thd_id zup_thd_currentid(void) { return reinterpret_cast<zup_thd_id>(g_current_thread); }

void zup_thd_join(zup_thd_id t) {
  zup_thd *record = reinterpret_cast<zup_thd *>(t);
  int ret = pthread_join(record->thread, nullptr);
  ZUP_ASSERT(ret == 0);
  // The thread has ended, and its id must not be used again.
  zup_free(record);
}

}  // extern "C"
