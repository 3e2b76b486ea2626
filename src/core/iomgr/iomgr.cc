#include "src/core/iomgr/iomgr.h"

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/iomgr_internal.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/timer.h"

namespace {

// How long shutdown waits for live objects before it reports them as leaks.
constexpr int kShutdownGraceSeconds = 10;
// Between two "Waiting for" lines.
constexpr int kWarningIntervalSeconds = 1;
// One wait for an object to leave; bounds how late the deadline is noticed.
constexpr int kUnregisterWaitMillis = 100;

// The mutex and condition variable live for the whole process: an object that leaked
// from one I/O manager cycle may still unregister during a later one.
zup_once g_registry_once = ZUP_ONCE_INIT;
zup_mu g_mu;
zup_cv g_rcv;
char g_root_name[] = "root";
kest_iomgr_object g_root_object = {g_root_name, &g_root_object, &g_root_object};

void init_registry_sync(void) {
  zup_mu_init(&g_mu);
  zup_cv_init(&g_rcv);
}

int count_objects_locked(void) {
  int n = 0;
  for (kest_iomgr_object *obj = g_root_object.next; obj != &g_root_object; obj = obj->next) n++;
  return n;
}

// Reports every registered object and drops it from the list. Each is left linked to
// itself, so that its later unregistration touches nothing else.
void report_and_drop_leaks_locked(void) {
  zup_log(ZUP_DEBUG,
          "Failed to free %d iomgr objects before shutdown deadline: memory leaks are likely",
          count_objects_locked());
  for (kest_iomgr_object *obj = g_root_object.next; obj != &g_root_object;) {
    kest_iomgr_object *next = obj->next;
    zup_log(ZUP_DEBUG, "%s OBJECT: %s %p", "LEAKED", obj->name, static_cast<void *>(obj));
    obj->next = obj->prev = obj;
    obj = next;
  }
  g_root_object.next = g_root_object.prev = &g_root_object;
}

bool later_than(zup_timespec a, zup_timespec b) { return zup_time_cmp(a, b) > 0; }

}  // namespace

void kest_iomgr_init(void) {
  zup_once_init(&g_registry_once, init_registry_sync);
  kest_timer_list_init(zup_now(ZUP_CLOCK_MONOTONIC));
  zup_mu_lock(&g_mu);
  g_root_object.next = g_root_object.prev = &g_root_object;
  g_root_object.name = g_root_name;
  zup_mu_unlock(&g_mu);
  kest_iomgr_platform_init();
  kest_pollset_global_init();
}

void kest_iomgr_shutdown(void) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  const zup_timespec shutdown_deadline = zup_time_add(
      zup_now(ZUP_CLOCK_REALTIME), zup_time_from_seconds(kShutdownGraceSeconds, ZUP_TIMESPAN));
  zup_timespec last_warning = zup_now(ZUP_CLOCK_REALTIME);
  const zup_timespec warning_interval =
      zup_time_from_seconds(kWarningIntervalSeconds, ZUP_TIMESPAN);

  kest_iomgr_platform_flush();

  zup_mu_lock(&g_mu);
  while (g_root_object.next != &g_root_object) {
    const zup_timespec now = zup_now(ZUP_CLOCK_REALTIME);
    if (zup_time_cmp(zup_time_sub(now, last_warning), warning_interval) >= 0) {
      zup_log(ZUP_DEBUG, "Waiting for %d iomgr objects to be destroyed", count_objects_locked());
      last_warning = now;
    }
    // Fire every pending timer: their closures may release the objects.
    if (kest_timer_check(&exec_ctx, zup_inf_future(ZUP_CLOCK_MONOTONIC), NULL) > 0) {
      zup_mu_unlock(&g_mu);
      kest_exec_ctx_flush(&exec_ctx);
      zup_mu_lock(&g_mu);
      continue;
    }
    // Nobody else polls once shutdown has begun: run what the port received meanwhile
    // (a closing connection's last read), or its owner never lets go.
    zup_mu_unlock(&g_mu);
    kest_iomgr_platform_flush();
    zup_mu_lock(&g_mu);
    if (g_root_object.next == &g_root_object) break;
    const zup_timespec wait_deadline = zup_time_add(
        zup_now(ZUP_CLOCK_REALTIME), zup_time_from_millis(kUnregisterWaitMillis, ZUP_TIMESPAN));
    if (zup_cv_wait(&g_rcv, &g_mu, wait_deadline) &&
        later_than(zup_now(ZUP_CLOCK_REALTIME), shutdown_deadline)) {
      if (g_root_object.next != &g_root_object) report_and_drop_leaks_locked();
      break;
    }
  }
  zup_mu_unlock(&g_mu);

  kest_timer_list_shutdown(&exec_ctx);
  kest_exec_ctx_finish(&exec_ctx);

  // Let any unregistration still inside the critical section leave it.
  zup_mu_lock(&g_mu);
  zup_mu_unlock(&g_mu);

  // The port's final drain may run closures that take kest_polling_mu, so that mutex
  // goes last.
  kest_iomgr_platform_shutdown();
  kest_pollset_global_shutdown();
}

void kest_iomgr_register_object(kest_iomgr_object *obj, const char *name) {
  obj->name = zup_strdup(name);
  zup_mu_lock(&g_mu);
  obj->next = &g_root_object;
  obj->prev = g_root_object.prev;
  obj->next->prev = obj->prev->next = obj;
  zup_mu_unlock(&g_mu);
}

void kest_iomgr_unregister_object(kest_iomgr_object *obj) {
  zup_mu_lock(&g_mu);
  obj->next->prev = obj->prev;
  obj->prev->next = obj->next;
  obj->next = obj->prev = obj;
  zup_cv_signal(&g_rcv);
  zup_mu_unlock(&g_mu);
  zup_free(obj->name);
}
