#ifndef KEST_CORE_HTTPCLI_HTTPCLI_SECURITY_CONNECTOR_H
#define KEST_CORE_HTTPCLI_HTTPCLI_SECURITY_CONNECTOR_H

#include "src/core/httpcli/httpcli.h"

/* TLS with the process's default roots; the server's certificate must name the host
   (its port, if any, left out). Default port "https". */
extern const kest_httpcli_handshaker kest_httpcli_ssl;

#endif
