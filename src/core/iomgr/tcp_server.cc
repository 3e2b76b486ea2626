#include "src/core/iomgr/tcp_server.h"

#include <string.h>

#include <algorithm>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/platform/sock_port.h"
#include "src/core/iomgr/resolve_address.h"
#include "src/core/iomgr/sockaddr_utils.h"
#include "src/core/iomgr/socket.h"
#include "src/core/iomgr/tcp.h"
#include "src/core/iomgr/timer.h"
#include "src/core/support/memory.h"
#include "src/core/support/mu_guard.h"

namespace {

// After a failure to make or accept the next connection's socket (out of descriptors or
// memory, which passes) the accept is posted again from a timer, sooner first: retrying at
// once would spin the poller while the backlog waits.
constexpr int kAcceptRetryFirstMillis = 10;
constexpr int kAcceptRetryMaxMillis = 1000;

struct kest_tcp_listener {
  /* The socket of the pending accept; KEST_SOCK_INVALID before the first. */
  kest_sock new_socket;
  /* The listening socket, named "listener". */
  kest_winsocket *socket;
  int port;
  uint32_t port_index;
  kest_tcp_server *server;
  /* Set under the server's mu while this listener is counted in active_ports. */
  int counted;
  /* Set by the server's release. */
  int shutting_down;
  /* The accept waits for retry_timer to post it again; under the server's mu. */
  int retry_pending;
  /* The last back-off, 0 after a success; only the listener's own closures use it. */
  int retry_millis;
  kest_timer retry_timer;
  kest_closure on_accept;
  kest_tcp_listener *next;
};

}  // namespace

struct kest_tcp_server {
  zup_refcount refs;
  kest_tcp_accept_cb on_accept_cb;
  void *on_accept_arg;
  /* Guards active_ports, the listener list, the start and every listener's counted and
     shutting_down. */
  zup_mu mu;
  /* Listeners with an accept pending or about to be posted; the release completes when
     it reaches 0. */
  int active_ports;
  kest_tcp_listener *head;
  kest_tcp_listener *tail;
  kest_closure_list shutdown_starting;
  kest_closure *shutdown_complete;
};

namespace {

/* Closes a socket on every path that does not hand it on with release(). */
class SocketOwner {
 public:
  explicit SocketOwner(kest_sock sock) : sock_(sock) {}
  SocketOwner(const SocketOwner &) = delete;
  SocketOwner &operator=(const SocketOwner &) = delete;
  ~SocketOwner() {
    if (sock_ != KEST_SOCK_INVALID) kest_sock_close(sock_);
  }
  kest_sock get() const { return sock_; }
  kest_sock release() {
    kest_sock sock = sock_;
    sock_ = KEST_SOCK_INVALID;
    return sock;
  }

 private:
  kest_sock sock_;
};

void log_socket_error(const char *format, int error) {
  kest::ZupString message(zup_format_message(error));
  zup_log(ZUP_ERROR, format, message.get());
}

void finish_shutdown(kest_exec_ctx *exec_ctx, kest_tcp_server *s) {
  if (s->shutdown_complete != nullptr) {
    kest_exec_ctx_enqueue(exec_ctx, s->shutdown_complete, true, nullptr);
  }
  while (s->head != nullptr) {
    kest_tcp_listener *sp = s->head;
    s->head = sp->next;
    kest_winsocket_destroy(sp->socket);
    zup_free(sp);
  }
  zup_mu_destroy(&s->mu);
  zup_free(s);
}

/* Takes a listener that will accept no more out of active_ports, once. Under mu.
   Returns 1 when this freed the last count of a server being released. */
int count_down_locked(kest_tcp_listener *sp) {
  if (!sp->counted) return 0;
  sp->counted = 0;
  kest_tcp_server *s = sp->server;
  ZUP_ASSERT(sp->server->active_ports > 0);
  s->active_ports--;
  int releasing = sp->shutting_down;
  sp->shutting_down = 0;
  return releasing && s->active_ports == 0;
}

/* Ends a listener's accepting: during the release this may complete it; outside the
   release the failure is logged and the listener is no longer waited for. */
void stop_accepting(kest_exec_ctx *exec_ctx, kest_tcp_listener *sp, const char *message,
                    int error) {
  kest_tcp_server *s = sp->server;
  int free_server;
  {
    zup_mu_guard guard(&s->mu);
    if (!sp->shutting_down && message != nullptr) log_socket_error(message, error);
    free_server = count_down_locked(sp);
  }
  if (free_server) finish_shutdown(exec_ctx, s);
}

bool listener_shutting_down(kest_tcp_listener *sp) {
  zup_mu_guard guard(&sp->server->mu);
  return sp->shutting_down != 0;
}

void start_accept(kest_exec_ctx *exec_ctx, kest_tcp_listener *sp);

void on_retry(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  kest_tcp_listener *sp = static_cast<kest_tcp_listener *>(arg);
  bool stop;
  {
    zup_mu_guard guard(&sp->server->mu);
    sp->retry_pending = 0;
    /* Cancelled by the release, or fired by the I/O manager's shutdown. */
    stop = !success || sp->shutting_down;
  }
  if (stop) {
    stop_accepting(exec_ctx, sp, nullptr, 0);
  } else {
    start_accept(exec_ctx, sp);
  }
}

/* Logs the failure (outside the release) and posts the accept again after the next
   back-off; the listener stays counted until the retry has run. */
void retry_later(kest_exec_ctx *exec_ctx, kest_tcp_listener *sp, const char *message, int error) {
  sp->retry_millis = sp->retry_millis == 0 ? kAcceptRetryFirstMillis
                                           : std::min(2 * sp->retry_millis, kAcceptRetryMaxMillis);
  {
    zup_mu_guard guard(&sp->server->mu);
    if (!sp->shutting_down) {
      log_socket_error(message, error);
      sp->retry_pending = 1;
      zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
      kest_timer_init(exec_ctx, &sp->retry_timer,
                      zup_time_add(now, zup_time_from_millis(sp->retry_millis, ZUP_TIMESPAN)),
                      on_retry, sp, now);
      return;
    }
  }
  stop_accepting(exec_ctx, sp, nullptr, 0);
}

void start_accept(kest_exec_ctx *exec_ctx, kest_tcp_listener *sp) {
  int error = 0;
  SocketOwner sock(kest_sock_create(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &error));
  if (sock.get() == KEST_SOCK_INVALID) {
    retry_later(exec_ctx, sp, "Unable to create socket: %s", error);
    return;
  }
  if (!kest_tcp_prepare_socket(sock.get(), &error)) {
    retry_later(exec_ctx, sp, "Unable to prepare socket: %s", error);
    return;
  }
  error = kest_sock_start_accept(sp->socket->socket, sock.get(), &sp->socket->read_info.op);
  if (error != 0) {
    /* The listener itself is closed or broken: nothing to wait for. */
    stop_accepting(exec_ctx, sp, "AcceptEx failed: %s", error);
    return;
  }
  sp->new_socket = sock.release();
  kest_socket_notify_on_read(exec_ctx, sp->socket, &sp->on_accept);
}

void on_accept(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  kest_tcp_listener *sp = static_cast<kest_tcp_listener *>(arg);
  kest_sock sock = sp->new_socket;
  sp->new_socket = KEST_SOCK_INVALID;

  size_t transfered_bytes = 0;
  int error = kest_sock_op_result(&sp->socket->read_info.op, &transfered_bytes);
  if (error != 0) {
    kest_sock_close(sock);
    retry_later(exec_ctx, sp, "on_accept error: %s", error);
    return;
  }
  sp->retry_millis = 0;
  if (listener_shutting_down(sp)) {
    /* The next accept fails on the closed listener and counts it down. */
    kest_sock_close(sock);
    start_accept(exec_ctx, sp);
    return;
  }

  error = kest_sock_accept_finish(sp->socket->socket, sock);
  if (error != 0) log_socket_error("setsockopt error: %s", error);

  kest::ZupString peer_name;
  struct sockaddr_storage peer;
  size_t peer_len = sizeof(peer);
  error = kest_sock_peer_address(sock, reinterpret_cast<struct sockaddr *>(&peer), &peer_len);
  if (error != 0) {
    log_socket_error("getpeername error: %s", error);
  } else {
    peer_name.reset(kest_sockaddr_to_uri(reinterpret_cast<struct sockaddr *>(&peer)));
  }
  char *name_text = nullptr;
  zup_asprintf(&name_text, "tcp_server:%s", peer_name != nullptr ? peer_name.get() : "unknown");
  kest::ZupString socket_name(name_text);
  kest_endpoint *ep =
      kest_tcp_create(kest_winsocket_create(sock, socket_name.get()), peer_name.get());

  kest_tcp_accept_origin acceptor = {sp->server, sp->port_index, 0};
  sp->server->on_accept_cb(exec_ctx, sp->server->on_accept_arg, ep, &acceptor);
  start_accept(exec_ctx, sp);
}

/* Bound port of a listener, or -1. */
int local_port(kest_sock sock) {
  struct sockaddr_storage addr;
  size_t len = sizeof(addr);
  if (kest_sock_local_address(sock, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
    return -1;
  }
  return kest_sockaddr_get_port(reinterpret_cast<struct sockaddr *>(&addr));
}

/* A socket listening on addr, with its bound port in *port; KEST_SOCK_INVALID after
   logging why not. */
kest_sock open_listener(const struct sockaddr *addr, size_t addr_len, int *port) {
  int error = 0;
  SocketOwner sock(kest_sock_create(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &error));
  if (sock.get() == KEST_SOCK_INVALID) {
    log_socket_error("unable to create socket: %s", error);
    return KEST_SOCK_INVALID;
  }
  if ((error = kest_sock_ext_check(sock.get(), KEST_SOCK_EXT_ACCEPT)) != 0) {
    log_socket_error("%s", error);
    return KEST_SOCK_INVALID;
  }
  if (!kest_tcp_prepare_socket(sock.get(), &error)) {
    log_socket_error("Unable to prepare socket: %s", error);
    return KEST_SOCK_INVALID;
  }
  error = kest_sock_bind(sock.get(), addr, addr_len);
  if (error != 0) {
    char *addr_text = nullptr;
    kest_sockaddr_to_string(&addr_text, addr, 0);
    kest::ZupString addr_str(addr_text);
    kest::ZupString message(zup_format_message(error));
    zup_log(ZUP_ERROR, "bind addr=%s: %s", addr_str.get(), message.get());
    return KEST_SOCK_INVALID;
  }
  error = kest_sock_listen(sock.get(), SOMAXCONN);
  if (error != 0) {
    log_socket_error("listen: %s", error);
    return KEST_SOCK_INVALID;
  }
  struct sockaddr_storage bound_addr;
  size_t bound_len = sizeof(bound_addr);
  error = kest_sock_local_address(sock.get(), reinterpret_cast<struct sockaddr *>(&bound_addr),
                                  &bound_len);
  if (error != 0) {
    log_socket_error("getsockname: %s", error);
    return KEST_SOCK_INVALID;
  }
  *port = kest_sockaddr_get_port(reinterpret_cast<struct sockaddr *>(&bound_addr));
  return sock.release();
}

}  // namespace

kest_tcp_server *kest_tcp_server_create(kest_closure *shutdown_complete) {
  kest_tcp_server *s = static_cast<kest_tcp_server *>(zup_malloc(sizeof(kest_tcp_server)));
  memset(s, 0, sizeof(*s));
  zup_ref_init(&s->refs, 1);
  zup_mu_init(&s->mu);
  s->shutdown_complete = shutdown_complete;
  return s;
}

int kest_tcp_server_add_port(kest_tcp_server *s, const struct sockaddr *addr, size_t addr_len) {
  uint32_t port_index = 0;
  /* Room for the system-port copy and for the dual-stack forms below. */
  struct sockaddr_storage addr_copy;
  struct sockaddr_in6 addr6_v4mapped;
  struct sockaddr_in6 wildcard;
  int port = 0;

  {
    zup_mu_guard guard(&s->mu);
    if (s->tail != nullptr) port_index = s->tail->port_index + 1;
    /* All listeners of a server share the port the system chose for the first. */
    if (kest_sockaddr_get_port(addr) == 0 && addr_len <= sizeof(addr_copy)) {
      for (kest_tcp_listener *sp = s->head; sp != nullptr; sp = sp->next) {
        int bound = local_port(sp->socket->socket);
        if (bound > 0) {
          memcpy(&addr_copy, addr, addr_len);
          kest_sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&addr_copy), bound);
          addr = reinterpret_cast<struct sockaddr *>(&addr_copy);
          break;
        }
      }
    }
  }

  if (kest_sockaddr_to_v4mapped(addr, &addr6_v4mapped)) {
    addr = reinterpret_cast<struct sockaddr *>(&addr6_v4mapped);
    addr_len = sizeof(addr6_v4mapped);
  }
  /* A wildcard listener is [::], which also carries IPv4. */
  if (kest_sockaddr_is_wildcard(addr, &port)) {
    kest_sockaddr_make_wildcard6(port, &wildcard);
    addr = reinterpret_cast<struct sockaddr *>(&wildcard);
    addr_len = sizeof(wildcard);
  }

  kest_sock sock = open_listener(addr, addr_len, &port);
  if (sock == KEST_SOCK_INVALID) return -1;

  kest_tcp_listener *sp = static_cast<kest_tcp_listener *>(zup_malloc(sizeof(kest_tcp_listener)));
  memset(sp, 0, sizeof(*sp));
  zup_mu_guard guard(&s->mu);
  ZUP_ASSERT(!s->on_accept_cb && "must add ports before starting server");
  if (s->tail != nullptr) {
    s->tail->next = sp;
  } else {
    s->head = sp;
  }
  s->tail = sp;
  sp->server = s;
  sp->socket = kest_winsocket_create(sock, "listener");
  ZUP_ASSERT(sp->socket);
  sp->new_socket = KEST_SOCK_INVALID;
  sp->shutting_down = 0;
  sp->port = port;
  sp->port_index = port_index;
  kest_closure_init(&sp->on_accept, on_accept, sp);
  return port;
}

void kest_tcp_server_start(kest_exec_ctx *exec_ctx, kest_tcp_server *s,
                           kest_pollset ** /*pollsets*/, size_t /*pollset_count*/,
                           kest_tcp_accept_cb on_accept_cb, void *arg) {
  ZUP_ASSERT(on_accept_cb);
  {
    zup_mu_guard guard(&s->mu);
    ZUP_ASSERT(!s->on_accept_cb);
    ZUP_ASSERT(s->active_ports == 0);
    s->on_accept_cb = on_accept_cb;
    s->on_accept_arg = arg;
    for (kest_tcp_listener *sp = s->head; sp != nullptr; sp = sp->next) {
      sp->counted = 1;
      s->active_ports++;
    }
  }
  /* Posted outside mu: a failed post counts its listener down, which takes mu. The list
     no longer changes once started, and the owner's reference keeps the server. */
  for (kest_tcp_listener *sp = s->head; sp != nullptr; sp = sp->next) {
    start_accept(exec_ctx, sp);
  }
}

kest_tcp_server *kest_tcp_server_ref(kest_tcp_server *s) {
  zup_ref(&s->refs);
  return s;
}

void kest_tcp_server_shutdown_starting_add(kest_tcp_server *s, kest_closure *shutdown_starting) {
  zup_mu_guard guard(&s->mu);
  kest_closure_list_add(&s->shutdown_starting, shutdown_starting, true);
}

void kest_tcp_server_unref(kest_exec_ctx *exec_ctx, kest_tcp_server *s) {
  if (!zup_unref(&s->refs)) return;

  kest_exec_ctx local_exec_ctx = KEST_EXEC_CTX_INIT;
  {
    zup_mu_guard guard(&s->mu);
    kest_exec_ctx_enqueue_list(&local_exec_ctx, &s->shutdown_starting, nullptr);
  }
  bool own_exec_ctx = exec_ctx == nullptr;
  if (own_exec_ctx) {
    kest_exec_ctx_flush(&local_exec_ctx);
    exec_ctx = &local_exec_ctx;
  } else {
    kest_exec_ctx_finish(&local_exec_ctx);
  }

  bool immediately_done;
  {
    zup_mu_guard guard(&s->mu);
    immediately_done = s->active_ports == 0;
    for (kest_tcp_listener *sp = s->head; sp != nullptr; sp = sp->next) {
      sp->shutting_down = 1;
      kest_winsocket_shutdown(sp->socket);
      /* Its closure, queued here, counts the listener down. */
      if (sp->retry_pending) kest_timer_cancel(exec_ctx, &sp->retry_timer);
    }
  }

  if (immediately_done) finish_shutdown(exec_ctx, s);
  if (own_exec_ctx) kest_exec_ctx_finish(&local_exec_ctx);
}

int kest_tcp_server_port_fd_count(kest_tcp_server *s, uint32_t port_index) {
  zup_mu_guard guard(&s->mu);
  for (kest_tcp_listener *sp = s->head; sp != nullptr; sp = sp->next) {
    if (sp->port_index == port_index) return 1;
  }
  return 0;
}

int kest_tcp_server_port_fd(kest_tcp_server *s, uint32_t port_index, uint32_t fd_index) {
  if (fd_index != 0) return -1;
  zup_mu_guard guard(&s->mu);
  for (kest_tcp_listener *sp = s->head; sp != nullptr; sp = sp->next) {
    if (sp->port_index == port_index) return kest_sock_dup_fd(sp->socket->socket);
  }
  return -1;
}
