/* Call credentials that answer with fixed tokens: the access-token and IAM kinds. */
#include <string.h>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"
#include "src/core/security/credentials.h"

namespace {

// Call credentials whose whole answer is built at creation. The base comes first so that a base
// pointer can be cast to this type and freed as the full block.
struct fixed_md_credentials {
  kest_call_credentials base;
  kest_credentials_md_store *md_store;
};

void fixed_md_destruct(kest_call_credentials *creds) {
  kest_credentials_md_store_unref(reinterpret_cast<fixed_md_credentials *>(creds)->md_store);
}

// Answers within the call itself, handing out the store's own entries without taking references.
// The pollset and context are unused because the answer is the same for each request.
void fixed_md_get_request_metadata(kest_exec_ctx *exec_ctx, kest_call_credentials *creds,
                                   kest_pollset * /*pollset*/,
                                   kest_auth_metadata_context /*context*/,
                                   kest_credentials_metadata_cb cb, void *user_data) {
  kest_credentials_md_store *store = reinterpret_cast<fixed_md_credentials *>(creds)->md_store;
  cb(exec_ctx, user_data, store->entries, store->num_entries, KEST_CREDENTIALS_OK);
}

const kest_call_credentials_vtable fixed_md_vtable = {fixed_md_destruct,
                                                      fixed_md_get_request_metadata};

// Returns the object with one reference and an empty store. The creator has to add the entries
// before handing it out, or requests would succeed with no metadata.
fixed_md_credentials *fixed_md_create(const char *type, size_t entries) {
  auto *c = static_cast<fixed_md_credentials *>(zup_malloc(sizeof(fixed_md_credentials)));
  memset(c, 0, sizeof(*c));
  kest_call_credentials_init(&c->base, &fixed_md_vtable, type);
  c->md_store = kest_credentials_md_store_create(entries);
  return c;
}

}  // namespace

extern "C" KEST_API kest_call_credentials *kest_access_token_credentials_create(
    const char *access_token, void *reserved) {
  KEST_API_TRACE("kest_access_token_credentials_create(access_token=<redacted>, reserved=%p)",
                 reserved);
  ZUP_ASSERT(reserved == NULL);
  // One slot is requested because the token yields a single entry.
  fixed_md_credentials *c = fixed_md_create(KEST_CALL_CREDENTIALS_TYPE_OAUTH2, 1);
  char *value = nullptr;
  // The token "abc" becomes the value "Bearer abc" under the "authorization" key.
  zup_asprintf(&value, "Bearer %s", access_token);
  kest_credentials_md_store_add_cstrings(c->md_store, KEST_AUTHORIZATION_METADATA_KEY, value);
  zup_free(value);
  return &c->base;
}

extern "C" KEST_API kest_call_credentials *kest_ulvane_iam_credentials_create(
    const char *token, const char *authority_selector, void *reserved) {
  // The token is kept out of the trace, while the selector is written to it in full.
  KEST_API_TRACE(
      "kest_iam_credentials_create(token=<redacted>, authority_selector=%s, reserved=%p)",
      authority_selector, reserved);
  ZUP_ASSERT(reserved == NULL);
  ZUP_ASSERT(token != NULL);
  ZUP_ASSERT(authority_selector != NULL);
  // Two slots, one for the token and one for the selector, which are answered in the order they
  // are added below.
  fixed_md_credentials *c = fixed_md_create(KEST_CALL_CREDENTIALS_TYPE_IAM, 2);
  kest_credentials_md_store_add_cstrings(c->md_store, KEST_IAM_AUTHORIZATION_TOKEN_METADATA_KEY,
                                         token);
  kest_credentials_md_store_add_cstrings(c->md_store, KEST_IAM_AUTHORITY_SELECTOR_METADATA_KEY,
                                         authority_selector);
  return &c->base;
}
