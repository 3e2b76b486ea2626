#ifndef KEST_CORE_IOMGR_TCP_CLIENT_H
#define KEST_CORE_IOMGR_TCP_CLIENT_H

#include <stddef.h>

#include <kest/support/time.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/pollset_set.h"
#include "src/core/iomgr/sockaddr.h"

/* Connects to addr before deadline (any clock). on_done runs exactly once: success 1
   with *ep a new TCP endpoint, or success 0 with *ep NULL. interested_parties is not
   used on this platform. */
void kest_tcp_client_connect(kest_exec_ctx *exec_ctx, kest_closure *on_done, kest_endpoint **ep,
                             kest_pollset_set *interested_parties, const struct sockaddr *addr,
                             size_t addr_len, zup_timespec deadline);

#endif
