/*
 * Verifies RSA-signed JWTs against public keys fetched over HTTP with TLS, or against a key the
 * caller already has. parse_token decodes the token into a verifier_cb_ctx, which owns the data of
 * one verification and travels through the HTTP callbacks as their user data. An e-mail issuer
 * leads straight to a key request, an allowed OpenID issuer first to its discovery document and
 * then to its keys. on_keys_retrieved checks the signature before the claims. In the asynchronous
 * form report ends the verification and frees the context, so nothing may touch the context
 * afterwards.
 */
#include "src/core/security/jwt_verifier.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/json/json_string.h"
#include "src/core/security/base64.h"
#include "src/core/security/credentials_hosts.h"
#include "src/core/security/credentials_tls_hook.h"
#include "src/core/security/evp_memory.h"
#include "src/core/security/json_token.h"
#include "src/core/security/jwt_issuer.h"
#include "src/core/security/printable_text.h"

// Time allowed for one HTTP request and counted anew by each fetch: with 60 s, discovery and the
// key request after it may take up to 120 s together.
zup_timespec kest_jwt_verifier_max_delay = {60, 0, ZUP_TIMESPAN};
// Tolerance for clocks that differ, applied to both "nbf" and "exp" in kest_jwt_claims_check.
zup_timespec kest_jwt_verifier_clock_skew = {60, 0, ZUP_TIMESPAN};

// Owns the tree and the buffer it was parsed in; the four texts are borrowed from them and live as
// long as this object. A null text means that the token has no such claim.
struct kest_jwt_claims {
  const char *sub;
  const char *iss;
  const char *aud;
  const char *jti;
  zup_timespec iat;
  zup_timespec exp;
  zup_timespec nbf;
  kest_json *json;
  zup_slice buffer;
};

// The mappings and issuers are the verifier's own copies, filled in kest_jwt_verifier_create and
// only read while tokens are verified.
struct kest_jwt_verifier {
  kest_jwt_verifier_email_key_mapping *mappings;
  size_t num_mappings;
  size_t allocated_mappings;
  char **openid_issuers;
  size_t num_openid_issuers;
  kest_httpcli_context http_ctx;
};

namespace {

// Attacker-controlled texts in log lines are cut here.
constexpr size_t kMaxLoggedBytes = 128;
constexpr char kOpenIdConfigPath[] = "/.well-known/openid-configuration";
constexpr char kX509PathSuffix[] = "/robot/v1/metadata/x509";

std::string printable(const char *text) { return kest_printable_text(text, kMaxLoggedBytes); }

void log_invalid_field(const char *name, const kest_json *value) {
  zup_log(ZUP_ERROR, "Invalid %s field [%s]", name,
          printable(value->value != nullptr ? value->value : "").c_str());
}

// Decoded JOSE header: the member texts point into buffer.
struct jose_header {
  const char *alg;
  const char *kid;
  const char *typ;
  zup_slice buffer;
};

void jose_header_destroy(jose_header *h) {
  if (h == nullptr) return;
  zup_slice_unref(h->buffer);
  zup_free(h);
}

// URL-safe base64 of text [begin, end), parsed as JSON in place in the returned
// buffer. NULL after an ERROR line.
kest_json *parse_json_part(const char *begin, size_t length, zup_slice *buffer) {
  *buffer = kest_base64_decode_with_len(begin, length, 1);
  // A part that decodes to nothing is refused like bad base64, so a token that starts with a dot
  // ends here.
  if (ZUP_SLICE_IS_EMPTY(*buffer)) {
    zup_log(ZUP_ERROR, "Invalid base64.");
    return nullptr;
  }
  kest_json *json = kest_json_parse_string_with_len(
      reinterpret_cast<char *>(ZUP_SLICE_START_PTR(*buffer)), ZUP_SLICE_LENGTH(*buffer));
  if (json == nullptr) {
    zup_log(ZUP_ERROR, "JSON parsing error.");
    // After a failure the caller has nothing to release; after success it owns both the tree and
    // the buffer.
    zup_slice_unref(*buffer);
    *buffer = zup_empty_slice();
  }
  return json;
}

// Only the RSA algorithms: "none" and the HMAC ones would let the token choose to be
// checked with no key or with a public one as the secret.
bool is_supported_alg(const char *alg) {
  // The match is case-sensitive. The names must stay in step with openssl_digest_from_algorithm,
  // because signature_is_valid asserts that a digest exists for the header's alg.
  return strcmp(alg, "RS256") == 0 || strcmp(alg, "RS384") == 0 || strcmp(alg, "RS512") == 0;
}

// Takes over json and buffer, also when it fails. Unknown members are ignored; a repeated member
// is checked each time and its last value stays.
jose_header *jose_header_from_json(kest_json *json, zup_slice buffer) {
  auto *h = static_cast<jose_header *>(zup_malloc(sizeof(jose_header)));
  memset(h, 0, sizeof(*h));
  h->buffer = buffer;
  bool ok = json->type == KEST_JSON_OBJECT;
  for (const kest_json *cur = json->child; ok && cur != nullptr; cur = cur->next) {
    if (strcmp(cur->key, "alg") == 0) {
      if (cur->type != KEST_JSON_STRING || !is_supported_alg(cur->value)) {
        zup_log(ZUP_ERROR, "Invalid alg field [%s]",
                printable(cur->value != nullptr ? cur->value : "").c_str());
        ok = false;
      } else {
        h->alg = cur->value;
      }
    } else if (strcmp(cur->key, "typ") == 0 || strcmp(cur->key, "kid") == 0) {
      if (cur->type != KEST_JSON_STRING) {
        log_invalid_field(cur->key, cur);
        // Only "typ" and "kid" reach this branch, so the first letter is enough to tell them
        // apart.
        ok = false;
      } else if (cur->key[0] == 't') {
        h->typ = cur->value;
      } else {
        h->kid = cur->value;
      }
    }
  }
  if (ok && h->alg == nullptr) {
    zup_log(ZUP_ERROR, "Missing alg field.");
    ok = false;
  }
  // The tree can go now, since the texts kept in the header lie in the buffer and not in the
  // nodes.
  kest_json_destroy(json);
  if (!ok) {
    jose_header_destroy(h);
    return nullptr;
  }
  return h;
}

// A time claim as whole 64-bit seconds; the zero time for a non-number (logged).
zup_timespec time_from_json(const kest_json *json, const char *name) {
  zup_timespec t = zup_time_0(ZUP_CLOCK_REALTIME);
  if (json->type != KEST_JSON_NUMBER) {
    log_invalid_field(name, json);
    return t;
  }
  errno = 0;
  // strtoll saturates out-of-range values.
  t.tv_sec = strtoll(json->value, nullptr, 10);
  return t;
}

bool string_claim(const kest_json *json, const char *name, const char **out) {
  if (json->type != KEST_JSON_STRING) {
    log_invalid_field(name, json);
    return false;
  }
  *out = json->value;
  return true;
}

// The zero time doubles as the failure sign of time_from_json, so a claim whose number is 0 is
// refused as well, in that case without a log line.
bool time_claim(const kest_json *json, const char *name, zup_timespec *out) {
  *out = time_from_json(json, name);
  return zup_time_cmp(*out, zup_time_0(ZUP_CLOCK_REALTIME)) != 0;
}

// One verification, from the end of parsing to the report.
struct verifier_cb_ctx {
  kest_jwt_verifier *verifier;
  kest_pollset *pollset;
  jose_header *header;
  kest_jwt_claims *claims;
  char *audience;
  zup_slice signature;
  zup_slice signed_data;
  void *user_data;
  kest_jwt_verification_done_cb user_cb;
};

void verifier_cb_ctx_destroy(verifier_cb_ctx *ctx) {
  zup_free(ctx->audience);
  kest_jwt_claims_destroy(ctx->claims);
  zup_slice_unref(ctx->signature);
  zup_slice_unref(ctx->signed_data);
  jose_header_destroy(ctx->header);
  zup_free(ctx);
}

// Reports once and ends the verification. claims, when given, go to the callback.
void report(verifier_cb_ctx *ctx, kest_jwt_verifier_status status) {
  kest_jwt_claims *claims = nullptr;
  if (status == KEST_JWT_VERIFIER_OK) {
    claims = ctx->claims;
    // Ownership passes to the callback. Without this reset the destroy call below would free
    // claims that the user now holds. With any other status the claims stay here and are freed
    // along with the context.
    ctx->claims = nullptr;
  }
  ctx->user_cb(ctx->user_data, status, claims);
  verifier_cb_ctx_destroy(ctx);
}

// A response body parsed in place in its own copy: the response lives only during the
// HTTP callback.
struct ParsedBody {
  kest::ZupPtr<char> text;
  kest_json *json = nullptr;
  // The destructor body runs before the members are destroyed, so the tree goes first and the text
  // it points into second.
  ~ParsedBody() {
    if (json != nullptr) kest_json_destroy(json);
  }
};

bool parse_response(const kest_httpcli_response *response, ParsedBody *out) {
  if (response == nullptr) {
    zup_log(ZUP_ERROR, "HTTP response is NULL.");
    return false;
  }
  if (response->status != 200) {
    zup_log(ZUP_ERROR, "Call to http server failed with error %d.", response->status);
    return false;
  }
  // One byte more than the body, for the terminator written below.
  out->text.reset(static_cast<char *>(zup_malloc(response->body_length + 1)));
  // An empty body may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (response->body_length > 0) memcpy(out->text.get(), response->body, response->body_length);
  out->text.get()[response->body_length] = 0;
  out->json = kest_json_parse_string_with_len(out->text.get(), response->body_length);
  if (out->json == nullptr) {
    zup_log(ZUP_ERROR, "Invalid JSON found in response.");
    return false;
  }
  return true;
}

// Gives the first member of that name. A null tree or one that is not an object simply has no
// members, so callers need not check the type first.
const kest_json *find_member(const kest_json *json, const char *name) {
  if (json == nullptr || json->type != KEST_JSON_OBJECT) return nullptr;
  for (const kest_json *cur = json->child; cur != nullptr; cur = cur->next) {
    if (cur->key != nullptr && strcmp(cur->key, name) == 0) return cur;
  }
  return nullptr;
}

// An absent member and one of another type both give null. The text belongs to the tree.
const char *string_member(const kest_json *json, const char *name) {
  const kest_json *m = find_member(json, name);
  return m != nullptr && m->type == KEST_JSON_STRING ? m->value : nullptr;
}

// Both paths accept RSA keys only: the verification digests are RSASSA-PKCS1-v1_5.
bool require_rsa(const EVP_PKEY *key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return true;
  const char *name = EVP_PKEY_get0_type_name(key);
  zup_log(ZUP_ERROR, "Unsupported key type %s.", name != nullptr ? name : "unknown");
  return false;
}

// Reads the decoded bytes as an unsigned big-endian number: "AQAB" decodes to 01 00 01, which is
// 65537. The caller owns the result.
BIGNUM *bignum_from_base64(const kest_json *json, const char *name) {
  if (json->type != KEST_JSON_STRING) {
    log_invalid_field(name, json);
    return nullptr;
  }
  zup_slice bin = kest_base64_decode(json->value, 1);
  if (ZUP_SLICE_IS_EMPTY(bin)) {
    zup_log(ZUP_ERROR, "Invalid base64 for big num.");
    return nullptr;
  }
  BIGNUM *bn =
      BN_bin2bn(ZUP_SLICE_START_PTR(bin), static_cast<int>(ZUP_SLICE_LENGTH(bin)), nullptr);
  zup_slice_unref(bin);
  return bn;
}

// Builds a public key from the modulus "n" and the exponent "e", and the caller owns it. If a name
// is repeated the last value is used, but an earlier one that cannot be decoded already ends the
// search.
EVP_PKEY *rsa_key_from_jwk(const kest_json *jwk) {
  kest::UniquePtr<BIGNUM> n;
  kest::UniquePtr<BIGNUM> e;
  for (const kest_json *cur = jwk->child; cur != nullptr; cur = cur->next) {
    if (strcmp(cur->key, "n") == 0) {
      n.reset(bignum_from_base64(cur, "n"));
      if (n == nullptr) return nullptr;
    } else if (strcmp(cur->key, "e") == 0) {
      e.reset(bignum_from_base64(cur, "e"));
      if (e == nullptr) return nullptr;
    }
  }
  if (n == nullptr || e == nullptr) {
    zup_log(ZUP_ERROR, "Missing RSA public key field.");
    return nullptr;
  }
  kest::UniquePtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  kest::UniquePtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // The builder keeps only pointers to n and e until OSSL_PARAM_BLD_to_param copies them, so both
  // numbers must stay alive up to that call.
  if (bld == nullptr || pctx == nullptr ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    zup_log(ZUP_ERROR, "Could not create rsa key.");
    return nullptr;
  }
  kest::UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  EVP_PKEY *key = nullptr;
  if (params == nullptr || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    zup_log(ZUP_ERROR, "Could not create rsa key.");
    return nullptr;
  }
  return key;
}

// Reaching this function settles the kind of key set. Each failure below has its own log line, and
// done tells find_verification_key not to add another.
EVP_PKEY *key_from_jwks(const kest_json *keys, const char *kid, const char *alg, bool *done) {
  *done = true;
  if (keys->type != KEST_JSON_ARRAY) {
    zup_log(ZUP_ERROR, "Unexpected value type of keys property in jwks key set.");
    return nullptr;
  }
  for (const kest_json *jwk = keys->child; jwk != nullptr; jwk = jwk->next) {
    if (jwk->type != KEST_JSON_OBJECT) continue;
    const char *key_alg = string_member(jwk, "alg");
    const char *key_kid = string_member(jwk, "kid");
    const char *kty = string_member(jwk, "kty");
    // Both kid and alg must match, so an entry without an alg is skipped even if its kid fits.
    if (key_alg == nullptr || key_kid == nullptr || kty == nullptr || strcmp(key_kid, kid) != 0 ||
        strcmp(key_alg, alg) != 0) {
      continue;
    }
    // The first entry with the right kid and alg decides: if its type is wrong or its numbers are
    // bad, no later entry is tried.
    if (strcmp(kty, "RSA") != 0) {
      zup_log(ZUP_ERROR, "Unsupported key type %s.", printable(kty).c_str());
      return nullptr;
    }
    return rsa_key_from_jwk(jwk);
  }
  zup_log(ZUP_ERROR, "Could not find matching key in key set for kid=%s and alg=%s",
          printable(kid).c_str(), alg);
  return nullptr;
}

EVP_PKEY *key_from_x509(const char *pem) {
  const size_t len = strlen(pem);
  // BIO_new_mem_buf takes the length as an int, so the cast below must not overflow.
  ZUP_ASSERT(len < INT_MAX);
  kest::UniquePtr<BIO> bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
  kest::UniquePtr<X509> cert(
      bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char *>(""))
                     : nullptr);
  if (cert == nullptr) {
    zup_log(ZUP_ERROR, "Unable to parse x509 cert.");
    return nullptr;
  }
  // Returns a reference of its own, so the key outlives the certificate that is freed on return.
  kest::UniquePtr<EVP_PKEY> key(X509_get_pubkey(cert.get()));
  if (key == nullptr) {
    zup_log(ZUP_ERROR, "Cannot find public key in X509 cert.");
    return nullptr;
  }
  return key.release();
}

// Handles two layouts: an object with a "keys" member is read as a JWK set, any other as a map
// from key id to PEM certificate. Returns an owned RSA key or null, with the reason logged.
EVP_PKEY *find_verification_key(const kest_json *key_set, const char *kid, const char *alg) {
  kest::UniquePtr<EVP_PKEY> key;
  bool done = false;
  const kest_json *keys = find_member(key_set, "keys");
  if (keys != nullptr) {
    key.reset(key_from_jwks(keys, kid, alg, &done));
  } else {
    // In this layout alg plays no part in the lookup; the type check at the end is what ties the
    // key to the RSA algorithms.
    const char *pem = string_member(key_set, kid);
    if (pem != nullptr) {
      key.reset(key_from_x509(pem));
      done = true;
    }
  }
  if (key == nullptr) {
    if (!done) {
      zup_log(ZUP_ERROR, "Could not find verification key with kid %s.", printable(kid).c_str());
    }
    return nullptr;
  }
  // A certificate can carry a key of another type, such as an elliptic curve one, so the type is
  // checked here for both layouts.
  if (!require_rsa(key.get())) return nullptr;
  return key.release();
}

bool signature_is_valid(EVP_PKEY *key, const char *alg, zup_slice signature,
                        zup_slice signed_data) {
  const EVP_MD *md = openssl_digest_from_algorithm(alg);
  // Cannot fire for a parsed header, because jose_header_from_json accepts only names that have a
  // digest.
  ZUP_ASSERT(md != NULL);
  kest::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) {
    zup_log(ZUP_ERROR, "Could not create EVP_MD_CTX.");
    return false;
  }
  // No padding is set on the key context, so an RSA key gets the OpenSSL default, PKCS #1 v1.5,
  // which is the scheme of the RS algorithms.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
    zup_log(ZUP_ERROR, "EVP_DigestVerifyInit failed.");
    return false;
  }
  if (EVP_DigestVerifyUpdate(ctx.get(), ZUP_SLICE_START_PTR(signed_data),
                             ZUP_SLICE_LENGTH(signed_data)) != 1) {
    zup_log(ZUP_ERROR, "EVP_DigestVerifyUpdate failed.");
    return false;
  }
  // Only 1 means a match. A mismatch gives 0 and other errors may give a negative value, so
  // testing for non-zero would accept a failed check.
  if (EVP_DigestVerifyFinal(ctx.get(), ZUP_SLICE_START_PTR(signature),
                            ZUP_SLICE_LENGTH(signature)) != 1) {
    zup_log(ZUP_ERROR, "JWT signature verification failed.");
    return false;
  }
  return true;
}

// Last step of both fetch paths. body and key are locals, so they are released on return, after
// the user's callback has run.
void on_keys_retrieved(kest_exec_ctx * /*exec_ctx*/, void *user_data,
                       const kest_httpcli_response *response) {
  auto *ctx = static_cast<verifier_cb_ctx *>(user_data);
  ParsedBody body;
  if (!parse_response(response, &body)) {
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  // kid cannot be null here: retrieve_key_and_verify ends the verification before any request when
  // the header has none.
  kest::UniquePtr<EVP_PKEY> key(
      find_verification_key(body.json, ctx->header->kid, ctx->header->alg));
  if (key == nullptr) {
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  // The signature comes first, so a time or audience status is reported only for a token that the
  // key has really signed.
  if (!signature_is_valid(key.get(), ctx->header->alg, ctx->signature, ctx->signed_data)) {
    report(ctx, KEST_JWT_VERIFIER_BAD_SIGNATURE);
    return;
  }
  report(ctx, kest_jwt_claims_check(ctx->claims, ctx->audience));
}

// Hands ctx to the request as user data, so from here on on_response is responsible for ending the
// verification.
void fetch(kest_exec_ctx *exec_ctx, verifier_cb_ctx *ctx, const std::string &host,
           const std::string &path, kest_httpcli_response_cb on_response) {
  kest_httpcli_request req;
  memset(&req, 0, sizeof(req));
  req.host = const_cast<char *>(host.c_str());
  req.path = const_cast<char *>(path.c_str());
  req.handshaker = kest_credentials_tls_handshaker();
  kest_httpcli_get(exec_ctx, &ctx->verifier->http_ctx, ctx->pollset, &req,
                   zup_time_add(zup_now(ZUP_CLOCK_REALTIME), kest_jwt_verifier_max_delay),
                   on_response, ctx);
}

// Middle step of the OpenID path: takes the key-set address out of the discovery document and
// starts the second request with the same context.
void on_openid_config_retrieved(kest_exec_ctx *exec_ctx, void *user_data,
                                const kest_httpcli_response *response) {
  auto *ctx = static_cast<verifier_cb_ctx *>(user_data);
  ParsedBody body;
  if (!parse_response(response, &body)) {
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  const kest_json *jwks_uri = find_member(body.json, "jwks_uri");
  if (jwks_uri == nullptr) {
    zup_log(ZUP_ERROR, "Could not find jwks_uri in openid config.");
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  if (jwks_uri->type != KEST_JSON_STRING) {
    log_invalid_field("jwks_uri", jwks_uri);
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  // Copied out: the tree dies with this callback.
  std::string host;
  std::string path;
  // The parser below refuses another scheme too; testing it first only gives that case its own log
  // line.
  if (strncmp(jwks_uri->value, "https://", 8) != 0) {
    zup_log(ZUP_ERROR, "Invalid non https jwks_uri: %s.", printable(jwks_uri->value).c_str());
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  if (!kest_jwt_https_url_parse(jwks_uri->value, &host, &path)) {
    zup_log(ZUP_ERROR, "Invalid jwks_uri: %s.", printable(jwks_uri->value).c_str());
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  // The parser returns an empty path for a URL that is just a host, but a request needs at least
  // "/".
  fetch(exec_ctx, ctx, host, path.empty() ? "/" : path, on_keys_retrieved);
}

// The whole domain must be equal, case included, so a mapping for a domain does not cover its
// subdomains.
const kest_jwt_verifier_email_key_mapping *find_mapping(const kest_jwt_verifier *v,
                                                        const std::string &domain) {
  for (size_t i = 0; i < v->num_mappings; i++) {
    if (domain == v->mappings[i].email_domain) return &v->mappings[i];
  }
  return nullptr;
}

// Compares byte for byte: an allowed issuer that ends in a slash does not match the same issuer
// without it.
bool is_allowed_openid_issuer(const kest_jwt_verifier *v, const char *issuer) {
  for (size_t i = 0; i < v->num_openid_issuers; i++) {
    if (strcmp(v->openid_issuers[i], issuer) == 0) return true;
  }
  return false;
}

// Starts the first key request, or reports KEY_RETRIEVAL_ERROR before any request.
void retrieve_key_and_verify(kest_exec_ctx *exec_ctx, verifier_cb_ctx *ctx) {
  // The issuer is not verified yet at this point. It only selects among the configured mappings
  // and allowed issuers, and an issuer that fits none of them ends the verification without a
  // request.
  const char *iss = ctx->claims->iss;
  if (ctx->header->kid == nullptr) {
    zup_log(ZUP_ERROR, "Missing kid in jose header.");
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  if (iss == nullptr) {
    zup_log(ZUP_ERROR, "Missing iss in claims.");
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  // An '@' selects the e-mail path for good. A URL that contains one ends there as well, since the
  // e-mail parser refuses the slashes in front of the '@'.
  if (strchr(iss, '@') != nullptr) {
    std::string domain;
    if (!kest_jwt_email_issuer_parse(iss, &domain)) {
      zup_log(ZUP_ERROR, "Invalid issuer email %s.", printable(iss).c_str());
      report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
      return;
    }
    const kest_jwt_verifier_email_key_mapping *mapping = find_mapping(ctx->verifier, domain);
    if (mapping == nullptr) {
      zup_log(ZUP_ERROR, "Missing mapping for issuer email.");
      report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
      return;
    }
    const char *prefix = mapping->key_url_prefix;
    const char *slash = strchr(prefix, '/');
    // The prefix is split at its first slash: for "keys.example/certs" the host is "keys.example"
    // and the path "/certs", and the encoded issuer is added as one more segment. A prefix without
    // a slash is all host.
    const std::string host = slash != nullptr ? std::string(prefix, slash) : prefix;
    std::string path = slash != nullptr ? std::string(slash) : "";
    path += "/" + kest_jwt_path_segment_encode(iss);
    fetch(exec_ctx, ctx, host, path, on_keys_retrieved);
    return;
  }
  // The list is consulted before the text is parsed, so an issuer nobody configured never gets as
  // far as choosing a host.
  if (!is_allowed_openid_issuer(ctx->verifier, iss)) {
    zup_log(ZUP_ERROR, "Issuer %s is not an allowed OpenID issuer.", printable(iss).c_str());
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  std::string host;
  std::string path;
  if (!kest_jwt_https_url_parse(iss, &host, &path)) {
    zup_log(ZUP_ERROR, "Invalid OpenID issuer %s.", printable(iss).c_str());
    report(ctx, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    return;
  }
  // The parsed path has no trailing slash, so an issuer path of /tenant or /tenant/ gives the same
  // discovery path with a single slash between the parts.
  fetch(exec_ctx, ctx, host, path + kOpenIdConfigPath, on_openid_config_retrieved);
}

// Keeps one entry per domain: a second call with the same domain replaces the prefix, so the last
// caller wins. Both texts are copied.
void add_mapping(kest_jwt_verifier *v, const char *email_domain, const char *key_url_prefix) {
  for (size_t i = 0; i < v->num_mappings; i++) {
    if (strcmp(v->mappings[i].email_domain, email_domain) == 0) {
      zup_free(v->mappings[i].key_url_prefix);
      v->mappings[i].key_url_prefix = zup_strdup(key_url_prefix);
      return;
    }
  }
  // The array does not grow; kest_jwt_verifier_create must have reserved room for each distinct
  // domain.
  ZUP_ASSERT(v->num_mappings < v->allocated_mappings);
  v->mappings[v->num_mappings].email_domain = zup_strdup(email_domain);
  v->mappings[v->num_mappings].key_url_prefix = zup_strdup(key_url_prefix);
  v->num_mappings++;
  ZUP_ASSERT(v->num_mappings <= v->allocated_mappings);
}

}  // namespace

const char *kest_jwt_verifier_status_to_string(kest_jwt_verifier_status status) {
  // There is no default label, so a compiler that checks enum switches can point out a status
  // added later.
  switch (status) {
    case KEST_JWT_VERIFIER_OK: return "OK";
    case KEST_JWT_VERIFIER_BAD_SIGNATURE: return "BAD_SIGNATURE";
    case KEST_JWT_VERIFIER_BAD_FORMAT: return "BAD_FORMAT";
    case KEST_JWT_VERIFIER_BAD_AUDIENCE: return "BAD_AUDIENCE";
    case KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR: return "KEY_RETRIEVAL_ERROR";
    case KEST_JWT_VERIFIER_TIME_CONSTRAINT_FAILURE: return "TIME_CONSTRAINT_FAILURE";
    case KEST_JWT_VERIFIER_GENERIC_ERROR: return "GENERIC_ERROR";
  }
  return "UNKNOWN";
}

// Takes over json and buffer, also when it returns null. Each known claim is type-checked, the
// first bad one stops the loop, and unknown claims stay reachable only through the tree. If a
// claim is repeated, its last value is kept.
kest_jwt_claims *kest_jwt_claims_from_json(kest_json *json, zup_slice buffer) {
  auto *claims = static_cast<kest_jwt_claims *>(zup_malloc(sizeof(kest_jwt_claims)));
  memset(claims, 0, sizeof(*claims));
  // Stored before any check, so that the destroy call on the failure path releases them.
  claims->json = json;
  claims->buffer = buffer;
  // An absent time claim keeps these infinite values, so the comparisons in kest_jwt_claims_check
  // then hold at any time.
  claims->iat = zup_inf_past(ZUP_CLOCK_REALTIME);
  claims->nbf = zup_inf_past(ZUP_CLOCK_REALTIME);
  claims->exp = zup_inf_future(ZUP_CLOCK_REALTIME);
  bool ok = json->type == KEST_JSON_OBJECT;
  for (const kest_json *cur = json->child; ok && cur != nullptr; cur = cur->next) {
    const char *key = cur->key;
    if (strcmp(key, "sub") == 0) {
      ok = string_claim(cur, key, &claims->sub);
    } else if (strcmp(key, "iss") == 0) {
      ok = string_claim(cur, key, &claims->iss);
    } else if (strcmp(key, "aud") == 0) {
      ok = string_claim(cur, key, &claims->aud);
    } else if (strcmp(key, "jti") == 0) {
      ok = string_claim(cur, key, &claims->jti);
    } else if (strcmp(key, "iat") == 0) {
      ok = time_claim(cur, key, &claims->iat);
    } else if (strcmp(key, "exp") == 0) {
      ok = time_claim(cur, key, &claims->exp);
    } else if (strcmp(key, "nbf") == 0) {
      ok = time_claim(cur, key, &claims->nbf);
    }
  }
  if (!ok) {
    kest_jwt_claims_destroy(claims);
    return nullptr;
  }
  return claims;
}

void kest_jwt_claims_destroy(kest_jwt_claims *claims) {
  if (claims == nullptr) return;
  // The tree goes before the buffer, because its texts lie in the buffer.
  kest_json_destroy(claims->json);
  zup_slice_unref(claims->buffer);
  zup_free(claims);
}

// This and the text getters below return borrowed pointers, valid until the claims are destroyed.
const kest_json *kest_jwt_claims_json(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->json : nullptr;
}
const char *kest_jwt_claims_subject(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->sub : nullptr;
}
const char *kest_jwt_claims_issuer(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->iss : nullptr;
}
const char *kest_jwt_claims_id(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->jti : nullptr;
}
const char *kest_jwt_claims_audience(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->aud : nullptr;
}
// The time getters answer null claims with the same infinite value that an absent claim has, so
// callers cannot tell the two apart.
zup_timespec kest_jwt_claims_issued_at(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->iat : zup_inf_past(ZUP_CLOCK_REALTIME);
}
zup_timespec kest_jwt_claims_expires_at(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->exp : zup_inf_future(ZUP_CLOCK_REALTIME);
}
zup_timespec kest_jwt_claims_not_before(const kest_jwt_claims *claims) {
  return claims != nullptr ? claims->nbf : zup_inf_past(ZUP_CLOCK_REALTIME);
}

// Checks the time window and then the audience; "iat" and the issuer play no part in the result.
kest_jwt_verifier_status kest_jwt_claims_check(const kest_jwt_claims *claims,
                                               const char *audience) {
  ZUP_ASSERT(claims != NULL);
  const zup_timespec now = zup_now(ZUP_CLOCK_REALTIME);
  // The limit itself still passes: with the clock at exactly 1000 and a skew of 60, an nbf of 1060
  // is accepted and 1061 is not.
  if (zup_time_cmp(zup_time_add(now, kest_jwt_verifier_clock_skew), claims->nbf) < 0) {
    zup_log(ZUP_ERROR, "JWT is not valid yet.");
    return KEST_JWT_VERIFIER_TIME_CONSTRAINT_FAILURE;
  }
  // The mirror case: at 1000 with a skew of 60, an exp of 940 is still accepted and 939 is not.
  if (zup_time_cmp(zup_time_sub(now, kest_jwt_verifier_clock_skew), claims->exp) > 0) {
    zup_log(ZUP_ERROR, "JWT is expired.");
    return KEST_JWT_VERIFIER_TIME_CONSTRAINT_FAILURE;
  }
  // With no audience on either side there is nothing to compare. If only one side has one, the
  // test below fails and the result is a mismatch.
  if (audience == nullptr && claims->aud == nullptr) return KEST_JWT_VERIFIER_OK;
  if (audience != nullptr && claims->aud != nullptr && strcmp(audience, claims->aud) == 0) {
    return KEST_JWT_VERIFIER_OK;
  }
  zup_log(ZUP_ERROR, "Audience mismatch: expected %s and found %s.", printable(audience).c_str(),
          printable(claims->aud).c_str());
  return KEST_JWT_VERIFIER_BAD_AUDIENCE;
}

kest_jwt_verifier *kest_jwt_verifier_create(const kest_jwt_verifier_email_key_mapping *mappings,
                                            size_t num_mappings, const char *const *openid_issuers,
                                            size_t num_openid_issuers) {
  auto *v = static_cast<kest_jwt_verifier *>(zup_malloc(sizeof(kest_jwt_verifier)));
  memset(v, 0, sizeof(*v));
  kest_httpcli_context_init(&v->http_ctx);
  // One slot more than the caller's mappings, for the built-in one.
  v->allocated_mappings = num_mappings + 1;
  v->mappings = static_cast<kest_jwt_verifier_email_key_mapping *>(
      zup_malloc(v->allocated_mappings * sizeof(kest_jwt_verifier_email_key_mapping)));
  const kest_credentials_hosts hosts = kest_credentials_hosts_get();
  const std::string builtin_prefix = std::string(hosts.jwt_key_host) + kX509PathSuffix;
  // The built-in mapping goes in first, so a caller's mapping for the same domain replaces its
  // prefix. In the other order the built-in one would win.
  add_mapping(v, hosts.jwt_email_domain, builtin_prefix.c_str());
  for (size_t i = 0; i < num_mappings; i++) {
    add_mapping(v, mappings[i].email_domain, mappings[i].key_url_prefix);
  }
  v->num_openid_issuers = num_openid_issuers;
  if (num_openid_issuers > 0) {
    // The issuers are copied, so the caller may release its array after the call. With none given
    // the pointer stays null from the memset, and each OpenID issuer is refused.
    v->openid_issuers = static_cast<char **>(zup_malloc(num_openid_issuers * sizeof(char *)));
    for (size_t i = 0; i < num_openid_issuers; i++) {
      v->openid_issuers[i] = zup_strdup(openid_issuers[i]);
    }
  }
  return v;
}

// Must not run while a verification is pending, since its context still points to this verifier.
void kest_jwt_verifier_destroy(kest_jwt_verifier *v) {
  if (v == nullptr) return;
  kest_httpcli_context_destroy(&v->http_ctx);
  for (size_t i = 0; i < v->num_mappings; i++) {
    zup_free(v->mappings[i].email_domain);
    zup_free(v->mappings[i].key_url_prefix);
  }
  zup_free(v->mappings);
  for (size_t i = 0; i < v->num_openid_issuers; i++) zup_free(v->openid_issuers[i]);
  zup_free(v->openid_issuers);
  zup_free(v);
}

namespace {

// Parses the token into a verification record (without verifier, pollset or callback),
// or NULL for a malformed token (logged).
verifier_cb_ctx *parse_token(const char *jwt, const char *audience) {
  // Only the first two dots matter here: the header lies before the first, the claims between them
  // and the signature after the second.
  const char *dot1 = strchr(jwt, '.');
  const char *dot2 = dot1 != nullptr ? strchr(dot1 + 1, '.') : nullptr;
  if (dot2 == nullptr) {
    zup_log(ZUP_ERROR, "JWT has fewer than three parts.");
    return nullptr;
  }
  zup_slice header_buffer;
  kest_json *header_json = parse_json_part(jwt, static_cast<size_t>(dot1 - jwt), &header_buffer);
  jose_header *header =
      header_json != nullptr ? jose_header_from_json(header_json, header_buffer) : nullptr;
  // Nothing is left to free at this point: whichever step failed has released the tree and the
  // buffer itself.
  if (header == nullptr) return nullptr;
  zup_slice claims_buffer;
  kest_json *claims_json =
      parse_json_part(dot1 + 1, static_cast<size_t>(dot2 - dot1 - 1), &claims_buffer);
  kest_jwt_claims *claims =
      claims_json != nullptr ? kest_jwt_claims_from_json(claims_json, claims_buffer) : nullptr;
  // The signature is decoded only once the claims have passed; until then the empty slice keeps
  // the shared cleanup below valid.
  zup_slice signature = claims != nullptr ? kest_base64_decode(dot2 + 1, 1) : zup_empty_slice();
  // An empty signature counts as a malformed token, so it ends as BAD_FORMAT and not as
  // BAD_SIGNATURE.
  if (claims == nullptr || ZUP_SLICE_IS_EMPTY(signature)) {
    zup_slice_unref(signature);
    kest_jwt_claims_destroy(claims);
    jose_header_destroy(header);
    return nullptr;
  }
  auto *ctx = static_cast<verifier_cb_ctx *>(zup_malloc(sizeof(verifier_cb_ctx)));
  // Leaves the verifier, pollset and callback fields null. kest_jwt_verifier_verify sets them, and
  // kest_jwt_verify_with_key does without them.
  memset(ctx, 0, sizeof(*ctx));
  ctx->header = header;
  ctx->claims = claims;
  ctx->audience = zup_strdup(audience);
  ctx->signature = signature;
  // The signature covers the token's own text up to the second dot.
  ctx->signed_data = zup_slice_from_copied_buffer(jwt, static_cast<size_t>(dot2 - jwt));
  return ctx;
}

}  // namespace

// The callback may run before this function returns: a malformed token, an absent kid or a refused
// issuer is reported without any request.
void kest_jwt_verifier_verify(kest_exec_ctx *exec_ctx, kest_jwt_verifier *verifier,
                              kest_pollset *pollset, const char *jwt, const char *audience,
                              kest_jwt_verification_done_cb cb, void *user_data) {
  ZUP_ASSERT(verifier != NULL && jwt != NULL && audience != NULL && cb != NULL);
  verifier_cb_ctx *ctx = parse_token(jwt, audience);
  if (ctx == nullptr) {
    // There is no context yet, so report cannot be used and the callback is called directly.
    cb(user_data, KEST_JWT_VERIFIER_BAD_FORMAT, nullptr);
    return;
  }
  // These four fields must be set before the next step, which may already report through them.
  ctx->verifier = verifier;
  ctx->pollset = pollset;
  ctx->user_data = user_data;
  ctx->user_cb = cb;
  retrieve_key_and_verify(exec_ctx, ctx);
}

// The same checks without any request, on the caller's thread. The key stays with the caller, and
// neither kid nor iss is needed.
kest_jwt_verifier_status kest_jwt_verify_with_key(const char *jwt, const char *audience,
                                                  EVP_PKEY *key) {
  verifier_cb_ctx *ctx = parse_token(jwt, audience);
  if (ctx == nullptr) return KEST_JWT_VERIFIER_BAD_FORMAT;
  kest_jwt_verifier_status status = KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR;
  // A key of another type leaves the status at KEY_RETRIEVAL_ERROR, the same result the fetching
  // path gives for such a key.
  if (require_rsa(key)) {
    status = signature_is_valid(key, ctx->header->alg, ctx->signature, ctx->signed_data)
                 ? kest_jwt_claims_check(ctx->claims, ctx->audience)
                 : KEST_JWT_VERIFIER_BAD_SIGNATURE;
  }
  verifier_cb_ctx_destroy(ctx);
  return status;
}
