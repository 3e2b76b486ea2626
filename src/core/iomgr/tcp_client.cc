/*
 * Makes an outgoing TCP connection with an overlapped connect that races a deadline timer. Setup
 * failures are reported straight away through on_done; otherwise the timer callback and the
 * connect completion share a heap-allocated attempt, with one reference each. The timer just marks
 * the timeout and shuts the socket down, while the connect completion decides the outcome, creates
 * the endpoint and calls on_done. Whichever callback finishes last frees the attempt.
 */
#include "src/core/iomgr/tcp_client.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/platform/sock_port.h"
#include "src/core/iomgr/sockaddr_utils.h"
#include "src/core/iomgr/socket.h"
#include "src/core/iomgr/tcp.h"
#include "src/core/iomgr/timer.h"

namespace {

struct kest_tcp_connect_attempt {
  kest_closure *on_done;
  /* Guards refs, socket and timed_out. */
  zup_mu mu;
  /* NULL once handed to the endpoint. */
  kest_winsocket *socket;
  // Lives inside the attempt, which is why the timer callback needs its own reference.
  kest_timer alarm;
  char *addr_name;
  /* One for the timer callback, one for the connect completion. */
  int refs;
  /* The deadline shut the socket down: the connect failed even if it had already
     completed. */
  int timed_out;
  kest_closure on_connect;
  // The caller's slot, written on completion, so it must stay valid until on_done runs.
  kest_endpoint **endpoint;
};

void log_socket_error(const char *format, int error) {
  char *message = zup_format_message(error);
  zup_log(ZUP_ERROR, format, message);
  zup_free(message);
}

/* Called with mu held; unlocks it. The last reference frees the attempt. */
void release_and_unlock(kest_tcp_connect_attempt *ac) {
  int done = (--ac->refs == 0);
  // A socket still here was not handed to an endpoint, so the connect failed. The deadline may
  // have shut it down already; the second shutdown does nothing.
  if (done && ac->socket != nullptr) {
    kest_winsocket_shutdown(ac->socket);
    kest_winsocket_destroy(ac->socket);
    ac->socket = nullptr;
  }
  // The mutex is part of the attempt, so it is unlocked before being destroyed and freed.
  zup_mu_unlock(&ac->mu);
  if (done) {
    zup_mu_destroy(&ac->mu);
    zup_free(ac->addr_name);
    zup_free(ac);
  }
}

void on_alarm(kest_exec_ctx * /*exec_ctx*/, void *acp, bool success) {
  kest_tcp_connect_attempt *ac = static_cast<kest_tcp_connect_attempt *>(acp);
  zup_mu_lock(&ac->mu);
  // A null socket means the endpoint owns it now, and a late deadline must not close a working
  // connection.
  if (ac->socket != nullptr && success) {
    ac->timed_out = 1;
    kest_winsocket_shutdown(ac->socket);
  }
  release_and_unlock(ac);
}

void on_connect(kest_exec_ctx *exec_ctx, void *acp, bool /*success*/) {
  kest_tcp_connect_attempt *ac = static_cast<kest_tcp_connect_attempt *>(acp);
  // Copied out because release_and_unlock may free the attempt before on_done is called.
  kest_endpoint **ep = ac->endpoint;
  kest_closure *on_done = ac->on_done;

  // Called before mu is taken, since on_alarm locks it too. The timer's reference is left for
  // on_alarm to drop.
  kest_timer_cancel(exec_ctx, &ac->alarm);

  zup_mu_lock(&ac->mu);
  kest_winsocket *socket = ac->socket;
  size_t transfered_bytes = 0;
  int error = kest_sock_op_result(&socket->write_info.op, &transfered_bytes);
  ZUP_ASSERT(transfered_bytes == 0);
  // The connect can succeed just before the deadline closes the socket; without this the caller
  // would get an endpoint over a closed socket.
  if (error == 0 && ac->timed_out) error = KEST_SOCK_EABORTED;
  if (error == 0) {
    *ep = kest_tcp_create(socket, ac->addr_name);
    ac->socket = nullptr;
  } else {
    log_socket_error("on_connect error: %s", error);
  }
  release_and_unlock(ac);

  // The slot was cleared at the start, so it is non-null exactly when an endpoint was created.
  // Called with mu released, as this is the caller's code.
  on_done->cb(exec_ctx, on_done->arg, *ep != nullptr);
}

}  // namespace

void kest_tcp_client_connect(kest_exec_ctx *exec_ctx, kest_closure *on_done, kest_endpoint **ep,
                             kest_pollset_set * /*interested_parties*/, const struct sockaddr *addr,
                             size_t addr_len, zup_timespec deadline) {
  *ep = nullptr;

  /* Every socket is IPv6 and dual-stack, so IPv4 targets go in mapped form. */
  struct sockaddr_in6 addr6_v4mapped;
  if (kest_sockaddr_to_v4mapped(addr, &addr6_v4mapped)) {
    addr = reinterpret_cast<struct sockaddr *>(&addr6_v4mapped);
    // The length must follow the new family: sockaddr_in6 is larger than sockaddr_in.
    addr_len = sizeof(addr6_v4mapped);
  }

  // Doubles as the failure flag: it stays null only if every setup step succeeds.
  const char *message = nullptr;
  int error = 0;
  kest_winsocket *socket = nullptr;
  kest_sock sock = kest_sock_create(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &error);
  if (sock == KEST_SOCK_INVALID) {
    message = "Unable to create socket: %s";
  } else if (!kest_tcp_prepare_socket(sock, &error)) {
    message = "Unable to set socket options: %s";
  } else if ((error = kest_sock_ext_check(sock, KEST_SOCK_EXT_CONNECT)) != 0) {
    message = "Unable to retrieve ConnectEx pointer: %s";
  } else {
    /* The overlapped connect needs a bound socket. */
    struct sockaddr_in6 local_address;
    // Port 0 lets the system pick the local port.
    kest_sockaddr_make_wildcard6(0, &local_address);
    error = kest_sock_bind(sock, reinterpret_cast<struct sockaddr *>(&local_address),
                           sizeof(local_address));
    if (error != 0) {
      message = "Unable to bind socket: %s";
    } else {
      // From here cleanup goes through the record, whose shutdown closes sock; closing sock
      // directly as well would close it twice.
      socket = kest_winsocket_create(sock, "client");
      error = kest_sock_start_connect(sock, addr, addr_len, &socket->write_info.op);
      if (error != 0) message = "ConnectEx failed: %s";
    }
  }

  if (message != nullptr) {
    log_socket_error(message, error);
    if (socket != nullptr) {
      kest_winsocket_shutdown(socket);
      kest_winsocket_destroy(socket);
    } else if (sock != KEST_SOCK_INVALID) {
      kest_sock_close(sock);
    }
    kest_exec_ctx_enqueue(exec_ctx, on_done, false, nullptr);
    return;
  }

  kest_tcp_connect_attempt *ac =
      static_cast<kest_tcp_connect_attempt *>(zup_malloc(sizeof(kest_tcp_connect_attempt)));
  ac->on_done = on_done;
  ac->socket = socket;
  zup_mu_init(&ac->mu);
  ac->refs = 2;
  ac->timed_out = 0;
  // The mapped form is undone here, so an IPv4 target still shows as ipv4: in the endpoint's peer
  // string.
  ac->addr_name = kest_sockaddr_to_uri(addr);
  ac->endpoint = ep;
  kest_closure_init(&ac->on_connect, on_connect, ac);

  // Set up before on_connect is armed, because on_connect cancels this timer.
  kest_timer_init(exec_ctx, &ac->alarm, zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC),
                  on_alarm, ac, zup_now(ZUP_CLOCK_MONOTONIC));
  // Comes last: once this is armed both callbacks may run and free the attempt, so ac must not be
  // used afterwards.
  kest_socket_notify_on_write(exec_ctx, socket, &ac->on_connect);
}
