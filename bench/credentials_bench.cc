// Credentials hot paths: a cached answer of call credentials, and one JWT signing
// (compare with `openssl speed rsa2048`, whose signs/s is the bound to stay near).
#include <benchmark/benchmark.h>

#include <string.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>

#include "src/core/security/credentials.h"
#include "src/core/security/json_token.h"
#include "src/core/security/jwt_credentials.h"

namespace {

void Count(kest_exec_ctx*, void* arg, kest_credentials_md*, size_t num_md,
           kest_credentials_status) {
  *static_cast<size_t*>(arg) += num_md;
}

kest_auth_json_key MakeKey() {
  kest_auth_json_key key;
  memset(&key, 0, sizeof(key));
  key.type = KEST_AUTH_JSON_TYPE_SERVICE_ACCOUNT;
  key.private_key_id = strcpy(static_cast<char*>(zup_malloc(3)), "k1");
  key.client_id = strcpy(static_cast<char*>(zup_malloc(2)), "c");
  key.client_email = strcpy(static_cast<char*>(zup_malloc(10)), "x@sa.test");
  key.private_key = EVP_RSA_gen(2048);
  return key;
}

void Ask(benchmark::State& state, kest_call_credentials* creds) {
  kest_auth_metadata_context context = {"https://localhost/pkg.Service", "M", nullptr, nullptr};
  size_t entries = 0;
  for (auto _ : state) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_call_credentials_get_request_metadata(&exec_ctx, creds, nullptr, context, Count,
                                               &entries);
    kest_exec_ctx_finish(&exec_ctx);
  }
  benchmark::DoNotOptimize(entries);
}

void BM_AccessTokenMetadata(benchmark::State& state) {
  kest_call_credentials* creds = kest_access_token_credentials_create("token", nullptr);
  Ask(state, creds);
  kest_call_credentials_unref(creds);
}
BENCHMARK(BM_AccessTokenMetadata);

// A JWT cache hit: after the first call every answer comes from the cache.
void BM_CachedJwtMetadata(benchmark::State& state) {
  kest_call_credentials* creds = kest_service_account_jwt_access_credentials_create_from_auth_json_key(
      MakeKey(), kest_max_auth_token_lifetime());
  Ask(state, creds);
  kest_call_credentials_unref(creds);
}
BENCHMARK(BM_CachedJwtMetadata);

void BM_JwtEncodeAndSign(benchmark::State& state) {
  kest_auth_json_key key = MakeKey();
  for (auto _ : state) {
    char* jwt = kest_jwt_encode_and_sign(&key, "https://localhost/pkg.Service",
                                         kest_max_auth_token_lifetime(), nullptr);
    benchmark::DoNotOptimize(jwt);
    zup_free(jwt);
  }
  kest_auth_json_key_destruct(&key);
}
BENCHMARK(BM_JwtEncodeAndSign);

}  // namespace

BENCHMARK_MAIN();
