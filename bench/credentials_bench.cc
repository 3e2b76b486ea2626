// Credentials hot paths: a cached answer of call credentials, and one JWT signing
// (compare with `openssl speed rsa2048`, whose signs/s is the bound to stay near).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>

#include "src/core/security/credentials.h"
#include "src/core/security/json_token.h"
#include "src/core/security/jwt_credentials.h"
#include "src/core/security/jwt_verifier.h"

namespace {

// Measures how fast call credentials answer and how fast JWTs are signed and checked. Ask makes
// one metadata request per iteration, and Count, the callback passed with it, adds up the entries
// delivered. Unless a token folder is given, the JWT paths start from MakeKey, which generates a
// fresh 2048-bit RSA key; that and the reading of files stay outside the timed loops.
void Count(kest_exec_ctx *, void *arg, kest_credentials_md *, size_t num_md,
           kest_credentials_status) {
  *static_cast<size_t *>(arg) += num_md;
}

// The strings are zup_malloc blocks sized for the text plus its terminator, 9 + 1 bytes for the
// email. The caller either destructs the key or hands it on.
kest_auth_json_key MakeKey() {
  kest_auth_json_key key;
  memset(&key, 0, sizeof(key));
  key.type = KEST_AUTH_JSON_TYPE_SERVICE_ACCOUNT;
  key.private_key_id = strcpy(static_cast<char *>(zup_malloc(3)), "k1");
  key.client_id = strcpy(static_cast<char *>(zup_malloc(2)), "c");
  key.client_email = strcpy(static_cast<char *>(zup_malloc(10)), "x@sa.test");
  key.private_key = EVP_RSA_gen(2048);
  return key;
}

void Ask(benchmark::State &state, kest_call_credentials *creds) {
  kest_auth_metadata_context context = {"https://localhost/pkg.Service", "M", nullptr, nullptr};
  size_t entries = 0;
  for (auto _ : state) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_call_credentials_get_request_metadata(&exec_ctx, creds, nullptr, context, Count, &entries);
    kest_exec_ctx_finish(&exec_ctx);
  }
  // Using the total keeps the counting from being optimised away.
  benchmark::DoNotOptimize(entries);
}

void BM_AccessTokenMetadata(benchmark::State &state) {
  kest_call_credentials *creds = kest_access_token_credentials_create("token", nullptr);
  Ask(state, creds);
  kest_call_credentials_unref(creds);
}
BENCHMARK(BM_AccessTokenMetadata);

// A JWT cache hit: after the first call every answer comes from the cache.
void BM_CachedJwtMetadata(benchmark::State &state) {
  // Every run of this function builds new credentials, so its first iteration includes a signing,
  // spread over the iteration count.
  kest_call_credentials *creds =
      kest_service_account_jwt_access_credentials_create_from_auth_json_key(
          MakeKey(), kest_max_auth_token_lifetime());
  Ask(state, creds);
  kest_call_credentials_unref(creds);
}
BENCHMARK(BM_CachedJwtMetadata);

void BM_JwtEncodeAndSign(benchmark::State &state) {
  // One key serves all iterations, so its generation is not part of the signing time.
  kest_auth_json_key key = MakeKey();
  for (auto _ : state) {
    char *jwt = kest_jwt_encode_and_sign(&key, "https://localhost/pkg.Service",
                                         kest_max_auth_token_lifetime(), nullptr);
    benchmark::DoNotOptimize(jwt);
    zup_free(jwt);
  }
  kest_auth_json_key_destruct(&key);
}
BENCHMARK(BM_JwtEncodeAndSign);

// Parsing plus the RS256 check with a key at hand. With KEST_BENCH_JWT_DIR set (a folder
// written by test/scripts/jwt_tokens.py) it checks that folder's "rs256" token against
// its certificate, as bench/jwt_verify_vs_pyjwt.py does with PyJWT; else a token of its
// own.
void BM_JwtVerifyWithKey(benchmark::State &state) {
  std::string token;
  std::string audience = "https://localhost/pkg.Service";
  EVP_PKEY *key = nullptr;
  const char *dir = getenv("KEST_BENCH_JWT_DIR");
  if (dir != nullptr) {
    std::ifstream cert_in(std::string(dir) + "/cert.pem");
    std::stringstream cert_text;
    cert_text << cert_in.rdbuf();
    const std::string cert = cert_text.str();
    BIO *bio = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    X509 *x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // X509_get_pubkey returns a reference of its own, so the certificate can be freed at once. An
    // unreadable certificate leaves key null, which is caught before the loop.
    key = x509 != nullptr ? X509_get_pubkey(x509) : nullptr;
    X509_free(x509);
    std::ifstream tok_in(std::string(dir) + "/rs256.txt");
    std::getline(tok_in, token);
    const char *aud = getenv("KEST_BENCH_JWT_AUDIENCE");
    if (aud != nullptr) audience = aud;
  } else {
    kest_auth_json_key signer = MakeKey();
    char *jwt = kest_jwt_encode_and_sign(&signer, audience.c_str(), kest_max_auth_token_lifetime(),
                                         nullptr);
    token = jwt;
    zup_free(jwt);
    key = signer.private_key;
    // Destructing signer gives up its hold on the private key, so a second reference is taken for
    // the loop and released by EVP_PKEY_free at the end.
    EVP_PKEY_up_ref(key);
    kest_auth_json_key_destruct(&signer);
  }
  if (key == nullptr) {
    state.SkipWithError("no key");
    return;
  }
  for (auto _ : state) {
    // A rejected token ends the run, since its time would say nothing about a full check.
    if (kest_jwt_verify_with_key(token.c_str(), audience.c_str(), key) != KEST_JWT_VERIFIER_OK) {
      state.SkipWithError("token did not verify");
      break;
    }
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_JwtVerifyWithKey);

}  // namespace

BENCHMARK_MAIN();
