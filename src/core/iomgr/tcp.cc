#include "src/core/iomgr/tcp.h"

#include <limits.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/platform/sock_port.h"

namespace {

/* One receive per read; what arrives is handed on as a sub-slice of this block. */
constexpr size_t kReadSliceSize = 8192;

/* Writes of up to this many slices build their send buffers on the stack. */
constexpr size_t kInlineWriteBuffers = 16;

struct kest_tcp {
  kest_endpoint base;
  kest_winsocket *socket;
  /* 1 for the owner, 1 per read from start to completion, 1 per write that went to the
     asynchronous path until its completion has run. */
  zup_refcount refcount;
  kest_closure on_read;
  kest_closure on_write;
  kest_closure *read_cb;
  kest_closure *write_cb;
  zup_slice read_slice;
  zup_slice_buffer *write_slices;
  zup_slice_buffer *read_slices;
  /* Bytes handed to the asynchronous send: the whole buffer, or what a partial
     synchronous send left. */
  size_t write_async_bytes;
  /* Guards shutting_down and the hand-over of write_cb. */
  zup_mu mu;
  int shutting_down;
  char *peer_string;
};

kest_tcp *tcp_from(kest_endpoint *ep) { return reinterpret_cast<kest_tcp *>(ep); }

bool is_shutting_down(kest_tcp *tcp) {
  zup_mu_lock(&tcp->mu);
  bool r = tcp->shutting_down != 0;
  zup_mu_unlock(&tcp->mu);
  return r;
}

void log_socket_error(const char *format, int error) {
  char *message = zup_format_message(error);
  zup_log(ZUP_ERROR, format, message);
  zup_free(message);
}

void tcp_free(kest_tcp *tcp) {
  /* An owner that destroyed without shutting down would otherwise leave the connection
     open for ever; nothing is pending any more, so closing here is safe. */
  if (!tcp->shutting_down) {
    tcp->shutting_down = 1;
    kest_winsocket_shutdown(tcp->socket);
  }
  kest_winsocket_destroy(tcp->socket);
  zup_mu_destroy(&tcp->mu);
  zup_free(tcp->peer_string);
  zup_free(tcp);
}

void tcp_unref(kest_tcp *tcp) {
  if (zup_unref(&tcp->refcount)) tcp_free(tcp);
}

void tcp_ref(kest_tcp *tcp) { zup_ref(&tcp->refcount); }

void on_read(kest_exec_ctx *exec_ctx, void *tcpp, bool success) {
  kest_tcp *tcp = static_cast<kest_tcp *>(tcpp);
  kest_closure *cb = tcp->read_cb;
  kest_winsocket_op_info *info = &tcp->socket->read_info;

  if (success) {
    if (is_shutting_down(tcp)) {
      success = false;
    } else if (info->wsa_error != 0) {
      if (info->wsa_error != KEST_SOCK_ECONNRESET) {
        log_socket_error("ReadFile overlapped error: %s", info->wsa_error);
      }
      success = false;
    } else if (info->bytes_transfered == 0) {
      success = false;
    } else {
      zup_slice_buffer_add(tcp->read_slices,
                           zup_slice_sub_no_ref(tcp->read_slice, 0, info->bytes_transfered));
    }
  }
  if (!success) zup_slice_unref(tcp->read_slice);

  tcp->read_cb = nullptr;
  tcp_unref(tcp);
  if (cb != nullptr) cb->cb(exec_ctx, cb->arg, success);
}

void tcp_read(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *read_slices,
              kest_closure *cb) {
  kest_tcp *tcp = tcp_from(ep);
  kest_winsocket *handle = tcp->socket;
  kest_winsocket_op_info *info = &handle->read_info;

  if (is_shutting_down(tcp)) {
    kest_exec_ctx_enqueue(exec_ctx, cb, false, nullptr);
    return;
  }

  tcp->read_cb = cb;
  tcp->read_slices = read_slices;
  zup_slice_buffer_reset_and_unref(read_slices);

  tcp->read_slice = zup_slice_malloc(kReadSliceSize);
  kest_sock_buf buffer;
  buffer.base = ZUP_SLICE_START_PTR(tcp->read_slice);
  buffer.len = ZUP_SLICE_LENGTH(tcp->read_slice);

  tcp_ref(tcp);

  size_t got = 0;
  int status = kest_sock_recv(handle->socket, &buffer, 1, &got);
  if (status == 0) {
    info->wsa_error = 0;
    info->bytes_transfered = got;
    kest_exec_ctx_enqueue(exec_ctx, &tcp->on_read, true, nullptr);
    return;
  }
  if (status != KEST_SOCK_EWOULDBLOCK) {
    /* on_read reports it. */
    info->wsa_error = status;
    info->bytes_transfered = 0;
    kest_exec_ctx_enqueue(exec_ctx, &tcp->on_read, true, nullptr);
    return;
  }

  kest_sock_op_reset(&info->op);
  status = kest_sock_start_recv(handle->socket, &buffer, 1, &info->op);
  if (status == 0) {
    kest_socket_notify_on_read(exec_ctx, handle, &tcp->on_read);
  } else {
    info->wsa_error = status;
    kest_exec_ctx_enqueue(exec_ctx, &tcp->on_read, false, nullptr);
  }
}

void on_write(kest_exec_ctx *exec_ctx, void *tcpp, bool success) {
  kest_tcp *tcp = static_cast<kest_tcp *>(tcpp);
  kest_winsocket_op_info *info = &tcp->socket->write_info;

  zup_mu_lock(&tcp->mu);
  kest_closure *cb = tcp->write_cb;
  tcp->write_cb = nullptr;
  zup_mu_unlock(&tcp->mu);

  if (success) {
    if (info->wsa_error != 0) {
      if (info->wsa_error != KEST_SOCK_ECONNRESET) {
        log_socket_error("WSASend overlapped error: %s", info->wsa_error);
      }
      success = false;
    } else {
      ZUP_ASSERT(info->bytes_transfered == tcp->write_async_bytes);
    }
  }

  tcp_unref(tcp);
  if (cb != nullptr) cb->cb(exec_ctx, cb->arg, success);
}

/* The send buffers of a write: on the stack for small writes, else one allocation
   freed when the write call returns (the socket layer copies the array). */
class SendBuffers {
 public:
  explicit SendBuffers(size_t count)
      : heap_(count > kInlineWriteBuffers
                  ? static_cast<kest_sock_buf *>(zup_malloc(count * sizeof(kest_sock_buf)))
                  : nullptr) {}
  ~SendBuffers() { zup_free(heap_); }
  SendBuffers(const SendBuffers &) = delete;
  SendBuffers &operator=(const SendBuffers &) = delete;
  kest_sock_buf *data() { return heap_ != nullptr ? heap_ : inline_; }

 private:
  kest_sock_buf inline_[kInlineWriteBuffers];
  kest_sock_buf *heap_;
};

/* Skips the first `skip` bytes of the n buffers; returns how many buffers remain, now
   starting at bufs. */
size_t advance_buffers(kest_sock_buf **bufs, size_t n, size_t skip) {
  kest_sock_buf *b = *bufs;
  while (n > 0 && skip >= b->len) {
    skip -= b->len;
    b++;
    n--;
  }
  if (n > 0) {
    b->base = static_cast<char *>(b->base) + skip;
    b->len -= skip;
  }
  *bufs = b;
  return n;
}

void write_failed_at_once(kest_exec_ctx *exec_ctx, kest_tcp *tcp) {
  zup_mu_lock(&tcp->mu);
  kest_closure *cb = tcp->write_cb;
  tcp->write_cb = nullptr;
  zup_mu_unlock(&tcp->mu);
  kest_exec_ctx_enqueue(exec_ctx, cb, false, nullptr);
}

void tcp_write(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
               kest_closure *cb) {
  kest_tcp *tcp = tcp_from(ep);
  kest_winsocket *socket = tcp->socket;
  kest_winsocket_op_info *info = &socket->write_info;

  if (is_shutting_down(tcp)) {
    kest_exec_ctx_enqueue(exec_ctx, cb, false, nullptr);
    return;
  }

  tcp->write_cb = cb;
  tcp->write_slices = slices;
  ZUP_ASSERT(tcp->write_slices->count <= UINT_MAX);

  SendBuffers storage(slices->count);
  kest_sock_buf *buffers = storage.data();
  for (size_t i = 0; i < slices->count; i++) {
    size_t len = ZUP_SLICE_LENGTH(slices->slices[i]);
    ZUP_ASSERT(len <= ULONG_MAX);
    buffers[i].base = ZUP_SLICE_START_PTR(slices->slices[i]);
    buffers[i].len = len;
  }
  size_t buffer_count = slices->count;

  size_t sent = 0;
  int status = kest_sock_send(socket->socket, buffers, buffer_count, &sent);
  if (status == 0 && sent == slices->length) {
    info->wsa_error = 0;
    zup_mu_lock(&tcp->mu);
    tcp->write_cb = nullptr;
    zup_mu_unlock(&tcp->mu);
    kest_exec_ctx_enqueue(exec_ctx, cb, true, nullptr);
    return;
  }
  if (status != 0 && status != KEST_SOCK_EWOULDBLOCK) {
    info->wsa_error = status;
    if (status != KEST_SOCK_ECONNRESET) log_socket_error("WSASend error: %s", status);
    write_failed_at_once(exec_ctx, tcp);
    return;
  }

  /* Would block, or only part went out: the asynchronous send takes exactly what is
     left, so no byte is sent twice. */
  if (status == 0) buffer_count = advance_buffers(&buffers, buffer_count, sent);
  tcp->write_async_bytes = slices->length - sent;
  tcp_ref(tcp);
  kest_sock_op_reset(&info->op);
  status = kest_sock_start_send(socket->socket, buffers, buffer_count, &info->op);
  if (status != 0) {
    info->wsa_error = status;
    tcp_unref(tcp);
    write_failed_at_once(exec_ctx, tcp);
    return;
  }
  kest_socket_notify_on_write(exec_ctx, socket, &tcp->on_write);
}

void tcp_add_to_pollset(kest_exec_ctx * /*exec_ctx*/, kest_endpoint *ep,
                        kest_pollset * /*pollset*/) {
  kest_iocp_add_socket(tcp_from(ep)->socket);
}

void tcp_add_to_pollset_set(kest_exec_ctx * /*exec_ctx*/, kest_endpoint *ep,
                            kest_pollset_set * /*pollset_set*/) {
  kest_iocp_add_socket(tcp_from(ep)->socket);
}

void tcp_shutdown(kest_exec_ctx * /*exec_ctx*/, kest_endpoint *ep) {
  kest_tcp *tcp = tcp_from(ep);
  zup_mu_lock(&tcp->mu);
  /* A second shutdown must not close the socket again. */
  if (!tcp->shutting_down) {
    tcp->shutting_down = 1;
    kest_winsocket_shutdown(tcp->socket);
  }
  zup_mu_unlock(&tcp->mu);
}

void tcp_destroy(kest_exec_ctx * /*exec_ctx*/, kest_endpoint *ep) { tcp_unref(tcp_from(ep)); }

char *tcp_get_peer(kest_endpoint *ep) { return zup_strdup(tcp_from(ep)->peer_string); }

constexpr kest_endpoint_vtable kTcpVtable = {
    tcp_read,     tcp_write,   tcp_add_to_pollset, tcp_add_to_pollset_set,
    tcp_shutdown, tcp_destroy, tcp_get_peer,
};

}  // namespace

kest_endpoint *kest_tcp_create(kest_winsocket *socket, const char *peer_string) {
  kest_tcp *tcp = static_cast<kest_tcp *>(zup_malloc(sizeof(kest_tcp)));
  memset(tcp, 0, sizeof(kest_tcp));
  tcp->base.vtable = &kTcpVtable;
  tcp->socket = socket;
  zup_mu_init(&tcp->mu);
  zup_ref_init(&tcp->refcount, 1);
  kest_closure_init(&tcp->on_read, on_read, tcp);
  kest_closure_init(&tcp->on_write, on_write, tcp);
  tcp->peer_string = zup_strdup(peer_string);
  return &tcp->base;
}

int kest_tcp_prepare_socket(kest_sock sock, int *error) {
  int status = kest_sock_set_nonblocking(sock, 1);
  if (status == 0) {
    int off = 0;
    status = kest_sock_setopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (status == 0) {
    // Small frames (SETTINGS acks, unary replies) must not wait for the peer's delayed
    // acknowledgement: with Nagle on, each costs about 40 ms. Best effort: sockets that
    // are not TCP refuse the option.
    int on = 1;
    kest_sock_setopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  if (error != nullptr) *error = status;
  return status == 0;
}
