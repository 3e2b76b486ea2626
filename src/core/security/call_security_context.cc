/*
 * Connects a call's security slot with the public API: one function stores the call credentials
 * that a client call should use, the other hands out the peer's auth context. The slot holds a
 * different record type on each side, so both functions ask which side the call is on before they
 * touch it.
 */
#include <kest/kest_security.h>
#include <kest/support/log.h>

#include "src/core/debug/api_trace.h"
#include "src/core/security/credentials.h"
#include "src/core/security/security_connector.h"
#include "src/core/surface/call.h"

kest_call_error kest_call_set_credentials(kest_call *call, kest_call_credentials *creds) {
  KEST_API_TRACE("kest_call_set_credentials(call=%p, creds=%p)", static_cast<void *>(call),
                 static_cast<void *>(creds));
  if (!kest_call_is_client(call)) {
    zup_log(ZUP_ERROR, "Method is client-side only.");
    return KEST_CALL_ERROR_NOT_ON_SERVER;
  }
  auto *ctx = static_cast<kest_client_security_context *>(
      kest_call_context_get(call, KEST_CONTEXT_SECURITY));
  if (ctx == nullptr) {
    ctx = kest_client_security_context_create();
    ctx->creds = kest_call_credentials_ref(creds);
    // The call gets the destroy function along with the record and so takes over its ownership.
    kest_call_context_set(call, KEST_CONTEXT_SECURITY, ctx, kest_client_security_context_destroy);
  } else {
    kest_call_credentials *old = ctx->creds;
    // The new reference is taken before the old one is dropped, so setting the same credentials
    // again cannot free them in between.
    ctx->creds = kest_call_credentials_ref(creds);
    kest_call_credentials_unref(old);
  }
  return KEST_CALL_OK;
}

kest_auth_context *kest_call_auth_context(kest_call *call) {
  KEST_API_TRACE("kest_call_auth_context(call=%p)", static_cast<void *>(call));
  void *sec_ctx = kest_call_context_get(call, KEST_CONTEXT_SECURITY);
  if (sec_ctx == nullptr) return nullptr;
  kest_auth_context *ctx = kest_call_is_client(call)
                               ? static_cast<kest_client_security_context *>(sec_ctx)->auth_context
                               : static_cast<kest_server_security_context *>(sec_ctx)->auth_context;
  // The caller gets a reference of its own and gives it back with kest_auth_context_release. An
  // empty slot or a record without a context gives NULL.
  return kest_auth_context_ref(ctx);
}
