// The JWT verifier's parsing and checks without a key fetch: the input as a token checked
// against a fixed RSA key, and the input as a claims document checked on its own.

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <kest/support/slice.h>

#include "fuzz/fuzz_common.h"
#include "src/core/json/json_string.h"
#include "src/core/security/jwt_verifier.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  static EVP_PKEY *const key = EVP_RSA_gen(2048);
  const std::string text(reinterpret_cast<const char *>(data), size);
  kest_jwt_verify_with_key(text.c_str(), "https://svc.test/pkg.Service", key);

  zup_slice buffer = zup_slice_from_copied_buffer(text.data(), text.size());
  kest_json *json = kest_json_parse_string_with_len(
      reinterpret_cast<char *>(ZUP_SLICE_START_PTR(buffer)), ZUP_SLICE_LENGTH(buffer));
  if (json == nullptr) {
    zup_slice_unref(buffer);
    return 0;
  }
  kest_jwt_claims *claims = kest_jwt_claims_from_json(json, buffer);
  if (claims != nullptr) {
    kest_jwt_claims_check(claims, "https://svc.test/pkg.Service");
    kest_jwt_claims_destroy(claims);
  }
  return 0;
}
