#ifndef KEST_CORE_SURFACE_SERVER_PORT_BIND_H
#define KEST_CORE_SURFACE_SERVER_PORT_BIND_H

#include "src/core/iomgr/resolve_address.h"
#include "src/core/iomgr/tcp_server.h"

/* Adds every address of resolved to tcp and destroys resolved. Returns the port they were
   bound to (all share one), or 0 when none could be bound, which is logged as "No address
   added out of total %d resolved"; a partial result logs "Only %d addresses added out of
   total %d resolved" and still returns the port. */
int kest_server_bind_resolved_addresses(kest_tcp_server *tcp, kest_resolved_addresses *resolved);

#endif
