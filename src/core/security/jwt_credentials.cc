/*
 * Supplies call credentials whose metadata is a bearer JWT, signed with a service-account key for
 * the service URL of the call. The public create function parses the key text, the one above it
 * checks the key and builds the object, and requests then arrive through jwt_vtable. A request
 * takes cache_mu, tries cached_for, falls back to sign_and_cache, and passes the entries to the
 * callback once the lock is released. The cache holds a single token, so calls that alternate
 * between two URLs sign each time.
 */
#include "src/core/security/jwt_credentials.h"

#include <string.h>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"

namespace {

constexpr long kRefreshThresholdSeconds = 60;

// The cast relies on base being the first field of the struct.
kest_service_account_jwt_access_credentials *jwt_creds(kest_call_credentials *creds) {
  return reinterpret_cast<kest_service_account_jwt_access_credentials *>(creds);
}

// Caller holds cache_mu.
void clear_cache(kest_service_account_jwt_access_credentials *c) {
  kest_credentials_md_store_unref(c->cached_jwt_md);
  c->cached_jwt_md = nullptr;
  zup_free(c->cached_service_url);
  c->cached_service_url = nullptr;
  c->cached_jwt_expiration = zup_inf_past(ZUP_CLOCK_REALTIME);
}

// Releases the key, the cached token and the mutex, but not the memory of the object itself.
void jwt_destruct(kest_call_credentials *creds) {
  kest_service_account_jwt_access_credentials *c = jwt_creds(creds);
  kest_auth_json_key_destruct(&c->key);
  clear_cache(c);
  zup_mu_destroy(&c->cache_mu);
}

// Caller holds cache_mu. A new reference of the cached store on a hit.
kest_credentials_md_store *cached_for(kest_service_account_jwt_access_credentials *c,
                                      const char *service_url) {
  // A token cached until second 4600 is reused while now + 60 is below 4600, so at 4539 but no
  // longer at 4540. With a lifetime of 60 s or less the cache gives no hits while the clock moves
  // forward.
  const zup_timespec fresh_until = zup_time_add(
      zup_now(ZUP_CLOCK_REALTIME), zup_time_from_seconds(kRefreshThresholdSeconds, ZUP_TIMESPAN));
  if (c->cached_jwt_md == nullptr || c->cached_service_url == nullptr ||
      strcmp(c->cached_service_url, service_url) != 0 ||
      zup_time_cmp(c->cached_jwt_expiration, fresh_until) <= 0) {
    return nullptr;
  }
  return kest_credentials_md_store_ref(c->cached_jwt_md);
}

// Caller holds cache_mu. Signs, fills the cache and returns a reference, or NULL.
kest_credentials_md_store *sign_and_cache(kest_service_account_jwt_access_credentials *c,
                                          const char *service_url) {
  // Clearing first means that a failed signing leaves an empty cache, and the next request tries
  // again.
  clear_cache(c);
  // Read before signing, so that the expiration computed from it is not later than the one inside
  // the token.
  const zup_timespec now = zup_now(ZUP_CLOCK_REALTIME);
  char *jwt = kest_jwt_encode_and_sign(&c->key, service_url, c->jwt_lifetime, nullptr);
  if (jwt == nullptr) return nullptr;
  char *value = nullptr;
  zup_asprintf(&value, "Bearer %s", jwt);
  zup_free(jwt);
  // The token carries at most the longest lifetime; the cache must not outlive it.
  c->cached_jwt_expiration =
      zup_time_add(now, zup_time_min(c->jwt_lifetime, kest_max_auth_token_lifetime()));
  c->cached_service_url = zup_strdup(service_url);
  c->cached_jwt_md = kest_credentials_md_store_create(1);
  kest_credentials_md_store_add_cstrings(c->cached_jwt_md, KEST_AUTHORIZATION_METADATA_KEY, value);
  zup_free(value);
  // The cache keeps the reference from the creation and the caller gets a second one.
  return kest_credentials_md_store_ref(c->cached_jwt_md);
}

void jwt_get_request_metadata(kest_exec_ctx *exec_ctx, kest_call_credentials *creds,
                              kest_pollset * /*pollset*/, kest_auth_metadata_context context,
                              kest_credentials_metadata_cb cb, void *user_data) {
  kest_service_account_jwt_access_credentials *c = jwt_creds(creds);
  if (context.service_url == nullptr) {
    zup_log(ZUP_ERROR, "JWT credentials need the call's service URL.");
    cb(exec_ctx, user_data, nullptr, 0, KEST_CREDENTIALS_ERROR);
    return;
  }
  zup_mu_lock(&c->cache_mu);
  kest_credentials_md_store *md = cached_for(c, context.service_url);
  if (md == nullptr) md = sign_and_cache(c, context.service_url);
  // The callback runs without the lock; otherwise a callback that asks these credentials for
  // metadata again would deadlock.
  zup_mu_unlock(&c->cache_mu);
  if (md == nullptr) {
    cb(exec_ctx, user_data, nullptr, 0, KEST_CREDENTIALS_ERROR);
    return;
  }
  // The entries stay alive through the reference held here, even if another thread replaces the
  // cached token meanwhile. It is dropped only after the callback returns.
  cb(exec_ctx, user_data, md->entries, md->num_entries, KEST_CREDENTIALS_OK);
  kest_credentials_md_store_unref(md);
}

const kest_call_credentials_vtable jwt_vtable = {jwt_destruct, jwt_get_request_metadata};

}  // namespace

kest_call_credentials *kest_service_account_jwt_access_credentials_create_from_auth_json_key(
    kest_auth_json_key key, zup_timespec token_lifetime) {
  if (!kest_auth_json_key_is_valid(&key)) {
    zup_log(ZUP_ERROR, "Invalid input for jwt credentials creation");
    return nullptr;
  }
  auto *c = static_cast<kest_service_account_jwt_access_credentials *>(
      zup_malloc(sizeof(kest_service_account_jwt_access_credentials)));
  memset(c, 0, sizeof(*c));
  kest_call_credentials_init(&c->base, &jwt_vtable, KEST_CALL_CREDENTIALS_TYPE_JWT);
  zup_mu_init(&c->cache_mu);
  c->cached_jwt_expiration = zup_inf_past(ZUP_CLOCK_REALTIME);
  // A plain struct copy: from here on the object owns the pointers in key, and jwt_destruct frees
  // them.
  c->key = key;
  c->jwt_lifetime = token_lifetime;
  return &c->base;
}

extern "C" KEST_API kest_call_credentials *kest_service_account_jwt_access_credentials_create(
    const char *json_key, zup_timespec token_lifetime, void *reserved) {
  KEST_API_TRACE(
      "kest_service_account_jwt_access_credentials_create(json_key=<redacted>, "
      "token_lifetime=zup_timespec { tv_sec: %lld, tv_nsec: %d, clock_type: %d }, "
      "reserved=%p)",
      static_cast<long long>(token_lifetime.tv_sec), token_lifetime.tv_nsec,
      static_cast<int>(token_lifetime.clock_type), reserved);
  ZUP_ASSERT(reserved == NULL);
  return kest_service_account_jwt_access_credentials_create_from_auth_json_key(
      kest_auth_json_key_create_from_string(json_key), token_lifetime);
}
