#ifndef KEST_CORE_IOMGR_TCP_H
#define KEST_CORE_IOMGR_TCP_H

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/socket.h"

/* A TCP endpoint over a connected socket, which it owns. peer_string (copied; NULL
   gives NULL) is what get_peer reports. */
kest_endpoint *kest_tcp_create(kest_winsocket *socket, const char *peer_string);

/* Makes sock non-blocking and dual-stack (IPV6_V6ONLY off); 1 only when both worked.
   The first failing call's error goes to *error when given. Every TCP socket of the
   library passes through here. */
int kest_tcp_prepare_socket(kest_sock sock, int *error = nullptr);

#endif
