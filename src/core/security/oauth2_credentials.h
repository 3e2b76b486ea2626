#ifndef KEST_CORE_SECURITY_OAUTH2_CREDENTIALS_H
#define KEST_CORE_SECURITY_OAUTH2_CREDENTIALS_H

#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/httpcli/httpcli.h"
#include "src/core/security/credentials.h"
#include "src/core/security/json_token.h"

/* Call credentials that fetch an OAuth2 access token over HTTP and cache it: from the
   VM metadata server, or by trading a refresh token at the token endpoint. */

/* Replies announce at most a day: a longer or negative expires_in is clamped. */
#define KEST_OAUTH2_MAX_EXPIRES_IN_SECONDS 86400
/* A cached token is served only while more than this remains of it. */
#define KEST_OAUTH2_REFRESH_THRESHOLD_SECONDS 60

typedef struct oauth2_request oauth2_request;

typedef void (*kest_fetch_oauth2_func)(kest_exec_ctx *exec_ctx, oauth2_request *request,
                                       kest_httpcli_context *httpcli_context, kest_pollset *pollset,
                                       kest_httpcli_response_cb response_cb, zup_timespec deadline);

typedef struct kest_oauth2_token_fetcher_credentials {
  kest_call_credentials base;
  /* Guards the two fields below. */
  zup_mu mu;
  kest_credentials_md_store *access_token_md;
  /* Realtime; infinite past while nothing valid is cached. */
  zup_timespec token_expiration;
  kest_httpcli_context httpcli_context;
  kest_fetch_oauth2_func fetch_func;
} kest_oauth2_token_fetcher_credentials;

typedef struct kest_refresh_token_credentials {
  kest_oauth2_token_fetcher_credentials base;
  kest_auth_refresh_token refresh_token;
} kest_refresh_token_credentials;

/* Parses a token reply into a new store of one entry, "authorization" = token_type,
   a blank and access_token, and the lifetime (expires_in clamped into [0, 86400] s).
   On any failure *token_md is dropped and set to NULL. The token text is never logged:
   a 200 reply that does not parse logs only its length, other statuses at most 200
   bytes of their body with control bytes escaped. A token_type or access_token that
   is not a legal header value is a failure. */
kest_credentials_status kest_oauth2_token_fetcher_credentials_parse_server_response(
    const kest_httpcli_response *response, kest_credentials_md_store **token_md,
    zup_timespec *token_lifetime);

/* Takes ownership of the token's texts; an invalid token gives NULL. */
kest_call_credentials *kest_refresh_token_credentials_create_from_auth_refresh_token(
    kest_auth_refresh_token token);

/* The form body of a refresh request, each value form-encoded; the caller frees it. */
char *kest_refresh_token_request_body(const kest_auth_refresh_token *token);

/* The cached expiration, for tests. */
zup_timespec kest_oauth2_token_fetcher_expiration_for_testing(kest_call_credentials *creds);

#endif
