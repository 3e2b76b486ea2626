#ifndef KEST_CORE_SECURITY_JWT_CREDENTIALS_H
#define KEST_CORE_SECURITY_JWT_CREDENTIALS_H

#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/security/credentials.h"
#include "src/core/security/json_token.h"

/* Call credentials that sign a JWT per service URL with a service-account key and
   reuse it while more than 60 s of it remain. */
typedef struct kest_service_account_jwt_access_credentials {
  kest_call_credentials base;
  /* Guards the cache: the three fields below. Signing happens under it. */
  zup_mu cache_mu;
  kest_credentials_md_store *cached_jwt_md;
  char *cached_service_url;
  /* Realtime; never later than the signed token's "exp". */
  zup_timespec cached_jwt_expiration;
  kest_auth_json_key key;
  zup_timespec jwt_lifetime;
} kest_service_account_jwt_access_credentials;

/* Takes ownership of the key; an invalid key gives NULL. */
kest_call_credentials *kest_service_account_jwt_access_credentials_create_from_auth_json_key(
    kest_auth_json_key key, zup_timespec token_lifetime);

#endif
