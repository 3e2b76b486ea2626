#ifndef KEST_CORE_IOMGR_IOCP_H
#define KEST_CORE_IOMGR_IOCP_H

#include <stdint.h>

#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/socket.h"

/* The one completion port of the process. */
void kest_iocp_init(void);
/* One wait on the port until deadline: takes at most one packet and queues the closure
   it fires on exec_ctx. Whether a packet was taken. */
bool kest_iocp_work(kest_exec_ctx *exec_ctx, zup_timespec deadline);
/* Wakes the thread waiting in the port. */
void kest_iocp_kick(void);
/* Runs what the port already holds, without waiting: every packet, kicks included. */
void kest_iocp_flush(void);
/* Takes every kick still in the port, then closes it. */
void kest_iocp_shutdown(void);
void kest_iocp_add_socket(kest_winsocket *socket);

/* Arms closure for the next completion of one direction, or queues it at once when that
   completion already came. At most one closure is armed per direction. */
void kest_socket_notify_on_write(kest_exec_ctx *exec_ctx, kest_winsocket *socket,
                                 kest_closure *closure);
void kest_socket_notify_on_read(kest_exec_ctx *exec_ctx, kest_winsocket *socket,
                                kest_closure *closure);

/* Makes the port poller recompute its wait (a new earliest timer). */
void kest_kick_poller(void);

/* The port wait for a deadline, seen at now: -1 without limit, else milliseconds. */
int kest_iocp_wait_millis(zup_timespec deadline, zup_timespec now);
/* Kick packets posted and not yet taken; for tests. */
int64_t kest_iocp_pending_kicks_for_testing(void);

#endif
