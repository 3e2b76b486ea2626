/*
 * Joins several call credentials into one that answers with the entries of them all, and pairs
 * channel credentials with call credentials. A metadata request walks the inner list one step at a
 * time: composite_get_request_metadata asks the first, then composite_metadata_cb stores each
 * answer and asks the next, until the list ends or one fails. Creation flattens its inputs, so
 * that walk meets no nested composite. The channel kind leaves connector creation to its inner
 * channel credentials and hands them its call credentials, merged with the caller's if there are
 * some.
 */
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/debug/api_trace.h"
#include "src/core/security/credentials.h"

namespace {

/* --- Composite call credentials --- */

struct composite_call_credentials {
  // Has to stay the first field: the functions below cast between the base pointer and this type,
  // and the final unref frees the whole block through the base pointer.
  kest_call_credentials base;
  kest_call_credentials_array inner;
};

// One metadata request: the inner credentials are asked one after another and their
// answers gathered in order.
struct composite_request {
  // Borrowed: the request takes no reference, so the composite must stay alive until cb has run.
  composite_call_credentials *composite;
  // Index of the next credentials to ask, which is also the number already asked.
  size_t creds_index;
  kest_credentials_md_store *md_elems;
  kest_auth_metadata_context auth_md_context;
  void *user_data;
  kest_pollset *pollset;
  kest_credentials_metadata_cb cb;
};

// Releases the list only; kest_call_credentials_unref frees the struct itself right after this
// returns.
void composite_call_destruct(kest_call_credentials *creds) {
  auto *c = reinterpret_cast<composite_call_credentials *>(creds);
  for (size_t i = 0; i < c->inner.num_creds; i++) {
    kest_call_credentials_unref(c->inner.creds_array[i]);
  }
  zup_free(c->inner.creds_array);
}

void composite_request_destroy(composite_request *req) {
  kest_credentials_md_store_unref(req->md_elems);
  zup_free(req);
}

// Handles the answer of element creds_index - 1. With two inner credentials the first answer
// arrives at index 1, so element 1 is asked and the index becomes 2; the second answer finds 2 ==
// num_creds and finishes.
void composite_metadata_cb(kest_exec_ctx *exec_ctx, void *user_data, kest_credentials_md *md,
                           size_t num_md, kest_credentials_status status) {
  auto *req = static_cast<composite_request *>(user_data);
  if (status != KEST_CREDENTIALS_OK) {
    // One failure ends the whole request: entries gathered so far are dropped and the remaining
    // credentials are not asked.
    req->cb(exec_ctx, req->user_data, nullptr, 0, status);
    composite_request_destroy(req);
    return;
  }
  for (size_t i = 0; i < num_md; i++) {
    kest_credentials_md_store_add(req->md_elems, md[i].key, md[i].value);
  }
  if (req->creds_index == req->composite->inner.num_creds) {
    // The entries belong to the store that req holds, so req can be destroyed only after cb has
    // returned.
    req->cb(exec_ctx, req->user_data, req->md_elems->entries, req->md_elems->num_entries,
            KEST_CREDENTIALS_OK);
    composite_request_destroy(req);
    return;
  }
  // The index moves on before the call because an inner kind may answer before returning, which
  // re-enters this function and may destroy req. Nothing may touch req after the call.
  kest_call_credentials *next = req->composite->inner.creds_array[req->creds_index++];
  kest_call_credentials_get_request_metadata(exec_ctx, next, req->pollset, req->auth_md_context,
                                             composite_metadata_cb, req);
}

void composite_get_request_metadata(kest_exec_ctx *exec_ctx, kest_call_credentials *creds,
                                    kest_pollset *pollset, kest_auth_metadata_context context,
                                    kest_credentials_metadata_cb cb, void *user_data) {
  auto *c = reinterpret_cast<composite_call_credentials *>(creds);
  auto *req = static_cast<composite_request *>(zup_malloc(sizeof(composite_request)));
  req->composite = c;
  req->creds_index = 0;
  req->md_elems = kest_credentials_md_store_create(c->inner.num_creds);
  req->auth_md_context = context;
  req->user_data = user_data;
  req->pollset = pollset;
  req->cb = cb;
  // Element 0 exists because creation joins two contributions of at least one entry each. As in
  // the callback, req may already be gone when the call below returns.
  kest_call_credentials *first = c->inner.creds_array[req->creds_index++];
  kest_call_credentials_get_request_metadata(exec_ctx, first, pollset, context,
                                             composite_metadata_cb, req);
}

const kest_call_credentials_vtable composite_call_vtable = {composite_call_destruct,
                                                            composite_get_request_metadata};

// A composite contributes its own list (one level), anything else itself.
kest_call_credentials_array contribution(kest_call_credentials *creds) {
  if (strcmp(creds->type, KEST_CALL_CREDENTIALS_TYPE_COMPOSITE) == 0) {
    return *kest_composite_call_credentials_get_credentials(creds);
  }
  kest_call_credentials_array single;
  single.creds_array = nullptr;
  single.num_creds = 1;
  return single;
}

void append_contribution(kest_call_credentials_array *list, kest_call_credentials *creds) {
  kest_call_credentials_array part = contribution(creds);
  for (size_t i = 0; i < part.num_creds; i++) {
    // A null array marks credentials that are not a composite and stand for themselves.
    kest_call_credentials *c = part.creds_array != nullptr ? part.creds_array[i] : creds;
    // num_creds doubles as the write position, so it must start at zero and the array must already
    // have room for the whole contribution.
    list->creds_array[list->num_creds++] = kest_call_credentials_ref(c);
  }
}

/* --- Composite channel credentials --- */

struct composite_channel_credentials {
  kest_channel_credentials base;
  kest_channel_credentials *inner_creds;
  kest_call_credentials *call_creds;
};

void composite_channel_destruct(kest_channel_credentials *creds) {
  auto *c = reinterpret_cast<composite_channel_credentials *>(creds);
  kest_channel_credentials_unref(c->inner_creds);
  kest_call_credentials_unref(c->call_creds);
}

kest_security_status composite_channel_create_security_connector(
    kest_channel_credentials *creds, kest_call_credentials *call_creds, const char *target,
    const kest_channel_args *args, kest_channel_security_connector **sc,
    kest_channel_args **new_args) {
  auto *c = reinterpret_cast<composite_channel_credentials *>(creds);
  ZUP_ASSERT(c->inner_creds != NULL && c->call_creds != NULL && c->inner_creds->vtable != NULL &&
             c->inner_creds->vtable->create_security_connector != NULL);
  if (call_creds == nullptr) {
    // Calls the vtable slot directly because the public wrapper would pass no call credentials on.
    return c->inner_creds->vtable->create_security_connector(c->inner_creds, c->call_creds, target,
                                                             args, sc, new_args);
  }
  kest_call_credentials *both =
      kest_composite_call_credentials_create(c->call_creds, call_creds, nullptr);
  kest_security_status status = c->inner_creds->vtable->create_security_connector(
      c->inner_creds, both, target, args, sc, new_args);
  // Drops only the creation reference; a connector that uses the merged credentials after this
  // point must hold its own.
  kest_call_credentials_unref(both);
  return status;
}

const kest_channel_credentials_vtable composite_channel_vtable = {
    composite_channel_destruct, composite_channel_create_security_connector};

}  // namespace

kest_call_credentials *kest_composite_call_credentials_create(kest_call_credentials *creds1,
                                                              kest_call_credentials *creds2,
                                                              void *reserved) {
  KEST_API_TRACE("kest_composite_call_credentials_create(creds1=%p, creds2=%p, reserved=%p)",
                 creds1, creds2, reserved);
  ZUP_ASSERT(reserved == NULL);
  ZUP_ASSERT(creds1 != NULL);
  ZUP_ASSERT(creds2 != NULL);
  auto *c =
      static_cast<composite_call_credentials *>(zup_malloc(sizeof(composite_call_credentials)));
  memset(c, 0, sizeof(*c));
  kest_call_credentials_init(&c->base, &composite_call_vtable,
                             KEST_CALL_CREDENTIALS_TYPE_COMPOSITE);
  // Joining a composite of Oauth2 and Jwt with a plain Iam counts 2 + 1 = 3 slots, filled in that
  // order.
  size_t count = contribution(creds1).num_creds + contribution(creds2).num_creds;
  c->inner.creds_array =
      static_cast<kest_call_credentials **>(zup_malloc(count * sizeof(kest_call_credentials *)));
  append_contribution(&c->inner, creds1);
  append_contribution(&c->inner, creds2);
  return &c->base;
}

const kest_call_credentials_array *kest_composite_call_credentials_get_credentials(
    kest_call_credentials *creds) {
  ZUP_ASSERT(strcmp(creds->type, KEST_CALL_CREDENTIALS_TYPE_COMPOSITE) == 0);
  return &reinterpret_cast<composite_call_credentials *>(creds)->inner;
}

kest_channel_credentials *kest_composite_channel_credentials_create(
    kest_channel_credentials *channel_creds, kest_call_credentials *call_creds, void *reserved) {
  ZUP_ASSERT(channel_creds != NULL && call_creds != NULL && reserved == NULL);
  KEST_API_TRACE(
      "kest_composite_channel_credentials_create(channel_creds=%p, call_creds=%p, "
      "reserved=%p)",
      channel_creds, call_creds, reserved);
  auto *c = static_cast<composite_channel_credentials *>(
      zup_malloc(sizeof(composite_channel_credentials)));
  memset(c, 0, sizeof(*c));
  // Takes over the type of the inner credentials, so a check of type sees for example "Ssl" and
  // cannot tell that this is a composite.
  kest_channel_credentials_init(&c->base, &composite_channel_vtable, channel_creds->type);
  c->inner_creds = kest_channel_credentials_ref(channel_creds);
  c->call_creds = kest_call_credentials_ref(call_creds);
  return &c->base;
}
