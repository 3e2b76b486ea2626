#ifndef KEST_CORE_SECURITY_CREDENTIALS_TLS_HOOK_H
#define KEST_CORE_SECURITY_CREDENTIALS_TLS_HOOK_H

#include "src/core/httpcli/httpcli.h"

/* The handshaker that token and key requests over HTTPS use: the HTTP client's TLS
   hook, checking the server against the default roots. Never NULL. */
const kest_httpcli_handshaker *kest_credentials_tls_handshaker(void);

#endif
