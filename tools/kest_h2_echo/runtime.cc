/*
 * Starts and stops the library pieces the tool runs on, and turns one global pollset on the
 * caller's thread. Each poll holds the polling mutex only around the pollset work, then flushes
 * the caller's exec_ctx so that queued callbacks run unlocked. A signal handler and the loop share
 * just an atomic flag. Polling is valid only between echo_runtime_init and echo_runtime_shutdown.
 * Small helpers resolve addresses, build message contents and search headers.
 */
#include "tools/kest_h2_echo/runtime.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice.h>
#include <kest/support/sync.h>

#include "src/core/debug/trace.h"
#include "src/core/iomgr/executor.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata.h"

namespace {

kest_pollset g_pollset;
// Goes from false to true once and is not reset. Relaxed order is enough because no other data is
// published through it.
std::atomic<bool> g_stop{false};

// A poll returns at least this often so that a stop signal is seen promptly.
constexpr int64_t kPollSliceMs = 100;

void on_stop_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

void on_pollset_shutdown(kest_exec_ctx *, void *arg, bool) { *static_cast<bool *>(arg) = true; }

}  // namespace

void echo_runtime_init(void) {
  zup_time_init();
  kest_mdctx_global_init();
  kest_register_tracer("http", &kest_http_trace);
  kest_register_tracer("flowctl", &kest_flowctl_trace);
  kest_iomgr_init();
  kest_executor_init();
  kest_tracer_init("KEST_TRACE");
  kest_pollset_init(&g_pollset);
}

void echo_runtime_shutdown(void) {
  // The flag and closure live on this stack frame, so the polls below give the shutdown callback
  // up to 50 x 100 ms = 5 s to run before the pollset is destroyed.
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  bool shut_down = false;
  kest_closure done;
  kest_closure_init(&done, on_pollset_shutdown, &shut_down);
  zup_mu_lock(&kest_polling_mu);
  kest_pollset_shutdown(&exec_ctx, &g_pollset, &done);
  zup_mu_unlock(&kest_polling_mu);
  kest_exec_ctx_flush(&exec_ctx);
  // Whatever the pollset shutdown still waits for arrives within a few polls.
  for (int i = 0; i < 50 && !shut_down; i++) echo_poll_once(&exec_ctx, kPollSliceMs);
  kest_exec_ctx_finish(&exec_ctx);
  kest_pollset_destroy(&g_pollset);
  kest_executor_shutdown();
  kest_iomgr_shutdown();
  kest_tracer_shutdown();
  kest_mdctx_global_shutdown();
}

kest_pollset *echo_pollset(void) { return &g_pollset; }

bool echo_poll_until(kest_exec_ctx *exec_ctx, const std::function<bool()> &done,
                     zup_timespec deadline) {
  // Callbacks already queued may make done() true, which saves a poll. done() is tested before the
  // stop flag and deadline, so a finished condition wins over both.
  kest_exec_ctx_flush(exec_ctx);
  while (!done()) {
    if (echo_stop_requested()) return false;
    zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
    if (zup_time_cmp(now, deadline) >= 0) return false;
    zup_timespec until = echo_deadline_in_ms(kPollSliceMs);
    // Shortens the last slice to the deadline: 250 ms away gives polls of at most 100, 100 and 50
    // ms.
    if (zup_time_cmp(deadline, until) < 0) until = deadline;
    zup_mu_lock(&kest_polling_mu);
    kest_pollset_worker worker;
    kest_pollset_work(exec_ctx, &g_pollset, &worker, now, until);
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_flush(exec_ctx);
  }
  return true;
}

// Ignoring the stop flag is what lets shutdown and draining make progress, since echo_poll_until
// would return at once after a signal.
void echo_poll_once(kest_exec_ctx *exec_ctx, int64_t ms) {
  zup_mu_lock(&kest_polling_mu);
  kest_pollset_worker worker;
  kest_pollset_work(exec_ctx, &g_pollset, &worker, zup_now(ZUP_CLOCK_MONOTONIC),
                    echo_deadline_in_ms(ms));
  zup_mu_unlock(&kest_polling_mu);
  kest_exec_ctx_flush(exec_ctx);
}

void echo_install_stop_signals(void) {
  struct sigaction sa;
  // Zeroed flags leave SA_RESTART off, so a blocking system call can end early with EINTR.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A peer that resets the connection must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

bool echo_stop_requested(void) { return g_stop.load(std::memory_order_relaxed); }

zup_timespec echo_deadline_in_ms(int64_t ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                      zup_time_from_millis(static_cast<long>(ms), ZUP_TIMESPAN));
}

bool echo_resolve(const char *host_port, kest_resolved_address *out) {
  kest_resolved_addresses *addresses = kest_blocking_resolve_address(host_port, nullptr);
  if (addresses == nullptr || addresses->address_count == 0) {
    fprintf(stderr, "cannot resolve %s\n", host_port);
    if (addresses != nullptr) kest_resolved_addresses_destroy(addresses);
    return false;
  }
  *out = addresses->addresses[0];
  // The chosen address was copied out above, so the list can go.
  kest_resolved_addresses_destroy(addresses);
  return true;
}

void echo_fill_pattern(zup_slice_buffer *out, size_t bytes) {
  // Slices of a size the write path handles without copying.
  constexpr size_t kSliceBytes = 64 * 1024;
  // 150000 bytes become slices of 65536, 65536 and 18928; zero bytes add none. The pattern runs on
  // across slices, so the second starts with 65536 % 251 = 25.
  for (size_t offset = 0; offset < bytes;) {
    size_t n = std::min(kSliceBytes, bytes - offset);
    zup_slice s = zup_slice_malloc(n);
    uint8_t *p = ZUP_SLICE_START_PTR(s);
    for (size_t i = 0; i < n; i++) p[i] = echo_pattern_byte(offset + i);
    zup_slice_buffer_add(out, s);
    offset += n;
  }
}

// The result is borrowed from the batch, with no reference taken.
const kest_mdelem *echo_find_header(const kest_metadata_batch *batch, const char *key) {
  for (const kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    if (zup_slice_str_cmp(l->md->key->slice, key) == 0) return l->md;
  }
  return nullptr;
}

bool echo_header_is(const kest_metadata_batch *batch, const char *key, const char *value) {
  const kest_mdelem *md = echo_find_header(batch, key);
  return md != nullptr && zup_slice_str_cmp(md->value->slice, value) == 0;
}
