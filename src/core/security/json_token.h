#ifndef KEST_CORE_SECURITY_JSON_TOKEN_H
#define KEST_CORE_SECURITY_JSON_TOKEN_H

#include <openssl/evp.h>

#include <kest/support/time.h>

#include "src/core/json/json.h"

/* Service-account keys, refresh tokens and the JWTs signed with such a key. */

#define KEST_AUTH_JSON_TYPE_INVALID "invalid"
#define KEST_AUTH_JSON_TYPE_SERVICE_ACCOUNT "service_account"
#define KEST_AUTH_JSON_TYPE_AUTHORIZED_USER "authorized_user"

/* A parsed service-account key file. Valid only with type "service_account"; then
   every field is set and owned (the texts with zup_malloc). */
typedef struct kest_auth_json_key {
  const char *type;
  char *private_key_id;
  char *client_id;
  char *client_email;
  /* Always an RSA key. */
  EVP_PKEY *private_key;
} kest_auth_json_key;

/* A parsed refresh-token file; valid only with type "authorized_user". */
typedef struct kest_auth_refresh_token {
  const char *type;
  char *client_id;
  char *client_secret;
  char *refresh_token;
} kest_auth_refresh_token;

/* Parse a key file's text (or tree). The first member of each name counts; a member
   that is missing or not a string, a private key that is not an unencrypted PEM RSA
   key, or bad JSON gives an invalid key, with an ERROR line that never shows the key.
   Encrypted keys fail at once: no pass phrase is ever asked for. */
kest_auth_json_key kest_auth_json_key_create_from_string(const char *json_string);
kest_auth_json_key kest_auth_json_key_create_from_json(const kest_json *json);
/* 0 for NULL or an invalid key. */
int kest_auth_json_key_is_valid(const kest_auth_json_key *json_key);
/* Frees every field and marks the key invalid; NULL-safe. */
void kest_auth_json_key_destruct(kest_auth_json_key *json_key);

kest_auth_refresh_token kest_auth_refresh_token_create_from_string(const char *json_string);
kest_auth_refresh_token kest_auth_refresh_token_create_from_json(const kest_json *json);
int kest_auth_refresh_token_is_valid(const kest_auth_refresh_token *refresh_token);
void kest_auth_refresh_token_destruct(kest_auth_refresh_token *refresh_token);

/* The JWT "alg" names that this library signs and verifies: RS256, RS384 and RS512
   give SHA-256, -384 and -512; anything else NULL (logged). */
const EVP_MD *openssl_digest_from_algorithm(const char *algorithm);

/* The URL-safe, padded base64 of the RSASSA-PKCS1-v1_5 signature of to_sign, or NULL
   after an ERROR line. */
char *compute_and_encode_signature(const kest_auth_json_key *json_key, const char *algorithm,
                                   const char *to_sign);

/* A compact RS256 JWT: header {alg, typ, kid}, claims {iss, scope or sub, aud, iat,
   exp}, each part URL-safe base64 with its "=" padding. A lifetime longer than
   kest_max_auth_token_lifetime() is cropped to it. The caller frees the result; NULL
   when signing failed. */
char *kest_jwt_encode_and_sign(const kest_auth_json_key *json_key, const char *audience,
                               zup_timespec token_lifetime, const char *scope);

typedef char *(*kest_jwt_encode_and_sign_override)(const kest_auth_json_key *json_key,
                                                   const char *audience,
                                                   zup_timespec token_lifetime, const char *scope);
/* While set, kest_jwt_encode_and_sign returns what func returns and does nothing
   else. NULL restores the real signing. Process-wide, for tests. */
void kest_jwt_encode_and_sign_set_override(kest_jwt_encode_and_sign_override func);

#endif
