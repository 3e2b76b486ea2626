/*
 * Starts the socket layer before the completion port and stops them in reverse, asserting that the
 * layer reports 0.
 */
#include <kest/support/log.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/iomgr_internal.h"
#include "src/core/iomgr/platform/sock_port.h"

void kest_iomgr_platform_init(void) {
  const int status = kest_sock_platform_init();
  ZUP_ASSERT(status == 0);
  kest_iocp_init();
}

void kest_iomgr_platform_flush(void) { kest_iocp_flush(); }

void kest_iomgr_platform_shutdown(void) {
  // Takes the remaining kicks and closes the port while the socket layer is still up.
  kest_iocp_shutdown();
  const int status = kest_sock_platform_shutdown();
  ZUP_ASSERT(status == 0);
}
