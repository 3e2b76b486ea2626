/*
 * Reads service-account keys and refresh tokens from JSON and signs JWTs with such a key. Parsed
 * results own copies of their texts, so they outlive the JSON tree, and carry a type that marks
 * them valid only once every required member has been read. Signing builds a header and a claims
 * object, encodes both, signs the joined text and appends the encoded signature. An override, when
 * set, replaces that whole signing path.
 */
#include "src/core/security/json_token.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include <openssl/pem.h>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/json/json_string.h"
#include "src/core/security/base64.h"
#include "src/core/security/evp_memory.h"

namespace {

// Atomic so that it can be set while other threads are signing; null means the built-in signer is
// used.
std::atomic<kest_jwt_encode_and_sign_override> g_jwt_encode_and_sign_override{nullptr};

// Key files: the first member of a name counts.
const char *first_string_member(const kest_json *json, const char *name) {
  for (const kest_json *child = json->child; child != nullptr; child = child->next) {
    if (child->key != nullptr && strcmp(child->key, name) == 0) {
      // A first match of the wrong type ends the search: {"type": 1, "type": "x"} counts as
      // missing, although a string follows. The value returned otherwise belongs to the tree.
      if (child->type != KEST_JSON_STRING) break;
      return child->value;
    }
  }
  zup_log(ZUP_ERROR, "Invalid or missing %s property.", name);
  return nullptr;
}

// Writes out only on success, so a field that was zeroed beforehand stays null when its member is
// missing. The copy is the caller's to free.
bool copy_member(const kest_json *json, const char *name, char **out) {
  const char *value = first_string_member(json, name);
  if (value == nullptr) return false;
  *out = zup_strdup(value);
  return true;
}

// Accepts a null tree, so a failed parse can be passed straight in and is logged here.
bool is_object_of_type(const kest_json *json, const char *type) {
  if (json == nullptr) {
    zup_log(ZUP_ERROR, "Invalid json.");
    return false;
  }
  if (json->type != KEST_JSON_OBJECT) {
    zup_log(ZUP_ERROR, "Invalid or missing %s property.", "type");
    return false;
  }
  const char *value = first_string_member(json, "type");
  return value != nullptr && strcmp(value, type) == 0;
}

// An explicit empty pass phrase: an encrypted key fails at once instead of prompting
// on a terminal.
int empty_pass_phrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*u*/) { return 0; }

EVP_PKEY *read_rsa_private_key(const char *pem) {
  const size_t length = strlen(pem);
  kest::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  // BIO_write takes an int length, so the size is checked before the cast; a short write counts as
  // a failure too.
  if (bio == nullptr || length > INT32_MAX ||
      BIO_write(bio.get(), pem, static_cast<int>(length)) != static_cast<int>(length)) {
    zup_log(ZUP_ERROR, "Could not write into openssl BIO.");
    return nullptr;
  }
  kest::UniquePtr<EVP_PKEY> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, empty_pass_phrase, nullptr));
  // Signing here uses RSA algorithms only, so a readable key of another kind, such as an
  // elliptic-curve key, is refused as well.
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    zup_log(ZUP_ERROR, "Could not deserialize private key.");
    return nullptr;
  }
  // Ownership passes to the caller, who frees the key with EVP_PKEY_free.
  return key.release();
}

// Parses a copy of the text, which the tree points into.
template <typename Result, Result (*FromJson)(const kest_json *)>
Result from_string(const char *json_string) {
  kest::ZupPtr<char> copy(json_string != nullptr ? zup_strdup(json_string) : nullptr);
  kest_json *json = copy != nullptr ? kest_json_parse_string(copy.get()) : nullptr;
  // Runs for a null tree too, so null or malformed text yields an ordinary invalid result. The
  // tree is destroyed before copy goes out of scope, as it needs that text until then.
  Result result = FromJson(json);
  if (json != nullptr) kest_json_destroy(json);
  return result;
}

// A JSON node whose texts are borrowed from the caller.
kest_json *add_member(kest_json *parent, kest_json *prev, const char *key, const char *value,
                      kest_json_type type) {
  kest_json *child = kest_json_create(type);
  child->parent = parent;
  child->key = key;
  child->value = value;
  if (prev != nullptr) {
    prev->next = child;
    child->prev = prev;
  } else {
    parent->child = child;
  }
  return child;
}

// Turns one JSON object into one encoded JWT part. The dumped text is freed here and the caller
// frees the result.
char *encode_part(const kest_json *json) {
  kest::ZupPtr<char> text(kest_json_dump_to_string(json, 0));
  return kest_base64_encode(text.get(), strlen(text.get()), 1, 0);
}

// The key id tells a verifier which of the account's public keys to use.
char *encoded_header(const char *algorithm, const char *key_id) {
  kest_json *json = kest_json_create(KEST_JSON_OBJECT);
  kest_json *child = add_member(json, nullptr, "alg", algorithm, KEST_JSON_STRING);
  child = add_member(json, child, "typ", "JWT", KEST_JSON_STRING);
  add_member(json, child, "kid", key_id, KEST_JSON_STRING);
  char *result = encode_part(json);
  kest_json_destroy(json);
  return result;
}

char *encoded_claims(const kest_auth_json_key *json_key, const char *audience,
                     zup_timespec token_lifetime, const char *scope) {
  const zup_timespec now = zup_now(ZUP_CLOCK_REALTIME);
  // Both times derive from a single clock reading, so exp minus iat equals the granted lifetime. A
  // request for 7200 s is cut to 3600 s: with iat 1000, exp is 4600 rather than 8200. Exactly 3600
  // s passes uncropped.
  zup_timespec expiration = zup_time_add(now, token_lifetime);
  if (zup_time_cmp(token_lifetime, kest_max_auth_token_lifetime()) > 0) {
    zup_log(ZUP_INFO, "Cropping token lifetime to maximum allowed value.");
    expiration = zup_time_add(now, kest_max_auth_token_lifetime());
  }
  // A 64-bit integer takes at most 20 characters with its sign, so 32 bytes hold it and the
  // terminator. The tree borrows both buffers, so they must outlive the encoding below.
  char iat[32];
  char exp[32];
  snprintf(iat, sizeof(iat), "%" PRId64, static_cast<int64_t>(now.tv_sec));
  snprintf(exp, sizeof(exp), "%" PRId64, static_cast<int64_t>(expiration.tv_sec));
  kest_json *json = kest_json_create(KEST_JSON_OBJECT);
  kest_json *child = add_member(json, nullptr, "iss", json_key->client_email, KEST_JSON_STRING);
  // With a scope the token asks for access to that scope; without one it names the account as its
  // own subject. The two claims are never written together.
  if (scope != nullptr) {
    child = add_member(json, child, "scope", scope, KEST_JSON_STRING);
  } else {
    child = add_member(json, child, "sub", json_key->client_email, KEST_JSON_STRING);
  }
  child = add_member(json, child, "aud", audience, KEST_JSON_STRING);
  // Typed as numbers because JWT times are numeric values, not quoted strings.
  child = add_member(json, child, "iat", iat, KEST_JSON_NUMBER);
  add_member(json, child, "exp", exp, KEST_JSON_NUMBER);
  char *result = encode_part(json);
  kest_json_destroy(json);
  return result;
}

}  // namespace

// One hour, given as a time span so that it can be added to a clock reading. It caps the lifetime
// of tokens signed here.
extern "C" KEST_API zup_timespec kest_max_auth_token_lifetime(void) {
  zup_timespec out;
  out.tv_sec = 3600;
  out.tv_nsec = 0;
  out.clock_type = ZUP_TIMESPAN;
  return out;
}

int kest_auth_json_key_is_valid(const kest_auth_json_key *json_key) {
  // type must point to a string even in an invalid key, because strcmp reads it; a struct that was
  // merely zeroed does not qualify.
  return json_key != nullptr && strcmp(json_key->type, KEST_AUTH_JSON_TYPE_INVALID) != 0;
}

kest_auth_json_key kest_auth_json_key_create_from_json(const kest_json *json) {
  kest_auth_json_key result;
  // Zeroing lets the failure path below destroy a partly filled key, since members not yet read
  // are null.
  memset(&result, 0, sizeof(result));
  result.type = KEST_AUTH_JSON_TYPE_INVALID;
  if (!is_object_of_type(json, KEST_AUTH_JSON_TYPE_SERVICE_ACCOUNT)) return result;
  const char *pem = nullptr;
  // The members are read in turn and the first failure stops the chain. The private key comes
  // last, so the PEM text is parsed only when the other members are present.
  if (!copy_member(json, "private_key_id", &result.private_key_id) ||
      !copy_member(json, "client_id", &result.client_id) ||
      !copy_member(json, "client_email", &result.client_email) ||
      (pem = first_string_member(json, "private_key")) == nullptr ||
      (result.private_key = read_rsa_private_key(pem)) == nullptr) {
    kest_auth_json_key_destruct(&result);
    return result;
  }
  // Set last, so a key never looks valid while a member is missing.
  result.type = KEST_AUTH_JSON_TYPE_SERVICE_ACCOUNT;
  return result;
}

kest_auth_json_key kest_auth_json_key_create_from_string(const char *json_string) {
  return from_string<kest_auth_json_key, kest_auth_json_key_create_from_json>(json_string);
}

void kest_auth_json_key_destruct(kest_auth_json_key *json_key) {
  if (json_key == nullptr) return;
  // type points to a constant and is not freed. Resetting it and clearing the pointers makes a
  // second call harmless and lets kest_auth_json_key_is_valid reject the key afterwards.
  json_key->type = KEST_AUTH_JSON_TYPE_INVALID;
  zup_free(json_key->private_key_id);
  zup_free(json_key->client_id);
  zup_free(json_key->client_email);
  EVP_PKEY_free(json_key->private_key);
  json_key->private_key_id = nullptr;
  json_key->client_id = nullptr;
  json_key->client_email = nullptr;
  json_key->private_key = nullptr;
}

int kest_auth_refresh_token_is_valid(const kest_auth_refresh_token *refresh_token) {
  return refresh_token != nullptr && strcmp(refresh_token->type, KEST_AUTH_JSON_TYPE_INVALID) != 0;
}

kest_auth_refresh_token kest_auth_refresh_token_create_from_json(const kest_json *json) {
  // Follows the same pattern as the key parser: zeroed and invalid at first, marked valid once the
  // three strings are copied, and cleaned up on a partial read.
  kest_auth_refresh_token result;
  memset(&result, 0, sizeof(result));
  result.type = KEST_AUTH_JSON_TYPE_INVALID;
  if (!is_object_of_type(json, KEST_AUTH_JSON_TYPE_AUTHORIZED_USER)) return result;
  if (!copy_member(json, "client_secret", &result.client_secret) ||
      !copy_member(json, "client_id", &result.client_id) ||
      !copy_member(json, "refresh_token", &result.refresh_token)) {
    kest_auth_refresh_token_destruct(&result);
    return result;
  }
  result.type = KEST_AUTH_JSON_TYPE_AUTHORIZED_USER;
  return result;
}

kest_auth_refresh_token kest_auth_refresh_token_create_from_string(const char *json_string) {
  return from_string<kest_auth_refresh_token, kest_auth_refresh_token_create_from_json>(
      json_string);
}

// Leaves the token invalid with null members, so it may be called on a failed parse or twice on
// the same token.
void kest_auth_refresh_token_destruct(kest_auth_refresh_token *refresh_token) {
  if (refresh_token == nullptr) return;
  refresh_token->type = KEST_AUTH_JSON_TYPE_INVALID;
  zup_free(refresh_token->client_id);
  zup_free(refresh_token->client_secret);
  zup_free(refresh_token->refresh_token);
  refresh_token->client_id = nullptr;
  refresh_token->client_secret = nullptr;
  refresh_token->refresh_token = nullptr;
}

const EVP_MD *openssl_digest_from_algorithm(const char *algorithm) {
  // The match is exact and case-sensitive. The digests returned are OpenSSL's own static objects,
  // so callers do not free them.
  if (strcmp(algorithm, "RS256") == 0) return EVP_sha256();
  if (strcmp(algorithm, "RS384") == 0) return EVP_sha384();
  if (strcmp(algorithm, "RS512") == 0) return EVP_sha512();
  zup_log(ZUP_ERROR, "Unknown algorithm %s.", algorithm);
  return nullptr;
}

// Signs the text and returns the encoded signature, or null after logging the step that failed.
// The private key is borrowed and stays with json_key.
char *compute_and_encode_signature(const kest_auth_json_key *json_key, const char *algorithm,
                                   const char *to_sign) {
  const EVP_MD *md = openssl_digest_from_algorithm(algorithm);
  if (md == nullptr) return nullptr;
  kest::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) {
    zup_log(ZUP_ERROR, "Could not create MD_CTX");
    return nullptr;
  }
  // No padding is chosen, so OpenSSL's RSA default of PKCS#1 v1.5 applies, which is what the RS
  // family of JWT algorithms requires.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, json_key->private_key) != 1) {
    zup_log(ZUP_ERROR, "DigestInit failed.");
    return nullptr;
  }
  if (EVP_DigestSignUpdate(ctx.get(), to_sign, strlen(to_sign)) != 1) {
    zup_log(ZUP_ERROR, "DigestUpdate failed.");
    return nullptr;
  }
  size_t length = 0;
  // Called with a null buffer, this reports the space needed without signing: 256 bytes for a
  // 2048-bit RSA key. The second call writes the signature and updates length to the bytes used.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
    zup_log(ZUP_ERROR, "DigestFinal (get signature length) failed.");
    return nullptr;
  }
  kest::ZupPtr<unsigned char> signature(static_cast<unsigned char *>(zup_malloc(length)));
  if (EVP_DigestSignFinal(ctx.get(), signature.get(), &length) != 1) {
    zup_log(ZUP_ERROR, "DigestFinal (signature compute) failed.");
    return nullptr;
  }
  return kest_base64_encode(signature.get(), length, 1, 0);
}

char *kest_jwt_encode_and_sign(const kest_auth_json_key *json_key, const char *audience,
                               zup_timespec token_lifetime, const char *scope) {
  // Loaded once, so the null test and the call see the same pointer even if another thread changes
  // it. The override runs before the key check and therefore has to handle invalid keys itself.
  kest_jwt_encode_and_sign_override override = g_jwt_encode_and_sign_override.load();
  if (override != nullptr) return override(json_key, audience, token_lifetime, scope);
  if (!kest_auth_json_key_is_valid(json_key)) {
    zup_log(ZUP_ERROR, "Cannot sign a JWT with an invalid key.");
    return nullptr;
  }
  // The same name goes into the header and selects the digest, so the two cannot disagree.
  const char *algorithm = "RS256";
  kest::ZupPtr<char> header(encoded_header(algorithm, json_key->private_key_id));
  kest::ZupPtr<char> claims(encoded_claims(json_key, audience, token_lifetime, scope));
  char *to_sign = nullptr;
  zup_asprintf(&to_sign, "%s.%s", header.get(), claims.get());
  // Takes over freeing to_sign; the raw pointer stays usable until this function returns.
  kest::ZupPtr<char> signed_part(to_sign);
  kest::ZupPtr<char> signature(compute_and_encode_signature(json_key, algorithm, to_sign));
  if (signature == nullptr) return nullptr;
  char *result = nullptr;
  // The signature covers exactly the "header.claims" text, so that text is reused unchanged and
  // the result reads "header.claims.signature". The caller frees it.
  zup_asprintf(&result, "%s.%s", to_sign, signature.get());
  return result;
}

// Passing null brings back the built-in signer.
void kest_jwt_encode_and_sign_set_override(kest_jwt_encode_and_sign_override func) {
  g_jwt_encode_and_sign_override.store(func);
}
