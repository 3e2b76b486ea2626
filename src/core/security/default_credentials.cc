/*
 * Finds default call credentials, joins them with SSL channel credentials and caches the result
 * for the process. The file named by the environment is tried first, then the well-known file, and
 * last a probe of the metadata server. Creation and flushing run under g_default_mu, while the
 * probe and its completion handler meet under kest_polling_mu, taken second. A failed creation is
 * not cached, but the fact that the probe ran is, so later calls look at the files again without
 * another network wait.
 */
#include "src/core/security/default_credentials.h"

#include <string.h>

#include <atomic>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/debug/api_trace.h"
#include "src/core/httpcli/httpcli.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/json/json_string.h"
#include "src/core/security/credentials.h"
#include "src/core/security/credentials_hosts.h"
#include "src/core/security/json_token.h"
#include "src/core/security/jwt_credentials.h"
#include "src/core/security/oauth2_credentials.h"
#include "src/core/support/env.h"
#include "src/core/support/load_file.h"

namespace {

constexpr char kCredentialsEnvVar[] = "ULVANE_APPLICATION_CREDENTIALS";
constexpr char kWellKnownDir[] = "nimbot";
constexpr char kWellKnownFile[] = "application_default_credentials.json";

zup_once g_once = ZUP_ONCE_INIT;
// Held for the whole of a creation, probe included.
zup_mu g_default_mu;
// Owns one reference, separate from those handed to callers.
kest_channel_credentials *g_default_credentials = nullptr;
// Records that the probe ran, not that it succeeded. It is read and written under g_default_mu.
int g_metadata_server_probed = 0;
// Atomic because the path lookup reads it without requiring g_default_mu.
std::atomic<kest_well_known_credentials_path_getter> g_path_getter{nullptr};

void init_default_state() { zup_mu_init(&g_default_mu); }

// The probe's state on the heap: a waiter that gives up leaves it to the handler.
struct probe_state {
  kest_pollset pollset;
  kest_httpcli_context context;
  // Under kest_polling_mu.
  int is_done;
  // Meaningful once is_done is set; until then it holds the zero from the initial memset.
  int success;
  // Set by a waiter that gives up. From then on the completion handler has to destroy the probe.
  int abandoned;
};

// Tears the probe down in a fixed order: the pollset is shut down under the polling mutex, the
// flush then runs work that the shutdown queued, and only after that is the pollset destroyed and
// its memory freed. The caller must not hold kest_polling_mu, which is locked here.
void destroy_probe(kest_exec_ctx *exec_ctx, probe_state *probe) {
  kest_httpcli_context_destroy(&probe->context);
  zup_mu_lock(&kest_polling_mu);
  kest_pollset_shutdown(exec_ctx, &probe->pollset, nullptr);
  zup_mu_unlock(&kest_polling_mu);
  kest_exec_ctx_flush(exec_ctx);
  kest_pollset_destroy(&probe->pollset);
  zup_free(probe);
}

// A 200 status alone is not enough, since some other server could answer under the probed name.
// The flavor header must be present too, and strcmp makes both its name and its value
// case-sensitive.
bool is_metadata_server_reply(const kest_httpcli_response *response) {
  if (response == nullptr || response->status != 200) return false;
  for (size_t i = 0; i < response->hdr_count; i++) {
    if (strcmp(response->hdrs[i].key, "Metadata-Flavor") == 0 &&
        strcmp(response->hdrs[i].value, "Ulvane") == 0) {
      return true;
    }
  }
  return false;
}

void on_metadata_server_detection_done(kest_exec_ctx *exec_ctx, void *user_data,
                                       const kest_httpcli_response *response) {
  auto *probe = static_cast<probe_state *>(user_data);
  const int success = is_metadata_server_reply(response) ? 1 : 0;
  zup_mu_lock(&kest_polling_mu);
  // Copied while the lock is held: once it is released, a waiter that has not given up may free
  // the probe, so the probe cannot be read again on that path.
  const bool abandoned = probe->abandoned != 0;
  probe->success = success;
  probe->is_done = 1;
  // Wakes the waiter in is_running_on_vm. After abandonment nobody is polling, so no kick is
  // needed.
  if (!abandoned) kest_pollset_kick(&probe->pollset, nullptr);
  zup_mu_unlock(&kest_polling_mu);
  if (abandoned) destroy_probe(exec_ctx, probe);
}

// Sends one GET to the probe host and polls until the handler reports or the time runs out. A
// timeout counts as not being on a VM.
bool is_running_on_vm() {
  const kest_credentials_hosts hosts = kest_credentials_hosts_get();
  auto *probe = static_cast<probe_state *>(zup_malloc(sizeof(probe_state)));
  memset(probe, 0, sizeof(*probe));
  kest_pollset_init(&probe->pollset);
  kest_httpcli_context_init(&probe->context);
  kest_httpcli_request request;
  memset(&request, 0, sizeof(request));
  request.host = const_cast<char *>(hosts.probe_host);
  request.path = const_cast<char *>("/");
  const zup_timespec deadline = zup_time_add(zup_now(ZUP_CLOCK_REALTIME), hosts.probe_timeout);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_httpcli_get(&exec_ctx, &probe->context, &probe->pollset, &request, deadline,
                   on_metadata_server_detection_done, probe);
  // Finishes the context before the wait, so work queued by starting the request is not held back
  // while this thread polls.
  kest_exec_ctx_finish(&exec_ctx);

  // The request ends by its deadline; the wait is bounded one second later in case it
  // does not, since the caller holds the process-wide default mutex.
  const zup_timespec give_up = zup_time_add(zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC),
                                            zup_time_from_seconds(1, ZUP_TIMESPAN));
  bool done = false;
  bool success = false;
  zup_mu_lock(&kest_polling_mu);
  // With the default timeout of 1 s the request's deadline is now + 1 s and the wait ends at now +
  // 2 s. The loop rechecks is_done because polling can return for other events, and the monotonic
  // clock keeps wall-clock changes from stretching the wait.
  while (probe->is_done == 0 && zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), give_up) < 0) {
    kest_pollset_worker worker;
    kest_exec_ctx work_ctx = KEST_EXEC_CTX_INIT;
    kest_pollset_work(&work_ctx, &probe->pollset, &worker, zup_now(ZUP_CLOCK_MONOTONIC), give_up);
    // The lock is released before the work is finished because the completion handler may run
    // there, and it takes kest_polling_mu itself.
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_finish(&work_ctx);
    zup_mu_lock(&kest_polling_mu);
  }
  done = probe->is_done != 0;
  success = probe->success != 0;
  // Testing is_done and setting abandoned within one locked section settles ownership: either the
  // handler has finished and this function destroys the probe, or the handler sees the flag and
  // does so.
  if (!done) probe->abandoned = 1;
  zup_mu_unlock(&kest_polling_mu);
  if (!done) {
    zup_log(ZUP_ERROR, "Metadata server probe did not end by its deadline.");
    // The probe may already be freed by the handler at this point, so it must not be touched.
    return false;
  }
  kest_exec_ctx cleanup_ctx = KEST_EXEC_CTX_INIT;
  destroy_probe(&cleanup_ctx, probe);
  kest_exec_ctx_finish(&cleanup_ctx);
  return success;
}

// Call credentials from a key or refresh-token file; NULL when there are none. Takes
// ownership of path.
kest_call_credentials *credentials_from_file(char *path) {
  if (path == nullptr) return nullptr;
  int ok = 0;
  zup_slice contents = zup_load_file(path, 0, &ok);
  // The path is no longer needed whether or not the load succeeded, so it is released before the
  // result is checked.
  zup_free(path);
  if (!ok) return nullptr;
  kest_call_credentials *result = nullptr;
  kest_json *json = kest_json_parse_string_with_len(
      reinterpret_cast<char *>(ZUP_SLICE_START_PTR(contents)), ZUP_SLICE_LENGTH(contents));
  if (json != nullptr) {
    kest_auth_json_key key = kest_auth_json_key_create_from_json(json);
    // The two file kinds differ in their "type" member, so a refresh token is tried only after the
    // key parser refuses the file. A refused parse leaves nothing to free, and a valid key or
    // token is passed on to the credentials built from it.
    if (kest_auth_json_key_is_valid(&key)) {
      result = kest_service_account_jwt_access_credentials_create_from_auth_json_key(
          key, kest_max_auth_token_lifetime());
    } else {
      kest_auth_refresh_token token = kest_auth_refresh_token_create_from_json(json);
      if (kest_auth_refresh_token_is_valid(&token)) {
        result = kest_refresh_token_credentials_create_from_auth_refresh_token(token);
      }
    }
    kest_json_destroy(json);
  }
  // Released after the JSON tree is destroyed, since the tree can point into this text.
  zup_slice_unref(contents);
  return result;
}

// Caller holds g_default_mu.
kest_channel_credentials *create_default_credentials() {
  // A file that is missing, unreadable or of neither kind gives NULL, so the search moves on to
  // the next source instead of failing.
  kest_call_credentials *call_creds = credentials_from_file(zup_getenv(kCredentialsEnvVar));
  if (call_creds == nullptr) {
    call_creds = credentials_from_file(kest_get_well_known_ulvane_credentials_file_path());
  }
  if (call_creds == nullptr && !g_metadata_server_probed) {
    const bool on_vm = is_running_on_vm();
    // Set whatever the outcome: on a machine without a metadata server, repeated calls would
    // otherwise wait for the probe each time while holding g_default_mu.
    g_metadata_server_probed = 1;
    if (on_vm) call_creds = kest_ulvane_velder_credentials_create(nullptr);
  }
  if (call_creds == nullptr) return nullptr;
  kest_channel_credentials *ssl = kest_ssl_credentials_create(nullptr, nullptr, nullptr);
  kest_channel_credentials *composite =
      kest_composite_channel_credentials_create(ssl, call_creds, nullptr);
  ZUP_ASSERT(composite != NULL);
  // The composite has to keep its own references, because the local ones are dropped here.
  kest_channel_credentials_unref(ssl);
  kest_call_credentials_unref(call_creds);
  return composite;
}

}  // namespace

extern "C" KEST_API kest_channel_credentials *kest_ulvane_default_credentials_create(void) {
  KEST_API_TRACE("kest_ulvane_default_credentials_create(%s)", "void");
  zup_once_init(&g_once, init_default_state);
  zup_mu_lock(&g_default_mu);
  // When the cache is empty the search runs with the mutex held, so concurrent callers wait and
  // then share one result rather than starting a second probe.
  if (g_default_credentials == nullptr) g_default_credentials = create_default_credentials();
  // The caller gets a reference of its own to release; the cache keeps its reference until a
  // flush.
  kest_channel_credentials *result = kest_channel_credentials_ref(g_default_credentials);
  if (result == nullptr) zup_log(ZUP_ERROR, "Could not create ulvane default credentials.");
  zup_mu_unlock(&g_default_mu);
  return result;
}

void kest_flush_cached_ulvane_default_credentials(void) {
  zup_once_init(&g_once, init_default_state);
  zup_mu_lock(&g_default_mu);
  // Drops just the cache's reference, so credentials already handed out stay usable. The next
  // creation searches afresh, probe included.
  kest_channel_credentials_unref(g_default_credentials);
  g_default_credentials = nullptr;
  g_metadata_server_probed = 0;
  zup_mu_unlock(&g_default_mu);
}

// The result of a replacement getter ends up in zup_free in credentials_from_file, so it must come
// from the matching allocator.
char *kest_get_well_known_ulvane_credentials_file_path(void) {
  kest_well_known_credentials_path_getter getter = g_path_getter.load();
  return getter != nullptr ? getter() : kest_get_well_known_ulvane_credentials_file_path_impl();
}

char *kest_get_well_known_ulvane_credentials_file_path_impl(void) {
  // On Linux the application-data folder is the XDG configuration folder.
  char *base = zup_getenv("APPDATA");
  char *result = nullptr;
  if (base == nullptr) base = zup_getenv("XDG_CONFIG_HOME");
  if (base == nullptr) {
    char *home = zup_getenv("HOME");
    if (home == nullptr) {
      zup_log(ZUP_ERROR, "Could not get APPDATA environment variable.");
      return nullptr;
    }
    // With HOME=/home/a and the other two variables unset, base becomes "/home/a/.config" and the
    // result "/home/a/.config/nimbot/application_default_credentials.json".
    zup_asprintf(&base, "%s/.config", home);
    zup_free(home);
  }
  zup_asprintf(&result, "%s/%s/%s", base, kWellKnownDir, kWellKnownFile);
  zup_free(base);
  return result;
}

void kest_override_well_known_credentials_path_getter(
    kest_well_known_credentials_path_getter getter) {
  g_path_getter.store(getter);
}
