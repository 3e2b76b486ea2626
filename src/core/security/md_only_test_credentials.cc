/*
 * Call credentials that hand out one fixed key/value pair, either inside the request call or later
 * from the executor. The create function builds a one-entry store, and every request is answered
 * from that same store with an OK status. The is_async flag picks the path: a synchronous answer
 * borrows the store directly, while an asynchronous one carries its own reference to the
 * credentials until the callback has run.
 */
#include <string.h>

#include <kest/support/alloc.h>

#include "src/core/iomgr/executor.h"
#include "src/core/security/credentials.h"

namespace {

// base must stay the first member, because the vtable functions cast the kest_call_credentials
// pointer straight to this type.
struct md_only_test_credentials {
  kest_call_credentials base;
  kest_credentials_md_store *md_store;
  int is_async;
};

struct async_answer {
  md_only_test_credentials *creds; /* one reference */
  kest_credentials_metadata_cb cb;
  void *user_data;
};

void md_only_test_destruct(kest_call_credentials *creds) {
  kest_credentials_md_store_unref(reinterpret_cast<md_only_test_credentials *>(creds)->md_store);
}

void answer_from_executor(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  auto *answer = static_cast<async_answer *>(arg);
  kest_credentials_md_store *store = answer->creds->md_store;
  answer->cb(exec_ctx, answer->user_data, store->entries, store->num_entries, KEST_CREDENTIALS_OK);
  // The reference goes after the callback, since the entries just passed belong to a store that
  // the credentials own.
  kest_call_credentials_unref(&answer->creds->base);
  zup_free(answer);
}

void md_only_test_get_request_metadata(kest_exec_ctx *exec_ctx, kest_call_credentials *creds,
                                       kest_pollset * /*pollset*/,
                                       kest_auth_metadata_context /*context*/,
                                       kest_credentials_metadata_cb cb, void *user_data) {
  auto *c = reinterpret_cast<md_only_test_credentials *>(creds);
  if (!c->is_async) {
    // The count of 1 matches the single entry added at creation.
    cb(exec_ctx, user_data, c->md_store->entries, 1, KEST_CREDENTIALS_OK);
    return;
  }
  auto *answer = static_cast<async_answer *>(zup_malloc(sizeof(async_answer)));
  answer->creds = reinterpret_cast<md_only_test_credentials *>(kest_call_credentials_ref(creds));
  answer->cb = cb;
  answer->user_data = user_data;
  kest_executor_enqueue(kest_closure_create(answer_from_executor, answer), true);
}

const kest_call_credentials_vtable md_only_test_vtable = {md_only_test_destruct,
                                                          md_only_test_get_request_metadata};

}  // namespace

kest_call_credentials *kest_md_only_test_credentials_create(const char *key, const char *value,
                                                            int is_async) {
  auto *c = static_cast<md_only_test_credentials *>(zup_malloc(sizeof(md_only_test_credentials)));
  memset(c, 0, sizeof(*c));
  kest_call_credentials_init(&c->base, &md_only_test_vtable, KEST_CALL_CREDENTIALS_TYPE_OAUTH2);
  c->md_store = kest_credentials_md_store_create(1);
  kest_credentials_md_store_add_cstrings(c->md_store, key, value);
  c->is_async = is_async;
  return &c->base;
}
