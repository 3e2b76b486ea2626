/*
 * OAuth2 call credentials that fetch an access token over HTTP, cache it and present it as
 * authorization metadata. A metadata request is answered from the cache while the token has enough
 * life left; otherwise it starts a fetch through fetch_func, whose reply arrives in
 * on_oauth2_response. That callback parses the reply, replaces the cached token and its expiration
 * under the mutex, then answers the waiting caller. The two kinds of credentials share this path
 * and differ in their fetch function and destructor: one does a GET on the metadata host, the
 * other POSTs a refresh token form to the token host.
 */
#include "src/core/security/oauth2_credentials.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"
#include "src/core/json/json_string.h"
#include "src/core/security/credentials_hosts.h"
#include "src/core/security/credentials_metadata_check.h"
#include "src/core/security/credentials_tls_hook.h"
#include "src/core/security/evp_memory.h"
#include "src/core/security/printable_text.h"

// One pending fetch. oauth2_get_request_metadata allocates it and on_oauth2_response frees it; the
// reference keeps the mutex, the cache and the HTTP context alive in between, even if the owner
// lets go of the credentials.
struct oauth2_request {
  kest_oauth2_token_fetcher_credentials *creds; /* one reference */
  kest_credentials_metadata_cb cb;
  void *user_data;
};

namespace {

constexpr char kVelderTokenPath[] = "/velderMetadata/v1/instance/service-accounts/default/token";
constexpr char kRefreshTokenPath[] = "/oauth2/v3/token";
// The most of an error reply that reaches the log.
constexpr size_t kMaxLoggedBody = 200;

// Token replies: the last member of a name counts.
const kest_json *last_member(const kest_json *json, const char *name) {
  // The scan runs to the end instead of stopping at a match, so {"expires_in":10,"expires_in":20}
  // yields the member holding 20.
  const kest_json *found = nullptr;
  for (const kest_json *child = json->child; child != nullptr; child = child->next) {
    if (child->key != nullptr && strcmp(child->key, name) == 0) found = child;
  }
  return found;
}

// strtol's reading of a JSON number, clamped to what a token may claim.
long clamped_expires_in(const char *text) {
  // strtol sets errno on overflow but never clears it, so a stale ERANGE would otherwise turn a
  // normal lifetime into the maximum.
  errno = 0;
  long value = strtol(text, nullptr, 10);
  // Testing the sign first also catches underflow: strtol then returns LONG_MIN with ERANGE, which
  // must give 0 and not the maximum. Reading stops at the first non-digit, so "3599.9" counts as
  // 3599 and "1e3" as 1.
  if (value < 0) return 0;
  if (value > KEST_OAUTH2_MAX_EXPIRES_IN_SECONDS || errno == ERANGE) {
    return KEST_OAUTH2_MAX_EXPIRES_IN_SECONDS;
  }
  return value;
}

// Both outputs are written only after every check has passed. An early return leaves *token_md as
// it was, and the public wrapper below then drops it.
kest_credentials_status parse_token_reply(const kest_httpcli_response *response,
                                          kest_credentials_md_store **token_md,
                                          zup_timespec *token_lifetime) {
  if (response == nullptr) {
    zup_log(ZUP_ERROR, "Received NULL response.");
    return KEST_CREDENTIALS_ERROR;
  }
  if (response->status != 200) {
    zup_log(ZUP_ERROR, "Call to http server ended with error %d [%s].", response->status,
            kest_printable_text(response->body != nullptr ? response->body : "",
                                response->body_length, kMaxLoggedBody)
                .c_str());
    return KEST_CREDENTIALS_ERROR;
  }
  // The reply is the token itself: its text never reaches the log.
  kest::ZupPtr<char> text(static_cast<char *>(zup_malloc(response->body_length + 1)));
  // memcpy must not be given a null pointer even for zero bytes, and an empty reply may come
  // without a body.
  if (response->body_length > 0) memcpy(text.get(), response->body, response->body_length);
  text.get()[response->body_length] = 0;
  kest_json *json = kest_json_parse_string_with_len(text.get(), response->body_length);
  if (json == nullptr) {
    zup_log(ZUP_ERROR, "Could not parse JSON from a reply of %zu bytes.", response->body_length);
    return KEST_CREDENTIALS_ERROR;
  }
  // Declared after text, so it is destroyed first: the tree goes before the buffer it was parsed
  // from. It also covers each early return below.
  struct JsonOwner {
    kest_json *json;
    ~JsonOwner() { kest_json_destroy(json); }
  } owner{json};
  if (json->type != KEST_JSON_OBJECT) {
    zup_log(ZUP_ERROR, "Response should be a JSON object");
    return KEST_CREDENTIALS_ERROR;
  }
  const kest_json *access_token = last_member(json, "access_token");
  const kest_json *token_type = last_member(json, "token_type");
  const kest_json *expires_in = last_member(json, "expires_in");
  if (access_token == nullptr || access_token->type != KEST_JSON_STRING) {
    zup_log(ZUP_ERROR, "Missing or invalid access_token in JSON.");
    return KEST_CREDENTIALS_ERROR;
  }
  if (token_type == nullptr || token_type->type != KEST_JSON_STRING) {
    zup_log(ZUP_ERROR, "Missing or invalid token_type in JSON.");
    return KEST_CREDENTIALS_ERROR;
  }
  if (expires_in == nullptr || expires_in->type != KEST_JSON_NUMBER) {
    zup_log(ZUP_ERROR, "Missing or invalid expires_in in JSON.");
    return KEST_CREDENTIALS_ERROR;
  }
  char *value = nullptr;
  zup_asprintf(&value, "%s %s", token_type->value, access_token->value);
  kest::ZupPtr<char> owned_value(value);
  // JSON escapes such as \n can put control characters into either string, so the joined value is
  // checked before it can become a header.
  if (!kest_credentials_md_value_is_legal(value, strlen(value))) {
    zup_log(ZUP_ERROR, "Invalid characters in token_type or access_token in JSON.");
    return KEST_CREDENTIALS_ERROR;
  }
  *token_lifetime = zup_time_from_seconds(clamped_expires_in(expires_in->value), ZUP_TIMESPAN);
  // This gives up just the cache's reference. A request still answering from the old store holds
  // its own.
  kest_credentials_md_store_unref(*token_md);
  *token_md = kest_credentials_md_store_create(1);
  kest_credentials_md_store_add_cstrings(*token_md, KEST_AUTHORIZATION_METADATA_KEY, value);
  return KEST_CREDENTIALS_OK;
}

kest_oauth2_token_fetcher_credentials *fetcher(kest_call_credentials *creds) {
  return reinterpret_cast<kest_oauth2_token_fetcher_credentials *>(creds);
}

// Ends one fetch: updates the cache, answers the caller that started it and releases the request.
// A failed reply also discards whatever token was cached.
void on_oauth2_response(kest_exec_ctx *exec_ctx, void *user_data,
                        const kest_httpcli_response *response) {
  auto *r = static_cast<oauth2_request *>(user_data);
  kest_oauth2_token_fetcher_credentials *c = r->creds;
  zup_timespec token_lifetime;
  kest_credentials_md_store *answer = nullptr;
  // The parse runs under the lock because it replaces access_token_md in place. Token and
  // expiration change in one critical section, so no reader can pair a new token with an old
  // expiration.
  zup_mu_lock(&c->mu);
  const kest_credentials_status status =
      kest_oauth2_token_fetcher_credentials_parse_server_response(response, &c->access_token_md,
                                                                  &token_lifetime);
  if (status == KEST_CREDENTIALS_OK) {
    // zup_time_add saturates, so no lifetime can wrap the expiration around.
    c->token_expiration = zup_time_add(zup_now(ZUP_CLOCK_REALTIME), token_lifetime);
    // Taken while still locked: once the mutex is released, another reply may swap the store out,
    // and the callback below still needs these entries.
    answer = kest_credentials_md_store_ref(c->access_token_md);
  } else {
    // With the infinite past the freshness test cannot pass, so the next request fetches again.
    c->token_expiration = zup_inf_past(ZUP_CLOCK_REALTIME);
  }
  // The callback runs unlocked, so it may ask the same credentials for metadata again without
  // blocking on this mutex.
  zup_mu_unlock(&c->mu);
  if (answer != nullptr) {
    r->cb(exec_ctx, r->user_data, answer->entries, answer->num_entries, KEST_CREDENTIALS_OK);
    kest_credentials_md_store_unref(answer);
  } else {
    r->cb(exec_ctx, r->user_data, nullptr, 0, KEST_CREDENTIALS_ERROR);
  }
  // This may be the last reference and destroy the credentials, so c must not be used after it.
  kest_call_credentials_unref(&c->base);
  zup_free(r);
}

// Answers from the cache before returning when it can; otherwise cb runs when the fetch reports.
void oauth2_get_request_metadata(kest_exec_ctx *exec_ctx, kest_call_credentials *creds,
                                 kest_pollset *pollset, kest_auth_metadata_context /*context*/,
                                 kest_credentials_metadata_cb cb, void *user_data) {
  kest_oauth2_token_fetcher_credentials *c = fetcher(creds);
  const zup_timespec now = zup_now(ZUP_CLOCK_REALTIME);
  const zup_timespec fresh_until =
      zup_time_add(now, zup_time_from_seconds(KEST_OAUTH2_REFRESH_THRESHOLD_SECONDS, ZUP_TIMESPAN));
  kest_credentials_md_store *cached = nullptr;
  zup_mu_lock(&c->mu);
  // The comparison is strict: a token that expires exactly at now plus the threshold is already
  // treated as stale. The margin keeps a token from being handed out just before it runs out.
  if (c->access_token_md != nullptr && zup_time_cmp(c->token_expiration, fresh_until) > 0) {
    cached = kest_credentials_md_store_ref(c->access_token_md);
  }
  zup_mu_unlock(&c->mu);
  if (cached != nullptr) {
    cb(exec_ctx, user_data, cached->entries, cached->num_entries, KEST_CREDENTIALS_OK);
    kest_credentials_md_store_unref(cached);
    return;
  }
  // Concurrent misses each fetch and each answer their own caller.
  auto *r = static_cast<oauth2_request *>(zup_malloc(sizeof(oauth2_request)));
  r->creds = fetcher(kest_call_credentials_ref(creds));
  r->cb = cb;
  r->user_data = user_data;
  // fetch_func must see to it that on_oauth2_response runs exactly once with r, as that call alone
  // frees r, drops the reference and answers cb.
  c->fetch_func(exec_ctx, r, &c->httpcli_context, pollset, on_oauth2_response,
                zup_time_add(now, kest_credentials_hosts_get().fetch_timeout));
}

void oauth2_destruct(kest_call_credentials *creds) {
  kest_oauth2_token_fetcher_credentials *c = fetcher(creds);
  kest_credentials_md_store_unref(c->access_token_md);
  zup_mu_destroy(&c->mu);
  kest_httpcli_context_destroy(&c->httpcli_context);
}

// The shared part is torn down first, then the refresh token that these credentials took over at
// creation.
void refresh_token_destruct(kest_call_credentials *creds) {
  oauth2_destruct(creds);
  kest_auth_refresh_token_destruct(
      &reinterpret_cast<kest_refresh_token_credentials *>(creds)->refresh_token);
}

const kest_call_credentials_vtable velder_vtable = {oauth2_destruct, oauth2_get_request_metadata};
const kest_call_credentials_vtable refresh_token_vtable = {refresh_token_destruct,
                                                           oauth2_get_request_metadata};

// Starts with no token and an expiration in the infinite past, so the first request always
// fetches. Callers zero the whole allocation beforehand and set any members of their own
// afterwards.
void init_fetcher(kest_oauth2_token_fetcher_credentials *c,
                  const kest_call_credentials_vtable *vtable, kest_fetch_oauth2_func fetch) {
  kest_call_credentials_init(&c->base, vtable, KEST_CALL_CREDENTIALS_TYPE_OAUTH2);
  zup_mu_init(&c->mu);
  c->access_token_md = nullptr;
  c->token_expiration = zup_inf_past(ZUP_CLOCK_REALTIME);
  kest_httpcli_context_init(&c->httpcli_context);
  c->fetch_func = fetch;
}

// One token request: host and path with a single header, borrowed for the call.
struct token_request {
  kest_httpcli_header header;
  kest_httpcli_request req;
  // req.hdrs points at this object's own header member, so a copy would still refer to the
  // original. Keep the object in place until the request call returns.
  token_request(char *host, const char *path, const char *key, const char *value) {
    header = {const_cast<char *>(key), const_cast<char *>(value)};
    memset(&req, 0, sizeof(req));
    req.host = host;
    req.path = const_cast<char *>(path);
    req.hdr_count = 1;
    req.hdrs = &header;
  }
};

void velder_fetch(kest_exec_ctx *exec_ctx, oauth2_request *request,
                  kest_httpcli_context *httpcli_context, kest_pollset *pollset,
                  kest_httpcli_response_cb response_cb, zup_timespec deadline) {
  kest_credentials_hosts hosts = kest_credentials_hosts_get();
  token_request t(hosts.metadata_host, kVelderTokenPath, "Metadata-Flavor", "Ulvane");
  kest_httpcli_get(exec_ctx, httpcli_context, pollset, &t.req, deadline, response_cb, request);
}

// application/x-www-form-urlencoded: unreserved bytes stay, a space is "+", every other
// byte is %XX.
void append_form_value(std::string *out, const char *value) {
  static const char kHex[] = "0123456789ABCDEF";
  // Unsigned bytes matter here: with a signed char, a byte above 0x7F would shift to a negative
  // index into kHex. For example, "a b/1" becomes "a+b%2F1", since '/' is 0x2F and gives digits 2
  // and 15.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      *out += static_cast<char>(c);
    } else if (c == ' ') {
      *out += '+';
    } else {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
}

void refresh_token_fetch(kest_exec_ctx *exec_ctx, oauth2_request *request,
                         kest_httpcli_context *httpcli_context, kest_pollset *pollset,
                         kest_httpcli_response_cb response_cb, zup_timespec deadline) {
  // The cast holds because this function is installed only by the refresh token constructor, which
  // allocates the larger type.
  auto *c = reinterpret_cast<kest_refresh_token_credentials *>(request->creds);
  kest_credentials_hosts hosts = kest_credentials_hosts_get();
  token_request t(hosts.token_host, kRefreshTokenPath, "Content-Type",
                  "application/x-www-form-urlencoded");
  // The refresh token and client secret travel only over TLS.
  t.req.handshaker = kest_credentials_tls_handshaker();
  // The form body lives until this function returns.
  kest::ZupPtr<char> body(kest_refresh_token_request_body(&c->refresh_token));
  kest_httpcli_post(exec_ctx, httpcli_context, pollset, &t.req, body.get(), strlen(body.get()),
                    deadline, response_cb, request);
}

}  // namespace

// On entry *token_md must be null or a store whose reference the caller gives up. On failure it is
// released and set to null, and *token_lifetime is left unwritten, so read the lifetime only after
// an OK status.
kest_credentials_status kest_oauth2_token_fetcher_credentials_parse_server_response(
    const kest_httpcli_response *response, kest_credentials_md_store **token_md,
    zup_timespec *token_lifetime) {
  kest_credentials_status status = parse_token_reply(response, token_md, token_lifetime);
  if (status != KEST_CREDENTIALS_OK) {
    kest_credentials_md_store_unref(*token_md);
    *token_md = nullptr;
  }
  return status;
}

// The caller frees the result with zup_free. Escaping keeps a value from breaking up the form: id
// "a b", secret "x&y" and token "1/z" give
// client_id=a+b&client_secret=x%26y&refresh_token=1%2Fz&grant_type=refresh_token.
char *kest_refresh_token_request_body(const kest_auth_refresh_token *token) {
  std::string body = "client_id=";
  append_form_value(&body, token->client_id);
  body += "&client_secret=";
  append_form_value(&body, token->client_secret);
  body += "&refresh_token=";
  append_form_value(&body, token->refresh_token);
  body += "&grant_type=refresh_token";
  return zup_strdup(body.c_str());
}

zup_timespec kest_oauth2_token_fetcher_expiration_for_testing(kest_call_credentials *creds) {
  kest_oauth2_token_fetcher_credentials *c = fetcher(creds);
  zup_mu_lock(&c->mu);
  zup_timespec t = c->token_expiration;
  zup_mu_unlock(&c->mu);
  return t;
}

kest_call_credentials *kest_refresh_token_credentials_create_from_auth_refresh_token(
    kest_auth_refresh_token token) {
  if (!kest_auth_refresh_token_is_valid(&token)) {
    zup_log(ZUP_ERROR, "Invalid input for refresh token credentials creation");
    return nullptr;
  }
  auto *c = static_cast<kest_refresh_token_credentials *>(
      zup_malloc(sizeof(kest_refresh_token_credentials)));
  memset(c, 0, sizeof(*c));
  init_fetcher(&c->base, &refresh_token_vtable, refresh_token_fetch);
  // A plain struct copy: the token's strings now belong to the credentials and are released by
  // refresh_token_destruct, so the caller must not destroy its copy after success.
  c->refresh_token = token;
  return &c->base.base;
}

extern "C" KEST_API kest_call_credentials *kest_ulvane_velder_credentials_create(void *reserved) {
  KEST_API_TRACE("kest_velder_credentials_create(reserved=%p)", reserved);
  ZUP_ASSERT(reserved == NULL);
  auto *c = static_cast<kest_oauth2_token_fetcher_credentials *>(
      zup_malloc(sizeof(kest_oauth2_token_fetcher_credentials)));
  memset(c, 0, sizeof(*c));
  init_fetcher(c, &velder_vtable, velder_fetch);
  return &c->base;
}

extern "C" KEST_API kest_call_credentials *kest_ulvane_refresh_token_credentials_create(
    const char *json_refresh_token, void *reserved) {
  KEST_API_TRACE(
      "kest_refresh_token_credentials_create(json_refresh_token=<redacted>, "
      "reserved=%p)",
      reserved);
  ZUP_ASSERT(reserved == NULL);
  // The token is not inspected here; the called function validates it and returns NULL for one it
  // rejects.
  return kest_refresh_token_credentials_create_from_auth_refresh_token(
      kest_auth_refresh_token_create_from_string(json_refresh_token));
}
