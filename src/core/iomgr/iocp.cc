#include "src/core/iomgr/iocp.h"

#include <atomic>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/iomgr/platform/sock_port.h"

namespace {

// Deadlines at most this close count as due: the port wait would only round them up.
constexpr int64_t kPollSlackNanos = 10000;

kest_port *g_iocp;
// Kick packets posted and not yet taken from the port.
std::atomic<int64_t> g_custom_completions_pending{0};
// Every kick carries this op and key; no operation is ever started with the op.
kest_sock_op g_custom_completion_overlapped;
int g_kick_completion_key;

void notify_on_event(kest_exec_ctx *exec_ctx, kest_winsocket *socket, kest_closure *closure,
                     kest_winsocket_op_info *info) {
  bool run_now = false;
  zup_mu_lock(&socket->mu);
  ZUP_ASSERT(info->closure == NULL);
  if (info->has_pending_iocp) {
    run_now = true;
    info->has_pending_iocp = 0;
  } else {
    info->closure = closure;
  }
  zup_mu_unlock(&socket->mu);
  if (run_now) kest_exec_ctx_enqueue(exec_ctx, closure, true, NULL);
}

}  // namespace

void kest_iocp_init(void) {
  int err = 0;
  g_iocp = kest_port_create(&err);
  ZUP_ASSERT(g_iocp);
}

int kest_iocp_wait_millis(zup_timespec deadline, zup_timespec now) {
  if (zup_time_cmp(deadline, zup_inf_future(deadline.clock_type)) == 0) return -1;
  const zup_timespec slack = zup_time_from_nanos(kPollSlackNanos, ZUP_TIMESPAN);
  if (zup_time_cmp(deadline, zup_time_add(now, slack)) <= 0) return 0;
  // Round the remainder up to the next whole millisecond.
  const zup_timespec round_up = zup_time_from_nanos(999999, ZUP_TIMESPAN);
  return zup_time_to_millis(zup_time_add(zup_time_sub(deadline, now), round_up));
}

bool kest_iocp_work(kest_exec_ctx *exec_ctx, zup_timespec deadline) {
  const int timeout = kest_iocp_wait_millis(deadline, zup_now(deadline.clock_type));
  kest_port_packet packet;
  const int waited = kest_port_wait(g_iocp, timeout, &packet);
  if (waited == 0) return false;  // timed out
  if (waited < 0) {
    // A broken port would make every later wait return at once: the pollers would spin
    // and no completion would ever arrive, so end the process as a failed association does.
    char *message = zup_format_message(-waited);
    zup_log(ZUP_ERROR, "Unable to wait on iocp: %s", message);
    zup_free(message);
    abort();
  }

  void *completion_key = packet.key;
  kest_sock_op *overlapped = packet.op;
  ZUP_ASSERT(completion_key && overlapped);
  if (overlapped == &g_custom_completion_overlapped) {
    g_custom_completions_pending.fetch_sub(1);
    if (completion_key == &g_kick_completion_key) return true;
    zup_log(ZUP_ERROR, "Unknown custom completion key.");
    abort();
  }

  kest_winsocket *socket = static_cast<kest_winsocket *>(completion_key);
  kest_winsocket_op_info *info;
  if (overlapped == &socket->write_info.op) {
    info = &socket->write_info;
  } else if (overlapped == &socket->read_info.op) {
    info = &socket->read_info;
  } else {
    zup_log(ZUP_ERROR, "Unknown IOCP operation");
    abort();
  }
  size_t bytes = 0;
  info->wsa_error = kest_sock_op_result(&info->op, &bytes);
  info->bytes_transfered = bytes;

  kest_closure *closure = NULL;
  zup_mu_lock(&socket->mu);
  ZUP_ASSERT(!info->has_pending_iocp);
  if (info->closure != NULL) {
    closure = info->closure;
    info->closure = NULL;
  } else {
    info->has_pending_iocp = 1;
  }
  zup_mu_unlock(&socket->mu);
  // The outcome is the closure's to read from bytes_transfered and wsa_error.
  if (closure != NULL) kest_exec_ctx_enqueue(exec_ctx, closure, true, NULL);
  return true;
}

void kest_iocp_kick(void) {
  g_custom_completions_pending.fetch_add(1);
  const bool success =
      kest_port_post(g_iocp, &g_kick_completion_key, &g_custom_completion_overlapped, 0) == 0;
  ZUP_ASSERT(success);
}

void kest_iocp_flush(void) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // Stale kicks pile up in the port (one per completion a poller did not need) and sit
  // ahead of socket packets: stopping at the first packet that runs nothing would leave
  // a closed connection's last read queued behind them.
  for (;;) {
    const bool took = kest_iocp_work(&exec_ctx, zup_inf_past(ZUP_CLOCK_MONOTONIC));
    const bool ran = kest_exec_ctx_flush(&exec_ctx);
    if (!took && !ran) break;
  }
  kest_exec_ctx_finish(&exec_ctx);
}

void kest_iocp_shutdown(void) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  while (g_custom_completions_pending.load() != 0) {
    kest_iocp_work(&exec_ctx, zup_inf_future(ZUP_CLOCK_MONOTONIC));
    kest_exec_ctx_flush(&exec_ctx);
  }
  kest_exec_ctx_finish(&exec_ctx);
  const bool closed = kest_port_destroy(g_iocp) == 0;
  ZUP_ASSERT(closed);
  g_iocp = NULL;
}

void kest_iocp_add_socket(kest_winsocket *socket) {
  if (socket->port_registered) return;
  const int err = kest_port_associate(g_iocp, socket->socket, socket);
  if (err != 0) {
    char *message = zup_format_message(err);
    zup_log(ZUP_ERROR, "Unable to add socket to iocp: %s", message);
    zup_free(message);
    abort();
  }
  socket->port_registered = 1;
}

void kest_socket_notify_on_write(kest_exec_ctx *exec_ctx, kest_winsocket *socket,
                                 kest_closure *closure) {
  notify_on_event(exec_ctx, socket, closure, &socket->write_info);
}

void kest_socket_notify_on_read(kest_exec_ctx *exec_ctx, kest_winsocket *socket,
                                kest_closure *closure) {
  notify_on_event(exec_ctx, socket, closure, &socket->read_info);
}

void kest_kick_poller(void) { kest_iocp_kick(); }

int64_t kest_iocp_pending_kicks_for_testing(void) { return g_custom_completions_pending.load(); }
