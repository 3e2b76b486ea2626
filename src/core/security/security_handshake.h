#ifndef KEST_CORE_SECURITY_SECURITY_HANDSHAKE_H
#define KEST_CORE_SECURITY_SECURITY_HANDSHAKE_H

#include <kest/support/time.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/security/security_connector.h"
#include "src/core/tsi/transport_security_interface.h"

/* Runs handshaker over plain_endpoint, checks the peer with connector and wraps the
   endpoint into a secure one. Takes ownership of the handshaker and the endpoint;
   done_cb runs exactly once, possibly from within this call. On failure the endpoint
   is shut down and destroyed. A peer that has not finished by deadline (monotonic or
   any clock; infinite: no bound) is dropped. */
void kest_do_security_handshake(kest_exec_ctx *exec_ctx, tsi_handshaker *handshaker,
                                kest_security_connector *connector, kest_endpoint *plain_endpoint,
                                zup_timespec deadline, kest_security_handshake_done_cb done_cb,
                                void *done_arg);

/* Shuts the handshake's endpoint down: the handshake then ends with an error. Called
   under the connector's mu. */
void kest_security_handshake_shutdown(kest_exec_ctx *exec_ctx, kest_security_handshake *handshake);

#endif
