/*
 * Binds a list of resolved addresses to a TCP server one by one, tolerating failures as long as
 * one succeeds.
 */
#include "src/core/surface/server_port_bind.h"

#include <kest/support/log.h>

int kest_server_bind_resolved_addresses(kest_tcp_server *tcp, kest_resolved_addresses *resolved) {
  int port_num = 0;
  size_t count = 0;
  for (size_t i = 0; i < resolved->address_count; i++) {
    int port_temp = kest_tcp_server_add_port(
        tcp, reinterpret_cast<struct sockaddr *>(resolved->addresses[i].addr),
        resolved->addresses[i].len);
    if (port_temp > 0) {
      // The first success sets the port and a different later one aborts, since only one number
      // can be returned.
      ZUP_ASSERT(port_num == 0 || port_num == port_temp);
      port_num = port_temp;
      count++;
    }
  }
  // Saved before the list is destroyed, because both messages below need it.
  const int naddrs = static_cast<int>(resolved->address_count);
  kest_resolved_addresses_destroy(resolved);
  if (count == 0) {
    zup_log(ZUP_ERROR, "No address added out of total %d resolved", naddrs);
    return 0;
  }
  if (count != static_cast<size_t>(naddrs)) {
    zup_log(ZUP_ERROR, "Only %d addresses added out of total %d resolved", static_cast<int>(count),
            naddrs);
  }
  return port_num;
}
