/*
 * Brings the library's global services up and down by counting kest_init and kest_shutdown calls.
 * The mutex is created once through g_init_once and then guards the count, so start_services runs
 * on the step from 0 to 1 and stop_services on the step from 1 to 0. After two inits, the first
 * shutdown leaves the services running and the second stops them. Plugins sit in a table that
 * survives a stop, so a later start runs their init functions again.
 */
#include "src/core/surface/init.h"

#include <kest/kest.h>
#include <kest/stalvo.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/client_config/resolver_registry.h"
#include "src/core/debug/api_trace.h"
#include "src/core/debug/trace.h"
#include "src/core/iomgr/executor.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/support/profiling.h"
#include "src/core/surface/completion_queue.h"
#include "src/core/surface/init_client_config.h"
#include "src/core/surface/surface_texts.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/connectivity_state.h"
#include "src/core/transport/metadata.h"

namespace {

// Registrations beyond this are a caller's error.
constexpr int MAX_PLUGINS = 128;

struct kest_plugin {
  void (*init)(void);
  void (*destroy)(void);
};

// Filled in order of registration and never emptied; the first g_number_of_plugins entries are in
// use.
kest_plugin g_plugins[MAX_PLUGINS];
int g_number_of_plugins = 0;

zup_once g_init_once = ZUP_ONCE_INIT;
zup_mu g_init_mutex;
int g_init_count = 0;

void do_basic_init(void) {
  zup_mu_init(&g_init_mutex);
  g_init_count = 0;
}

// Runs with g_init_mutex held, when the count goes from 0 to 1.
void start_services() {
  zup_time_init();
  kest_mdctx_global_init();
  kest_init_lb_policies();
  kest_resolver_registry_init("dns:///");
  kest_init_resolver_factories();
  kest_register_tracer("api", &kest_api_trace);
  kest_register_tracer("channel", &kest_trace_channel);
  kest_register_tracer("http", &kest_http_trace);
  kest_register_tracer("flowctl", &kest_flowctl_trace);
  kest_register_tracer("connectivity_state", &kest_connectivity_state_trace);
  kest_security_pre_init();
  kest_iomgr_init();
  kest_executor_init();
  // Runs after the registrations above, so that the trace variable can switch on the tracers it
  // names.
  kest_tracer_init("KEST_TRACE");
  // A failed start of stalvo is logged and the library comes up without it.
  if (!stalvo_enabled() && stalvo_supported()) {
    if (stalvo_initialize(stalvo_supported()) != 0) {
      zup_log(ZUP_ERROR, KEST_LOG_STALVO_INIT_FAILED);
    }
  }
  zup_timers_global_init();
  kest_cq_global_init();
  // Last, so that a plugin's init can already use the services above.
  for (int i = 0; i < g_number_of_plugins; i++) {
    if (g_plugins[i].init != nullptr) g_plugins[i].init();
  }
}

// Runs with g_init_mutex held, when the count goes from 1 to 0.
void stop_services() {
  kest_executor_shutdown();
  // Released queues are freed while iomgr is still up.
  kest_cq_global_shutdown();
  kest_iomgr_shutdown();
  stalvo_shutdown();
  zup_timers_global_destroy();
  kest_tracer_shutdown();
  kest_resolver_registry_shutdown();
  kest_shutdown_lb_policies();
  for (int i = 0; i < g_number_of_plugins; i++) {
    if (g_plugins[i].destroy != nullptr) g_plugins[i].destroy();
  }
  kest_mdctx_global_shutdown();
}

}  // namespace

// Either function may be null and is then skipped. No lock is taken, so registrations must not
// overlap each other or a kest_init.
extern "C" void kest_register_plugin(void (*init)(void), void (*destroy)(void)) {
  KEST_API_TRACE(KEST_TRACE_REGISTER_PLUGIN, reinterpret_cast<void *>(init),
                 reinterpret_cast<void *>(destroy));
  ZUP_ASSERT(g_number_of_plugins != MAX_PLUGINS);
  g_plugins[g_number_of_plugins].init = init;
  g_plugins[g_number_of_plugins].destroy = destroy;
  g_number_of_plugins++;
}

extern "C" void kest_init(void) {
  zup_once_init(&g_init_once, do_basic_init);
  zup_mu_lock(&g_init_mutex);
  if (++g_init_count == 1) start_services();
  zup_mu_unlock(&g_init_mutex);
  // Traced after start_services, which registers the api tracer and reads the trace variable.
  KEST_API_TRACE("%s", KEST_TRACE_INIT);
}

extern "C" void kest_shutdown(void) {
  KEST_API_TRACE("%s", KEST_TRACE_SHUTDOWN);
  // Also here, so that a shutdown before any init finds a usable mutex.
  zup_once_init(&g_init_once, do_basic_init);
  zup_mu_lock(&g_init_mutex);
  if (--g_init_count == 0) stop_services();
  zup_mu_unlock(&g_init_mutex);
}

int kest_is_initialized(void) {
  // A caller may ask before any kest_init, when the mutex has not been created yet.
  zup_once_init(&g_init_once, do_basic_init);
  zup_mu_lock(&g_init_mutex);
  const int up = g_init_count > 0;
  zup_mu_unlock(&g_init_mutex);
  return up;
}

extern "C" const char *kest_version_string(void) { return "0.13.0.0"; }
