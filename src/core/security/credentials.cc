/*
 * Provides the shared base of channel, call and server credentials: reference counting, dispatch
 * through each kind's vtable, and lookup helpers. Init starts an object with one reference owned
 * by its creator; the unref that drops the last one runs the kind's destruct and then frees the
 * block. The release functions are traced forms of unref. Server credentials also own an auth
 * metadata processor and can travel inside channel arguments, where copying an argument shares the
 * object by taking a reference.
 */
#include "src/core/security/credentials.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/debug/api_trace.h"

namespace {

void *server_credentials_arg_copy(void *p) {
  // The copy is the same pointer with one more reference, which server_credentials_arg_destroy
  // gives back.
  return kest_server_credentials_ref(static_cast<kest_server_credentials *>(p));
}

void server_credentials_arg_destroy(void *p) {
  kest_server_credentials_unref(static_cast<kest_server_credentials *>(p));
}

void destroy_processor(kest_auth_metadata_processor *processor) {
  // The callback exists to release state, so a processor without state is skipped; this also
  // covers the zeroed processor left by init.
  if (processor->destroy != nullptr && processor->state != nullptr) {
    processor->destroy(processor->state);
  }
}

}  // namespace

/* --- Channel credentials --- */

void kest_channel_credentials_init(kest_channel_credentials *creds,
                                   const kest_channel_credentials_vtable *vtable,
                                   const char *type) {
  creds->vtable = vtable;
  creds->type = type;
  zup_ref_init(&creds->refcount, 1);
}

kest_channel_credentials *kest_channel_credentials_ref(kest_channel_credentials *creds) {
  if (creds == nullptr) return nullptr;
  zup_ref(&creds->refcount);
  return creds;
}

void kest_channel_credentials_unref(kest_channel_credentials *creds) {
  if (creds == nullptr || !zup_unref(&creds->refcount)) return;
  // destruct releases only the fields of the kind and must not free creds, since the next line
  // does.
  if (creds->vtable->destruct != nullptr) creds->vtable->destruct(creds);
  zup_free(creds);
}

void kest_channel_credentials_release(kest_channel_credentials *creds) {
  KEST_API_TRACE("kest_channel_credentials_release(creds=%p)", creds);
  kest_channel_credentials_unref(creds);
}

kest_security_status kest_channel_credentials_create_security_connector(
    kest_channel_credentials *creds, const char *target, const kest_channel_args *args,
    kest_channel_security_connector **sc, kest_channel_args **new_args) {
  *new_args = nullptr;
  if (creds == nullptr) return KEST_SECURITY_ERROR;
  ZUP_ASSERT(creds->vtable->create_security_connector != NULL);
  // The null call credentials mean that the caller adds none; a composite channel then passes on
  // just its own.
  return creds->vtable->create_security_connector(creds, nullptr, target, args, sc, new_args);
}

/* --- Call credentials --- */

void kest_call_credentials_init(kest_call_credentials *creds,
                                const kest_call_credentials_vtable *vtable, const char *type) {
  creds->vtable = vtable;
  creds->type = type;
  zup_ref_init(&creds->refcount, 1);
}

kest_call_credentials *kest_call_credentials_ref(kest_call_credentials *creds) {
  if (creds == nullptr) return nullptr;
  zup_ref(&creds->refcount);
  return creds;
}

void kest_call_credentials_unref(kest_call_credentials *creds) {
  // Null is accepted and ignored, so destructors can unref optional fields without a check.
  if (creds == nullptr || !zup_unref(&creds->refcount)) return;
  if (creds->vtable->destruct != nullptr) creds->vtable->destruct(creds);
  zup_free(creds);
}

void kest_call_credentials_release(kest_call_credentials *creds) {
  KEST_API_TRACE("kest_call_credentials_release(creds=%p)", creds);
  kest_call_credentials_unref(creds);
}

void kest_call_credentials_get_request_metadata(kest_exec_ctx *exec_ctx,
                                                kest_call_credentials *creds, kest_pollset *pollset,
                                                kest_auth_metadata_context context,
                                                kest_credentials_metadata_cb cb, void *user_data) {
  if (creds == nullptr || creds->vtable->get_request_metadata == nullptr) {
    // Having nothing to add counts as success, not as an error. cb runs before this function
    // returns, so callers must be ready for re-entry.
    if (cb != nullptr) cb(exec_ctx, user_data, nullptr, 0, KEST_CREDENTIALS_OK);
    return;
  }
  creds->vtable->get_request_metadata(exec_ctx, creds, pollset, context, cb, user_data);
}

// The result is borrowed: no reference is added. For a composite of Oauth2 and Iam, asking for
// "Iam" returns element 1 and sets *composite_creds to creds. When nothing matches,
// *composite_creds is left unwritten, so callers should look at the result first.
kest_call_credentials *kest_credentials_contains_type(kest_call_credentials *creds,
                                                      const char *type,
                                                      kest_call_credentials **composite_creds) {
  if (creds == nullptr) return nullptr;
  // Tested before the list is opened, so asking for "Composite" itself returns the composite and
  // reports no enclosing one.
  if (strcmp(creds->type, type) == 0) {
    if (composite_creds != nullptr) *composite_creds = nullptr;
    return creds;
  }
  if (strcmp(creds->type, KEST_CALL_CREDENTIALS_TYPE_COMPOSITE) != 0) return nullptr;
  const kest_call_credentials_array *inner = kest_composite_call_credentials_get_credentials(creds);
  // One level is enough because composites are flattened when they are created.
  for (size_t i = 0; i < inner->num_creds; i++) {
    if (strcmp(inner->creds_array[i]->type, type) == 0) {
      if (composite_creds != nullptr) *composite_creds = creds;
      return inner->creds_array[i];
    }
  }
  return nullptr;
}

/* --- Server credentials --- */

void kest_server_credentials_init(kest_server_credentials *creds,
                                  const kest_server_credentials_vtable *vtable, const char *type) {
  creds->vtable = vtable;
  creds->type = type;
  zup_ref_init(&creds->refcount, 1);
  // The block may come from a plain malloc; without zeroing, the first processor change or the
  // final unref would read garbage callbacks.
  memset(&creds->processor, 0, sizeof(creds->processor));
}

kest_server_credentials *kest_server_credentials_ref(kest_server_credentials *creds) {
  if (creds == nullptr) return nullptr;
  zup_ref(&creds->refcount);
  return creds;
}

void kest_server_credentials_unref(kest_server_credentials *creds) {
  if (creds == nullptr || !zup_unref(&creds->refcount)) return;
  if (creds->vtable->destruct != nullptr) creds->vtable->destruct(creds);
  // Runs after destruct, so the kind's own cleanup can still reach the processor, and before the
  // free, because the processor is stored inside creds.
  destroy_processor(&creds->processor);
  zup_free(creds);
}

void kest_server_credentials_release(kest_server_credentials *creds) {
  KEST_API_TRACE("kest_server_credentials_release(creds=%p)", creds);
  kest_server_credentials_unref(creds);
}

kest_security_status kest_server_credentials_create_security_connector(
    kest_server_credentials *creds, kest_security_connector **sc) {
  // A missing slot is reported as an error here, whereas the channel counterpart asserts on it.
  if (creds == nullptr || creds->vtable->create_security_connector == nullptr) {
    zup_log(ZUP_ERROR, "Server credentials cannot create security context.");
    return KEST_SECURITY_ERROR;
  }
  return creds->vtable->create_security_connector(creds, sc);
}

void kest_server_credentials_set_auth_metadata_processor(kest_server_credentials *creds,
                                                         kest_auth_metadata_processor processor) {
  KEST_API_TRACE(
      "kest_server_credentials_set_auth_metadata_processor(creds=%p, "
      "processor=kest_auth_metadata_processor { process: %p, state: %p })",
      creds, reinterpret_cast<void *>(processor.process), processor.state);
  if (creds == nullptr) return;
  // The old state has to be released before it is overwritten, as the credentials own it. Setting
  // a processor with the same state again would therefore leave a destroyed state in place.
  destroy_processor(&creds->processor);
  creds->processor = processor;
}

// The returned argument borrows creds and takes no reference. The caller must keep creds alive
// while using it; a copy made through the copy hook holds its own reference.
kest_arg kest_server_credentials_to_arg(kest_server_credentials *creds) {
  kest_arg arg;
  memset(&arg, 0, sizeof(arg));
  arg.type = KEST_ARG_POINTER;
  arg.key = const_cast<char *>(KEST_SERVER_CREDENTIALS_ARG);
  arg.value.pointer.p = creds;
  arg.value.pointer.copy = server_credentials_arg_copy;
  arg.value.pointer.destroy = server_credentials_arg_destroy;
  return arg;
}

// Returns a borrowed pointer. A different key is normal and gives null silently, while the right
// key with a wrong type is logged.
kest_server_credentials *kest_server_credentials_from_arg(const kest_arg *arg) {
  if (strcmp(arg->key, KEST_SERVER_CREDENTIALS_ARG) != 0) return nullptr;
  if (arg->type != KEST_ARG_POINTER) {
    zup_log(ZUP_ERROR, "Invalid type %d for arg %s", arg->type, KEST_SERVER_CREDENTIALS_ARG);
    return nullptr;
  }
  return static_cast<kest_server_credentials *>(arg->value.pointer.p);
}

kest_server_credentials *kest_find_server_credentials_in_args(const kest_channel_args *args) {
  if (args == nullptr) return nullptr;
  for (size_t i = 0; i < args->num_args; i++) {
    kest_server_credentials *creds = kest_server_credentials_from_arg(&args->args[i]);
    // The first usable entry wins; one with the right key but a wrong type or a null pointer is
    // passed over and the search goes on.
    if (creds != nullptr) return creds;
  }
  return nullptr;
}
