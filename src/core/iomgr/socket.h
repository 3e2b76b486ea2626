#ifndef KEST_CORE_IOMGR_SOCKET_H
#define KEST_CORE_IOMGR_SOCKET_H

#include <stddef.h>

#include <kest/support/atm.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/iomgr_internal.h"
#include "src/core/iomgr/platform/sock_types.h"

/* One direction of a socket: its operation record, and the closure waiting for it. */
typedef struct kest_winsocket_op_info {
  kest_sock_op op;
  kest_closure *closure;   /* armed by a notify and not yet fired; under the socket's mu */
  int has_pending_iocp;    /* a completion came with no closure armed; under mu */
  size_t bytes_transfered; /* of the last completed operation */
  int wsa_error;           /* 0, or the error of the last operation */
} kest_winsocket_op_info;

/* A socket associated with the completion port; the completion key of its packets is
   the record's address. */
typedef struct kest_winsocket {
  kest_sock socket;
  kest_winsocket_op_info write_info; /* sends and connects */
  kest_winsocket_op_info read_info;  /* receives and accepts */
  zup_mu mu;
  int port_registered;
  zup_atm shutdown_called; /* the first shutdown closes; later ones do nothing */
  kest_iomgr_object iomgr_object;
} kest_winsocket;

/* Registers the socket under "<name>:socket=0x<address>" and associates it with the
   port. Never returns NULL. */
kest_winsocket *kest_winsocket_create(kest_sock socket, const char *name);
/* Disconnects and closes the socket; pending operations complete on the port with an
   error and the record stays valid. Only the first call does anything. */
void kest_winsocket_shutdown(kest_winsocket *socket);
/* Unregisters and frees the record without closing the socket: shut it down first and
   let its pending completions reach their closures. */
void kest_winsocket_destroy(kest_winsocket *socket);

#endif
