#include "src/core/iomgr/socket.h"

#include <inttypes.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/platform/sock_port.h"

kest_winsocket *kest_winsocket_create(kest_sock socket, const char *name) {
  kest_winsocket *r = static_cast<kest_winsocket *>(zup_malloc(sizeof(kest_winsocket)));
  memset(r, 0, sizeof(*r));
  r->socket = socket;
  zup_mu_init(&r->mu);
  // %p already prints a 0x prefix here; print the address bare after the "0x".
  char *final_name;
  zup_asprintf(&final_name, "%s:socket=0x%" PRIxPTR, name, reinterpret_cast<uintptr_t>(r));
  kest_iomgr_register_object(&r->iomgr_object, final_name);
  zup_free(final_name);
  kest_iocp_add_socket(r);
  return r;
}

void kest_winsocket_shutdown(kest_winsocket *socket) {
  // A timed-out connect and an endpoint shut down twice both come here again; without a
  // stale-handle guard in the backend a second close could hit another connection.
  if (!zup_atm_rel_cas(&socket->shutdown_called, 0, 1)) return;
  const int err = kest_sock_ext_check(socket->socket, KEST_SOCK_EXT_DISCONNECT);
  if (err != 0) {
    char *message = zup_format_message(err);
    zup_log(ZUP_ERROR, "Unable to retrieve DisconnectEx pointer : %s", message);
    zup_free(message);
  } else {
    kest_sock_disconnect(socket->socket);
  }
  kest_sock_close(socket->socket);
}

void kest_winsocket_destroy(kest_winsocket *socket) {
  kest_iomgr_unregister_object(&socket->iomgr_object);
  zup_mu_destroy(&socket->mu);
  zup_free(socket);
}
