// The epoll backend: a completion port emulated over a reactor.
//
// The thread that starts an operation tries the system call at once; when it cannot finish,
// the operation is left pending and the descriptor armed (level-triggered, one-shot). A thread
// inside kest_port_wait then does the call when epoll reports readiness. Either way the
// finished operation is posted to the port's packet ring, the one place packets come from.
//
// Locks: a socket's entry lock covers every system call on its descriptor; the port's mutex
// is a leaf taken after it. No thread holds two entries' locks at once.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <type_traits>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/iomgr/platform/sock_port.h"
#include "src/core/iomgr/platform/sock_table.h"

namespace {

// Buffer descriptors kept inside the op record; longer arrays are copied to the heap.
constexpr size_t kInlineBufs = 16;
// sendmsg and recvmsg refuse more descriptors than this (EMSGSIZE), so longer writes go out
// in chunks.
constexpr size_t kMaxIov = IOV_MAX;
// The first size of a port's ring: kicks and completions rarely queue more, so posting and
// waiting do not allocate in practice.
constexpr size_t kInitialRing = 1024;
// Events taken by one epoll_wait; all of them are handled before the wait returns.
constexpr int kMaxEvents = 64;
// epoll token of the port's eventfd; socket handles are never 0.
constexpr uint64_t kWakeToken = 0;
// A blocking call re-checks its handle this often while it waits, because closing a
// descriptor does not wake a poll() on it.
constexpr int kBlockingPollSliceMs = 100;

enum OpKind : uint8_t { kOpNone = 0, kOpRecv, kOpSend, kOpAccept, kOpConnect };
enum OpState : uint8_t { kOpIdle = 0, kOpPending, kOpDone };

// What lives in kest_sock_op's storage; all-zero is idle.
struct Op {
  OpKind kind;
  OpState state;
  int error;
  size_t bytes;
  // Buffer copies: inline_bufs, or heap_bufs when there are more than kInlineBufs.
  kest_sock_buf *heap_bufs;
  size_t nbufs;
  // Send progress: the current buffer and the bytes of it already sent.
  size_t index;
  size_t offset;
  // The socket that receives an accepted connection, and the connection on its way there
  // with the peer address accept gave for it.
  kest_sock accepted;
  int accepted_fd;
  kest_sock_accepted_peer accepted_peer;
  kest_sock_buf inline_bufs[kInlineBufs];
};
static_assert(sizeof(Op) <= KEST_SOCK_OP_SIZE, "raise KEST_SOCK_OP_SIZE");
static_assert(alignof(Op) <= alignof(kest_sock_op));
static_assert(std::is_trivially_copyable_v<Op>, "zeroed storage must be a valid idle op");

Op *op_of(kest_sock_op *op) { return std::launder(reinterpret_cast<Op *>(op->storage)); }
const Op *op_of(const kest_sock_op *op) {
  return std::launder(reinterpret_cast<const Op *>(op->storage));
}

kest_sock_buf *op_bufs(Op *o) { return o->heap_bufs != nullptr ? o->heap_bufs : o->inline_bufs; }

void op_copy_bufs(Op *o, const kest_sock_buf *b, size_t n) {
  if (n > kInlineBufs) {
    o->heap_bufs = static_cast<kest_sock_buf *>(zup_malloc(n * sizeof(kest_sock_buf)));
  }
  if (n > 0) memcpy(op_bufs(o), b, n * sizeof(kest_sock_buf));
  o->nbufs = n;
}

void op_release_bufs(Op *o) {
  zup_free(o->heap_bufs);
  o->heap_bufs = nullptr;
}

using Lock = std::unique_lock<std::mutex>;

}  // namespace

struct kest_port {
  int epfd = -1;
  int wakefd = -1;
  // Guards everything below; a leaf lock.
  std::mutex mu;
  kest_port_packet *ring = nullptr;
  size_t cap = 0;
  size_t head = 0;
  size_t count = 0;
  // Threads inside epoll_wait, which a post must wake through the eventfd.
  int n_blocked = 0;
  // Threads inside kest_port_wait at all; destroy requires none.
  int n_inside = 0;
};

namespace {

void wake(kest_port *port) {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = write(port->wakefd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
  // EAGAIN means the counter is already huge: the waiters are awake anyway.
}

void drain_wakefd(kest_port *port) {
  uint64_t v;
  ssize_t r;
  do {
    r = read(port->wakefd, &v, sizeof v);
  } while (r < 0 && errno == EINTR);
}

void port_push(kest_port *port, void *key, kest_sock_op *op, size_t bytes) {
  bool must_wake;
  {
    std::lock_guard<std::mutex> guard(port->mu);
    if (port->count == port->cap) {
      const size_t cap = port->cap * 2;
      auto *ring = static_cast<kest_port_packet *>(zup_malloc(cap * sizeof(kest_port_packet)));
      for (size_t i = 0; i < port->count; i++) ring[i] = port->ring[(port->head + i) % port->cap];
      zup_free(port->ring);
      port->ring = ring;
      port->cap = cap;
      port->head = 0;
    }
    port->ring[(port->head + port->count) % port->cap] = kest_port_packet{key, op, bytes};
    port->count++;
    must_wake = port->n_blocked > 0;
  }
  if (must_wake) wake(port);
}

// Ends the pending op of one direction with `error` and posts its packet.
void finish(kest_sock_entry *e, int dir, int error) {
  kest_sock_op *op = e->pending[dir];
  Op *o = op_of(op);
  o->error = error;
  o->state = kOpDone;
  op_release_bufs(o);
  e->pending[dir] = nullptr;
  port_push(e->port, e->key, op, o->bytes);
}

// Arms the descriptor for the union of the pending directions.
int rearm(kest_sock_entry *e) {
  uint32_t want = 0;
  if (e->pending[KEST_SOCK_DIR_READ] != nullptr) want |= EPOLLIN;
  if (e->pending[KEST_SOCK_DIR_WRITE] != nullptr) want |= EPOLLOUT;
  if (want == 0) return 0;
  epoll_event ev{};
  ev.events = want | EPOLLONESHOT;
  ev.data.u64 = kest_sock_table_handle(e);
  if (epoll_ctl(e->port->epfd, e->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e->fd, &ev) != 0) {
    return errno;
  }
  e->registered = 1;
  e->armed_events = want;
  return 0;
}

// Takes the descriptor out of its port's event set before it is closed or replaced: a
// duplicate made by kest_sock_dup_fd would otherwise keep the registration alive.
void unregister(kest_sock_entry *e) {
  if (e->registered && e->port != nullptr) epoll_ctl(e->port->epfd, EPOLL_CTL_DEL, e->fd, nullptr);
  e->registered = 0;
  e->armed_events = 0;
}

void drop_fd(kest_sock_entry *e) {
  if (e->fd < 0) return;
  unregister(e);
  close(e->fd);
  e->fd = -1;
}

// ---- the system calls; each gives 0, EAGAIN, or an error ----

struct SendCursor {
  const kest_sock_buf *b;
  size_t n;
  size_t index;
  size_t offset;
};

// Sends from the cursor until every byte is gone (0), the socket is full (EAGAIN) or an error.
// Adds what went out to *total.
int send_some(int fd, SendCursor *c, size_t *total) {
  iovec iov[kMaxIov];
  for (;;) {
    while (c->index < c->n && c->b[c->index].len == c->offset) {
      c->index++;
      c->offset = 0;
    }
    if (c->index == c->n) return 0;
    size_t k = 0;
    for (size_t i = c->index; i < c->n && k < kMaxIov; i++) {
      const size_t skip = i == c->index ? c->offset : 0;
      if (c->b[i].len == skip) continue;
      iov[k].iov_base = static_cast<char *>(c->b[i].base) + skip;
      iov[k].iov_len = c->b[i].len - skip;
      k++;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    ssize_t r;
    do {
      // MSG_NOSIGNAL: a send to a reset connection must fail, not raise SIGPIPE.
      r = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    if (r == 0) return EAGAIN;
    *total += static_cast<size_t>(r);
    size_t left = static_cast<size_t>(r);
    while (left > 0) {
      const size_t avail = c->b[c->index].len - c->offset;
      if (left < avail) {
        c->offset += left;
        break;
      }
      left -= avail;
      c->index++;
      c->offset = 0;
    }
  }
}

int recv_some(int fd, const kest_sock_buf *b, size_t n, size_t *got) {
  iovec iov[kMaxIov];
  const size_t k = n < kMaxIov ? n : kMaxIov;
  for (size_t i = 0; i < k; i++) {
    iov[i].iov_base = b[i].base;
    iov[i].iov_len = b[i].len;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = k;
  ssize_t r;
  do {
    r = recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  *got = static_cast<size_t>(r);
  return 0;
}

// The receive and send of a locked entry. A reset is reported by every later call, as other
// systems do, and a send to a connection that is gone (EPIPE) reports it too.
int entry_recv(kest_sock_entry *e, const kest_sock_buf *b, size_t n, size_t *got) {
  int r = recv_some(e->fd, b, n, got);
  if (r == ECONNRESET) {
    e->peer_reset = true;
  } else if (r == 0 && *got == 0 && e->peer_reset) {
    r = ECONNRESET;
  }
  return r;
}

int entry_send(kest_sock_entry *e, SendCursor *c, size_t *total) {
  const int r = send_some(e->fd, c, total);
  if (r == ECONNRESET) e->peer_reset = true;
  return r == EPIPE ? ECONNRESET : r;
}

int accept_some(int fd, int *out, kest_sock_accepted_peer *peer) {
  for (;;) {
    socklen_t len = sizeof peer->addr;
    const int c =
        accept4(fd, reinterpret_cast<sockaddr *>(&peer->addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      *out = c;
      // A longer address (not an IP family) was cut short: better none.
      peer->len = len <= sizeof peer->addr ? len : 0;
      return 0;
    }
    // A connection that died in the queue is no reason to fail the accept.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    return errno;
  }
}

// The outcome of a connect in progress: 0 connected, EAGAIN still going, or its error.
int connect_check(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  if (err != 0) return err;
  sockaddr_storage peer;
  socklen_t peer_len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0) return 0;
  return errno == ENOTCONN ? EAGAIN : errno;
}

// Errors of connect() that are outcomes of the attempt and so arrive as a packet; the rest
// (bad arguments, wrong socket state) fail the start.
bool connect_error_fails_start(int err) {
  switch (err) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EAFNOSUPPORT:
    case EALREADY:
    case EISCONN:
    case EFAULT: return true;
    default: return false;
  }
}

// A finished accept, taken off its listener. The connection is installed in the pre-made
// socket after the listener's lock is released, so that no thread ever holds two entries'
// locks (entries change roles as their slots are reused), and the packet is posted after
// that, so whoever dequeues it finds the connection in place.
struct AcceptDone {
  kest_sock_op *op = nullptr;
  kest_port *port = nullptr;
  void *key = nullptr;
  int blocking = 1;
};

AcceptDone take_accept(kest_sock_entry *listener) {
  AcceptDone d{listener->pending[KEST_SOCK_DIR_READ], listener->port, listener->key,
               listener->blocking};
  listener->pending[KEST_SOCK_DIR_READ] = nullptr;
  return d;
}

// With no entry locked.
void complete_accept(const AcceptDone &d) {
  Op *o = op_of(d.op);
  o->error = 0;
  {
    Lock lock;
    kest_sock_entry *a = kest_sock_table_lookup(o->accepted, &lock);
    if (a == nullptr) {
      // The pre-made socket was closed meanwhile: the connection has nowhere to go.
      close(o->accepted_fd);
      o->error = KEST_SOCK_ENOTSOCK;
    } else {
      drop_fd(a);
      a->fd = o->accepted_fd;
      a->peer = o->accepted_peer;
      // An accepted socket takes the listener's mode.
      a->blocking = d.blocking;
    }
  }
  o->accepted_fd = -1;
  o->state = kOpDone;
  port_push(d.port, d.key, d.op, 0);
}

// One attempt at the op's system call, with the entry locked.
int attempt(kest_sock_entry *e, Op *o) {
  switch (o->kind) {
    case kOpRecv: return entry_recv(e, op_bufs(o), o->nbufs, &o->bytes);
    case kOpSend: {
      SendCursor c{op_bufs(o), o->nbufs, o->index, o->offset};
      const int r = entry_send(e, &c, &o->bytes);
      o->index = c.index;
      o->offset = c.offset;
      return r;
    }
    case kOpAccept: return accept_some(e->fd, &o->accepted_fd, &o->accepted_peer);
    case kOpConnect: return connect_check(e->fd);
    case kOpNone: break;
  }
  ZUP_UNREACHABLE_CODE(return EINVAL);
}

// Readiness of a locked entry, on the waiting thread. A finished accept is handed back for
// complete_accept.
AcceptDone on_ready(kest_sock_entry *e) {
  AcceptDone accepted;
  for (int dir = 0; dir < 2; dir++) {
    if (e->pending[dir] == nullptr) continue;
    Op *o = op_of(e->pending[dir]);
    const int r = attempt(e, o);
    if (r == EAGAIN) continue;
    if (r == 0 && o->kind == kOpAccept) {
      accepted = take_accept(e);
    } else {
      finish(e, dir, r);
    }
  }
  const int r = rearm(e);
  if (r != 0) {
    // Nothing would ever report these again.
    for (int dir = 0; dir < 2; dir++) {
      if (e->pending[dir] != nullptr) finish(e, dir, r);
    }
  }
  return accepted;
}

// Common opening of the start functions: the locked entry, and op prepared as `kind`.
int start_begin(kest_sock s, int dir, kest_sock_op *op, OpKind kind, Lock *lock,
                kest_sock_entry **out) {
  kest_sock_entry *e = kest_sock_table_lookup(s, lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  // Not associated, or its port is gone: no packet could ever be delivered.
  if (e->port == nullptr) return EINVAL;
  ZUP_ASSERT(e->pending[dir] == nullptr);
  Op *o = op_of(op);
  ZUP_ASSERT(o->state != kOpPending);
  memset(o, 0, sizeof *o);
  o->kind = kind;
  *out = e;
  return 0;
}

// Common end of the start functions after the first attempt gave r.
int start_end(kest_sock_entry *e, int dir, kest_sock_op *op, int r) {
  Op *o = op_of(op);
  if (r == EAGAIN) {
    e->pending[dir] = op;
    o->state = kOpPending;
    r = rearm(e);
    if (r == 0) return 0;
    e->pending[dir] = nullptr;
  } else if (r == 0) {
    // Finished inside the call: still exactly one packet.
    e->pending[dir] = op;
    finish(e, dir, 0);
    return 0;
  }
  op_release_bufs(o);
  o->state = kOpIdle;
  return r;
}

// Waits, unlocked, until fd may be ready, then takes the entry again. ENOTSOCK when the
// socket was closed meanwhile. Polling a descriptor number that was closed or even reused
// is harmless: the result is only a hint, and the handle is checked again.
int wait_blocking(kest_sock s, Lock *lock, kest_sock_entry **e, short events) {
  pollfd p{(*e)->fd, events, 0};
  lock->unlock();
  int r;
  do {
    r = poll(&p, 1, kBlockingPollSliceMs);
  } while (r < 0 && errno == EINTR);
  *e = kest_sock_table_lookup(s, lock);
  return *e != nullptr ? 0 : KEST_SOCK_ENOTSOCK;
}

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

socklen_t socklen_of(size_t len) {
  return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<socklen_t>(len);
}

}  // namespace

// ---- process ----

// The handle table is a static of its own; nothing else needs setting up on Linux.
int kest_sock_platform_init(void) { return 0; }
int kest_sock_platform_shutdown(void) { return 0; }

// ---- port ----

kest_port *kest_port_create(int *err) {
  auto *port = new kest_port;
  port->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (port->epfd >= 0) port->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: a post landing before epoll_wait still wakes it
  ev.data.u64 = kWakeToken;
  if (port->epfd < 0 || port->wakefd < 0 ||
      epoll_ctl(port->epfd, EPOLL_CTL_ADD, port->wakefd, &ev) != 0) {
    *err = errno;
    if (port->wakefd >= 0) close(port->wakefd);
    if (port->epfd >= 0) close(port->epfd);
    delete port;
    return nullptr;
  }
  port->cap = kInitialRing;
  port->ring = static_cast<kest_port_packet *>(zup_malloc(port->cap * sizeof(kest_port_packet)));
  *err = 0;
  return port;
}

int kest_port_destroy(kest_port *port) {
  {
    std::lock_guard<std::mutex> guard(port->mu);
    ZUP_ASSERT(port->n_inside == 0);
  }
  // Sockets leaked past this port must never post into freed memory: they lose the
  // association and their pending operations.
  kest_sock_table_for_each([port](kest_sock_entry *e) {
    if (e->port != port) return;
    for (int dir = 0; dir < 2; dir++) {
      if (e->pending[dir] == nullptr) continue;
      Op *o = op_of(e->pending[dir]);
      op_release_bufs(o);
      o->error = KEST_SOCK_EABORTED;
      o->state = kOpDone;
      e->pending[dir] = nullptr;
    }
    e->port = nullptr;
    e->key = nullptr;
    e->registered = 0;
    e->armed_events = 0;
  });
  int r = 0;
  if (close(port->epfd) != 0 && errno != EINTR) r = errno;
  if (close(port->wakefd) != 0 && errno != EINTR && r == 0) r = errno;
  zup_free(port->ring);
  delete port;
  return r;
}

int kest_port_associate(kest_port *port, kest_sock s, void *key) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  if (e->port != nullptr) return EINVAL;
  e->port = port;
  e->key = key;
  return 0;
}

int kest_port_post(kest_port *port, void *key, kest_sock_op *op, size_t bytes) {
  if (port == nullptr) return EINVAL;
  port_push(port, key, op, bytes);
  return 0;
}

int kest_port_wait(kest_port *port, int timeout_ms, kest_port_packet *out) {
  const int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ns() + int64_t{timeout_ms} * 1000000;
  epoll_event events[kMaxEvents];
  Lock lock(port->mu);
  port->n_inside++;
  for (;;) {
    if (port->count > 0) {
      *out = port->ring[port->head];
      port->head = (port->head + 1) % port->cap;
      port->count--;
      // Packets left behind must not wait for the next post: pass the wake-up on.
      const bool pass_on = port->count > 0 && port->n_blocked > 0;
      port->n_inside--;
      lock.unlock();
      if (pass_on) wake(port);
      return 1;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const int64_t left = deadline - monotonic_ns();
      const int64_t ms = left <= 0 ? 0 : (left + 999999) / 1000000;
      wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    port->n_blocked++;
    lock.unlock();
    const int n = epoll_wait(port->epfd, events, kMaxEvents, wait_ms);
    const int wait_err = errno;
    lock.lock();
    port->n_blocked--;
    if (n < 0 && wait_err != EINTR) {
      port->n_inside--;
      return -wait_err;
    }
    lock.unlock();
    for (int i = 0; i < n; i++) {
      if (events[i].data.u64 == kWakeToken) {
        drain_wakefd(port);
        continue;
      }
      Lock entry_lock;
      kest_sock_entry *e = kest_sock_table_lookup(events[i].data.u64, &entry_lock);
      // A stale event of a socket closed or moved meanwhile.
      if (e == nullptr || e->port != port || !e->registered) continue;
      const AcceptDone accepted = on_ready(e);
      entry_lock.unlock();
      if (accepted.op != nullptr) complete_accept(accepted);
    }
    lock.lock();
    if (port->count > 0) continue;
    if (timeout_ms >= 0 && monotonic_ns() >= deadline) {
      port->n_inside--;
      return 0;
    }
  }
}

// ---- sockets: set-up and synchronous calls ----

kest_sock kest_sock_create(int family, int type, int protocol, int *err) {
  const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    *err = errno;
    return KEST_SOCK_INVALID;
  }
  Lock lock;
  kest_sock h;
  kest_sock_entry *e = kest_sock_table_alloc(&lock, &h, err);
  if (e == nullptr) {
    close(fd);
    return KEST_SOCK_INVALID;
  }
  e->fd = fd;
  *err = 0;
  return h;
}

int kest_sock_close(kest_sock s) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  unregister(e);
  for (int dir = 0; dir < 2; dir++) {
    if (e->pending[dir] != nullptr) finish(e, dir, KEST_SOCK_EABORTED);
  }
  int r = 0;
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (e->fd >= 0 && close(e->fd) != 0 && errno != EINTR) r = errno;
  kest_sock_table_free(e, &lock);
  return r;
}

int kest_sock_disconnect(kest_sock s) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  return shutdown(e->fd, SHUT_RDWR) == 0 ? 0 : errno;
}

int kest_sock_set_nonblocking(kest_sock s, int on) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  e->blocking = on ? 0 : 1;
  return 0;
}

int kest_sock_setopt(kest_sock s, int level, int name, const void *val, size_t len) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  return setsockopt(e->fd, level, name, val, socklen_of(len)) == 0 ? 0 : errno;
}

// Rebinding a port: other systems let a restarted server bind its port while the old
// server's connections sit in TIME_WAIT; Linux refuses unless both the new socket (at bind)
// and the old connections (inherited from their listener) carry SO_REUSEADDR. Two live
// listeners still cannot share a port.
namespace {
void allow_port_reuse(int fd) {
  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
}
}  // namespace

int kest_sock_bind(kest_sock s, const struct sockaddr *a, size_t len) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  // Port 0 never lands on an old connection's port; clients bind [::]:0 and stay as they are.
  const bool explicit_port = (a->sa_family == AF_INET && len >= sizeof(sockaddr_in) &&
                              reinterpret_cast<const sockaddr_in *>(a)->sin_port != 0) ||
                             (a->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6) &&
                              reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port != 0);
  if (explicit_port) allow_port_reuse(e->fd);
  return bind(e->fd, a, socklen_of(len)) == 0 ? 0 : errno;
}

int kest_sock_listen(kest_sock s, int backlog) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  // Accepted connections inherit it, so that their TIME_WAIT does not block a later bind.
  allow_port_reuse(e->fd);
  return listen(e->fd, backlog) == 0 ? 0 : errno;
}

int kest_sock_local_address(kest_sock s, struct sockaddr *a, size_t *len) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  socklen_t l = socklen_of(*len);
  if (getsockname(e->fd, a, &l) != 0) return errno;
  *len = l;
  return 0;
}

int kest_sock_peer_address(kest_sock s, struct sockaddr *a, size_t *len) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  // An accepted socket answers with what accept gave, also after the peer reset.
  if (e->peer.len > 0) {
    memcpy(a, &e->peer.addr, std::min<size_t>(*len, e->peer.len));
    *len = e->peer.len;
    return 0;
  }
  socklen_t l = socklen_of(*len);
  if (getpeername(e->fd, a, &l) != 0) return errno;
  *len = l;
  return 0;
}

int kest_sock_connect(kest_sock s, const struct sockaddr *a, size_t len) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  if (connect(e->fd, a, socklen_of(len)) == 0) return 0;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!e->blocking) return KEST_SOCK_EWOULDBLOCK;
  for (;;) {
    const int r = connect_check(e->fd);
    if (r != EAGAIN) return r;
    const int w = wait_blocking(s, &lock, &e, POLLOUT);
    if (w != 0) return w;
  }
}

kest_sock kest_sock_accept(kest_sock listener, int *err) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(listener, &lock);
  if (e == nullptr) {
    *err = KEST_SOCK_ENOTSOCK;
    return KEST_SOCK_INVALID;
  }
  int fd = -1;
  kest_sock_accepted_peer peer = {};
  for (;;) {
    const int r = accept_some(e->fd, &fd, &peer);
    if (r == 0) break;
    if (r != EAGAIN || !e->blocking) {
      *err = r;
      return KEST_SOCK_INVALID;
    }
    const int w = wait_blocking(listener, &lock, &e, POLLIN);
    if (w != 0) {
      *err = w;
      return KEST_SOCK_INVALID;
    }
  }
  // An accepted socket inherits the listener's mode.
  const int blocking = e->blocking;
  // The table's lock is never taken together with an entry's.
  lock.unlock();
  Lock accepted_lock;
  kest_sock h;
  kest_sock_entry *a = kest_sock_table_alloc(&accepted_lock, &h, err);
  if (a == nullptr) {
    close(fd);
    return KEST_SOCK_INVALID;
  }
  a->fd = fd;
  a->peer = peer;
  a->blocking = blocking;
  *err = 0;
  return h;
}

int kest_sock_recv(kest_sock s, const kest_sock_buf *b, size_t n, size_t *got) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  *got = 0;
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  for (;;) {
    const int r = entry_recv(e, b, n, got);
    if (r != EAGAIN || !e->blocking) return r;
    const int w = wait_blocking(s, &lock, &e, POLLIN);
    if (w != 0) return w;
  }
}

int kest_sock_send(kest_sock s, const kest_sock_buf *b, size_t n, size_t *sent) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  *sent = 0;
  if (e == nullptr) return KEST_SOCK_ENOTSOCK;
  SendCursor c{b, n, 0, 0};
  for (;;) {
    const int r = entry_send(e, &c, sent);
    if (r != EAGAIN) return r;
    if (!e->blocking) return *sent > 0 ? 0 : KEST_SOCK_EWOULDBLOCK;
    const int w = wait_blocking(s, &lock, &e, POLLOUT);
    if (w != 0) return w;
  }
}

// ---- sockets: asynchronous operations ----

void kest_sock_op_reset(kest_sock_op *op) {
  // Also the way to initialise a record, so its old contents are not inspected.
  memset(op->storage, 0, sizeof op->storage);
}

int kest_sock_start_recv(kest_sock s, const kest_sock_buf *b, size_t n, kest_sock_op *op) {
  Lock lock;
  kest_sock_entry *e;
  const int r = start_begin(s, KEST_SOCK_DIR_READ, op, kOpRecv, &lock, &e);
  if (r != 0) return r;
  Op *o = op_of(op);
  op_copy_bufs(o, b, n);
  return start_end(e, KEST_SOCK_DIR_READ, op, attempt(e, o));
}

int kest_sock_start_send(kest_sock s, const kest_sock_buf *b, size_t n, kest_sock_op *op) {
  Lock lock;
  kest_sock_entry *e;
  const int r = start_begin(s, KEST_SOCK_DIR_WRITE, op, kOpSend, &lock, &e);
  if (r != 0) return r;
  Op *o = op_of(op);
  op_copy_bufs(o, b, n);
  return start_end(e, KEST_SOCK_DIR_WRITE, op, attempt(e, o));
}

int kest_sock_start_accept(kest_sock listener, kest_sock accepted, kest_sock_op *op) {
  if (accepted == listener) return EINVAL;
  {
    // The pre-made socket gives up its descriptor at once: that frees the slot the accepted
    // one will take, so the accept does not fail just because the pre-made socket used the
    // last one.
    Lock accepted_lock;
    kest_sock_entry *a = kest_sock_table_lookup(accepted, &accepted_lock);
    if (a == nullptr) return KEST_SOCK_ENOTSOCK;
    ZUP_ASSERT(a->pending[KEST_SOCK_DIR_READ] == nullptr &&
               a->pending[KEST_SOCK_DIR_WRITE] == nullptr);
    drop_fd(a);
  }
  Lock lock;
  kest_sock_entry *e;
  const int r = start_begin(listener, KEST_SOCK_DIR_READ, op, kOpAccept, &lock, &e);
  if (r != 0) return r;
  Op *o = op_of(op);
  o->accepted = accepted;
  const int a = attempt(e, o);
  if (a != 0) return start_end(e, KEST_SOCK_DIR_READ, op, a);
  // Accepted inside the call: still exactly one packet.
  e->pending[KEST_SOCK_DIR_READ] = op;
  const AcceptDone d = take_accept(e);
  lock.unlock();
  complete_accept(d);
  return 0;
}

int kest_sock_start_connect(kest_sock s, const struct sockaddr *a, size_t len, kest_sock_op *op) {
  Lock lock;
  kest_sock_entry *e;
  const int r = start_begin(s, KEST_SOCK_DIR_WRITE, op, kOpConnect, &lock, &e);
  if (r != 0) return r;
  const int c = connect(e->fd, a, socklen_of(len)) == 0 ? 0 : errno;
  // An interrupted connect goes on in the background, like one in progress.
  if (c == 0 || c == EINPROGRESS || c == EINTR)
    return start_end(e, KEST_SOCK_DIR_WRITE, op, c == 0 ? 0 : EAGAIN);
  if (connect_error_fails_start(c)) return start_end(e, KEST_SOCK_DIR_WRITE, op, c);
  // A refused or unreachable target is the outcome of the attempt: it arrives as a packet.
  e->pending[KEST_SOCK_DIR_WRITE] = op;
  finish(e, KEST_SOCK_DIR_WRITE, c);
  return 0;
}

int kest_sock_op_result(const kest_sock_op *op, size_t *bytes) {
  const Op *o = op_of(op);
  if (bytes != nullptr) *bytes = o->bytes;
  return o->error;
}

// Accepted sockets are complete on Linux.
int kest_sock_accept_finish(kest_sock, kest_sock) { return 0; }

// connect, accept and shutdown are plain system calls here: nothing to look up.
int kest_sock_ext_check(kest_sock, kest_sock_ext) { return 0; }

int kest_sock_dup_fd(kest_sock s) {
  Lock lock;
  kest_sock_entry *e = kest_sock_table_lookup(s, &lock);
  if (e == nullptr || e->fd < 0) return -1;
  return fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
}

char *kest_sock_resolve_error_text(int code) {
  // A system failure of getaddrinfo is described by errno, which nothing may touch first.
  const int saved_errno = errno;
  if (code == EAI_SYSTEM) return zup_format_message(saved_errno);
  return zup_strdup(gai_strerror(code));
}
