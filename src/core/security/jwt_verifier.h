#ifndef KEST_CORE_SECURITY_JWT_VERIFIER_H
#define KEST_CORE_SECURITY_JWT_VERIFIER_H

#include <stddef.h>

#include <openssl/evp.h>

#include <kest/support/slice.h>
#include <kest/support/time.h>

#include "src/core/httpcli/httpcli.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/json/json.h"

/* Verifies compact RS256/RS384/RS512 JWTs against keys fetched over HTTPS for their
   issuer. Internal; nothing in the library calls it.

   A successful verification says only that the token was signed by a key that its
   issuer serves and that its time claims and audience hold: callers still check "iss"
   and "sub" against the principals they expect. A token without "exp" never expires. */

typedef enum kest_jwt_verifier_status {
  KEST_JWT_VERIFIER_OK = 0,
  KEST_JWT_VERIFIER_BAD_SIGNATURE,
  KEST_JWT_VERIFIER_BAD_FORMAT,
  KEST_JWT_VERIFIER_BAD_AUDIENCE,
  KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR,
  KEST_JWT_VERIFIER_TIME_CONSTRAINT_FAILURE,
  KEST_JWT_VERIFIER_GENERIC_ERROR
} kest_jwt_verifier_status;

/* "OK", "BAD_SIGNATURE", ...; "UNKNOWN" for any other value. */
const char *kest_jwt_verifier_status_to_string(kest_jwt_verifier_status status);

/* --- Claims --- */

typedef struct kest_jwt_claims kest_jwt_claims;

/* Takes ownership of json and buffer (the text json was parsed from, in place); both
   are released on failure, which gives NULL after an ERROR line. */
kest_jwt_claims *kest_jwt_claims_from_json(kest_json *json, zup_slice buffer);
void kest_jwt_claims_destroy(kest_jwt_claims *claims);

/* Accessors, all NULL-safe. Times are realtime, read as 64-bit seconds; unset ones
   are the infinite past (iat, nbf) or future (exp). */
const kest_json *kest_jwt_claims_json(const kest_jwt_claims *claims);
const char *kest_jwt_claims_subject(const kest_jwt_claims *claims);
const char *kest_jwt_claims_issuer(const kest_jwt_claims *claims);
const char *kest_jwt_claims_id(const kest_jwt_claims *claims);
const char *kest_jwt_claims_audience(const kest_jwt_claims *claims);
zup_timespec kest_jwt_claims_issued_at(const kest_jwt_claims *claims);
zup_timespec kest_jwt_claims_expires_at(const kest_jwt_claims *claims);
zup_timespec kest_jwt_claims_not_before(const kest_jwt_claims *claims);

/* The time window (with kest_jwt_verifier_clock_skew) and the audience (exact match;
   both absent is fine). */
kest_jwt_verifier_status kest_jwt_claims_check(const kest_jwt_claims *claims, const char *audience);

/* --- Verifier --- */

/* A service-account e-mail domain and where its X.509 keys are served: a host,
   optionally followed by "/" and a path prefix. */
typedef struct kest_jwt_verifier_email_key_mapping {
  char *email_domain;
  char *key_url_prefix;
} kest_jwt_verifier_email_key_mapping;

typedef struct kest_jwt_verifier kest_jwt_verifier;

/* Deadline span of every key fetch, and the tolerance of the time checks (60 s each). */
extern zup_timespec kest_jwt_verifier_max_delay;
extern zup_timespec kest_jwt_verifier_clock_skew;

/* The built-in mapping comes first; caller mappings follow and replace an entry of the
   same domain. openid_issuers lists the only non-e-mail issuers whose keys are found by
   discovery (exact byte match); any other such issuer fails before a request is made.
   All texts are copied. */
kest_jwt_verifier *kest_jwt_verifier_create(const kest_jwt_verifier_email_key_mapping *mappings,
                                            size_t num_mappings, const char *const *openid_issuers,
                                            size_t num_openid_issuers);
/* NULL-safe. Every verification started on it must have reported first. */
void kest_jwt_verifier_destroy(kest_jwt_verifier *verifier);

/* claims, when given, belong to the callback. */
typedef void (*kest_jwt_verification_done_cb)(void *user_data, kest_jwt_verifier_status status,
                                              kest_jwt_claims *claims);

/* cb runs exactly once: before the call returns for malformed tokens and issuers that
   are refused before any request, otherwise from the key fetch's callback on a thread
   that drives pollset. */
void kest_jwt_verifier_verify(kest_exec_ctx *exec_ctx, kest_jwt_verifier *verifier,
                              kest_pollset *pollset, const char *jwt, const char *audience,
                              kest_jwt_verification_done_cb cb, void *user_data);

/* The same checks against a key the caller already holds, synchronously: format,
   signature (RSA keys only), time claims and audience. For benchmarks and callers that
   distribute keys themselves. */
kest_jwt_verifier_status kest_jwt_verify_with_key(const char *jwt, const char *audience,
                                                  EVP_PKEY *key);

#endif
