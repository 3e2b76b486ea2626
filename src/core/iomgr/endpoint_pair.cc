/*
 * Connects two sockets within one process: a temporary loopback listener accepts the client's
 * connection, then both ends are wrapped as endpoints.
 */
#include "src/core/iomgr/endpoint_pair.h"

#include <string.h>

#include <kest/support/log.h>

#include "src/core/iomgr/platform/sock_port.h"
#include "src/core/iomgr/socket.h"
#include "src/core/iomgr/tcp.h"

kest_endpoint_pair kest_iomgr_create_endpoint_pair(void) {
  int err = 0;
  kest_sock lst_sock = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  ZUP_ASSERT(lst_sock != KEST_SOCK_INVALID);

  struct sockaddr_in addr;
  // The port stays 0, so the system picks a free one; the local address is read back below to
  // learn it for the connect.
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t addr_len = sizeof(addr);
  ZUP_ASSERT(kest_sock_bind(lst_sock, (struct sockaddr *)&addr, sizeof(addr)) == 0);
  ZUP_ASSERT(kest_sock_listen(lst_sock, SOMAXCONN) == 0);
  ZUP_ASSERT(kest_sock_local_address(lst_sock, (struct sockaddr *)&addr, &addr_len) == 0);

  kest_sock cli_sock = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  ZUP_ASSERT(cli_sock != KEST_SOCK_INVALID);
  // One thread can connect before it accepts because the listener's backlog holds the finished
  // connection.
  ZUP_ASSERT(kest_sock_connect(cli_sock, (struct sockaddr *)&addr, addr_len) == 0);
  kest_sock svr_sock = kest_sock_accept(lst_sock, &err);
  ZUP_ASSERT(svr_sock != KEST_SOCK_INVALID);
  kest_sock_close(lst_sock);

  /* The dual-stack step fails on these IPv4 sockets; non-blocking is what matters. */
  kest_tcp_prepare_socket(cli_sock);
  // Comes after connect, since a non-blocking connect could return before the connection is made
  // and fail the assertion.
  kest_tcp_prepare_socket(svr_sock);

  kest_endpoint_pair p;
  p.client = kest_tcp_create(kest_winsocket_create(cli_sock, "endpoint:client"), "endpoint:server");
  p.server = kest_tcp_create(kest_winsocket_create(svr_sock, "endpoint:server"), "endpoint:client");
  return p;
}
