/*
 * Supplies the HTTP client's shared SSL handshaker; callers borrow the pointer and must not free
 * it.
 */
#include "src/core/security/credentials_tls_hook.h"

#include "src/core/httpcli/httpcli_security_connector.h"

const kest_httpcli_handshaker *kest_credentials_tls_handshaker(void) { return &kest_httpcli_ssl; }
