#include "src/core/security/credentials_tls_hook.h"

#include <kest/support/log.h>

namespace {

// Until the HTTP client has its TLS hook, HTTPS requests are refused rather than sent
// in the clear: they carry refresh tokens and client secrets.
void refuse_handshake(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint,
                      const char * /*host*/,
                      void (*done)(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint)) {
  zup_log(ZUP_ERROR, "No TLS handshaker for HTTPS credential requests.");
  kest_endpoint_shutdown(exec_ctx, endpoint);
  kest_endpoint_destroy(exec_ctx, endpoint);
  done(exec_ctx, arg, nullptr);
}

const kest_httpcli_handshaker kRefusingHandshaker = {"443", refuse_handshake};

}  // namespace

const kest_httpcli_handshaker *kest_credentials_tls_handshaker(void) {
  return &kRefusingHandshaker;
}
