#ifndef KEST_CORE_IOMGR_PLATFORM_SOCK_PORT_H
#define KEST_CORE_IOMGR_PLATFORM_SOCK_PORT_H

// Sockets and one completion port, backend-neutral.
//
// An operation is started on a socket and later reports exactly one packet {key, op, bytes}
// through the port the socket is associated with. Posted packets travel the same queue.
// Everything here is thread-safe and never logs: calls return 0 or a positive platform
// error code, which callers compare only with the KEST_SOCK_E* constants below and print
// with zup_format_message.
//
// The I/O manager sees only this header; the backend (epoll by default) is chosen at build
// time and is the only file that includes its system's event headers.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

// Addresses and resolution are plain POSIX calls; callers use them directly.
#include "src/core/iomgr/sockaddr.h"

// ---- handles and records ----

// kest_sock and kest_sock_op.
#include "src/core/iomgr/platform/sock_types.h"

typedef struct kest_port kest_port;

// One buffer of a receive or send (the layout of struct iovec).
typedef struct kest_sock_buf {
  void *base;
  size_t len;
} kest_sock_buf;

// What kest_port_wait hands out: the key given at association (or to kest_port_post), the
// op the operation was started with, and the bytes it moved.
typedef struct kest_port_packet {
  void *key;
  kest_sock_op *op;
  size_t bytes;
} kest_port_packet;

// Extension functions that a backend may have to look up per socket.
typedef enum kest_sock_ext {
  KEST_SOCK_EXT_CONNECT,
  KEST_SOCK_EXT_ACCEPT,
  KEST_SOCK_EXT_DISCONNECT
} kest_sock_ext;

// ---- error codes callers compare with (errno values on this platform) ----

// Nothing could be done without blocking.
#define KEST_SOCK_EWOULDBLOCK EAGAIN
// The peer reset the connection; a send to a closed connection (EPIPE) reports this too.
#define KEST_SOCK_ECONNRESET ECONNRESET
// The operation was ended by kest_sock_close.
#define KEST_SOCK_EABORTED ECANCELED
// The handle is closed, stale or was never valid.
#define KEST_SOCK_ENOTSOCK ENOTSOCK

// ---- process ----

// Sets up the socket layer; 0 on success. Any number of init/shutdown cycles are allowed,
// and sockets leaked across cycles stay valid handles.
int kest_sock_platform_init(void);
int kest_sock_platform_shutdown(void);

// ---- port ----

// NULL on failure, with the error in *err.
kest_port *kest_port_create(int *err);
// No thread may be inside kest_port_wait. Queued packets are dropped; sockets still
// associated with the port lose the association and their pending operations (no packets).
int kest_port_destroy(kest_port *port);
// Associates a socket with the port once; every packet of its operations carries key.
int kest_port_associate(kest_port *port, kest_sock s, void *key);
// Queues one packet {key, op, bytes} verbatim; op is never read.
int kest_port_post(kest_port *port, void *key, kest_sock_op *op, size_t bytes);
// Takes one packet, waiting at most timeout_ms (0 polls, -1 waits without limit).
// Returns 1 with *out filled, 0 when the time ran out, or -err when the port failed.
// Several threads may wait at once; each packet goes to exactly one of them, in FIFO order.
int kest_port_wait(kest_port *port, int timeout_ms, kest_port_packet *out);

// ---- sockets: set-up and synchronous calls ----

// A new socket in blocking mode (as far as the synchronous calls are concerned); started
// operations are asynchronous in either mode. KEST_SOCK_INVALID on failure, error in *err.
kest_sock kest_sock_create(int family, int type, int protocol, int *err);
// Ends every pending operation with KEST_SOCK_EABORTED (each still posts its packet with its
// key), closes the socket and retires the handle.
int kest_sock_close(kest_sock s);
// Graceful shutdown of both directions; pending operations are left to run.
int kest_sock_disconnect(kest_sock s);
int kest_sock_set_nonblocking(kest_sock s, int on);
int kest_sock_setopt(kest_sock s, int level, int name, const void *val, size_t len);
// A listening socket bound to an explicit port may rebind it while old connections sit in
// TIME_WAIT.
int kest_sock_bind(kest_sock s, const struct sockaddr *a, size_t len);
int kest_sock_listen(kest_sock s, int backlog);
// *len is the size of *a on entry and the address length on return.
int kest_sock_local_address(kest_sock s, struct sockaddr *a, size_t *len);
int kest_sock_peer_address(kest_sock s, struct sockaddr *a, size_t *len);
// Both honour the mode: blocking waits; non-blocking gives KEST_SOCK_EWOULDBLOCK.
int kest_sock_connect(kest_sock s, const struct sockaddr *a, size_t len);
kest_sock kest_sock_accept(kest_sock listener, int *err);
// *got is the bytes received, 0 at end of stream (result 0). Non-blocking: never blocks and
// gives KEST_SOCK_EWOULDBLOCK when nothing is there.
int kest_sock_recv(kest_sock s, const kest_sock_buf *b, size_t n, size_t *got);
// Non-blocking: may send only part and says how much in *sent (result 0); gives
// KEST_SOCK_EWOULDBLOCK only when nothing was sent. Blocking: sends everything or fails.
int kest_sock_send(kest_sock s, const kest_sock_buf *b, size_t n, size_t *sent);

// ---- sockets: asynchronous operations ----
//
// A start that returns 0 is followed by exactly one packet for op, even when the operation
// finished inside the call; a start that fails is followed by none. At most one operation
// per direction is pending: receive and accept read, send and connect write. Buffer data
// must stay valid until the packet is dequeued; the kest_sock_buf array itself is copied.
// Receive, send and connect need a socket associated with a port; an accept needs an
// associated listener, and the socket that receives the connection need not be associated.

// Makes op idle again; never while it is pending or its packet is queued.
void kest_sock_op_reset(kest_sock_op *op);
// Completes with at least 1 byte, with 0 bytes and no error at end of stream, or an error.
int kest_sock_start_recv(kest_sock s, const kest_sock_buf *b, size_t n, kest_sock_op *op);
// Completes only when every byte has been sent, or on error.
int kest_sock_start_send(kest_sock s, const kest_sock_buf *b, size_t n, kest_sock_op *op);
// Completes when a connection has been installed in `accepted`.
int kest_sock_start_accept(kest_sock listener, kest_sock accepted, kest_sock_op *op);
// Completes with 0 bytes; a refused or unreachable target arrives as the packet's error.
int kest_sock_start_connect(kest_sock s, const struct sockaddr *a, size_t len, kest_sock_op *op);
// The error of a completed op (0 on success) and its bytes; readable any number of times,
// from any thread, also after the socket was closed.
int kest_sock_op_result(const kest_sock_op *op, size_t *bytes);
// Completes an accepted socket's set-up where the backend needs it.
int kest_sock_accept_finish(kest_sock listener, kest_sock accepted);
// Checks that an extension function is available for the socket.
int kest_sock_ext_check(kest_sock s, kest_sock_ext which);
// A new, independent descriptor for the socket (closing it leaves the socket open), or -1.
int kest_sock_dup_fd(kest_sock s);

// The text of a getaddrinfo result code (those are not platform error codes); call it right
// after the failure. Owned by the caller (zup_free).
char *kest_sock_resolve_error_text(int code);

#endif
