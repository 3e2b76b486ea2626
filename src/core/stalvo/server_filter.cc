/*
 * Hooks the receipt of a server call's initial metadata so that its paths are logged before the
 * op's own completion closure runs. The op handler swaps that closure for one kept in the call
 * data and passes the op on; the callback logs, then calls the saved closure. Element
 * initialisation must come before the first op, because it binds the embedded closure to the
 * element.
 */
#include <string.h>

#include <kest/support/time.h>

#include "src/core/stalvo/stalvo_filters.h"

namespace {

struct call_data {
  zup_timespec start_ts;
  kest_metadata_batch *recv_initial_metadata;
  kest_closure *on_done_recv;
  kest_closure finish_recv;
};

void server_on_done_recv(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *elem = static_cast<kest_call_element *>(arg);
  auto *d = static_cast<call_data *>(elem->call_data);
  // The batch is read only after a successful receive, while the saved closure hears of either
  // outcome.
  if (success) kest_stalvo_log_paths(d->recv_initial_metadata);
  // An op may receive initial metadata without asking to hear of its completion.
  if (d->on_done_recv != nullptr) d->on_done_recv->cb(exec_ctx, d->on_done_recv->arg, success);
}

void server_start_transport_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                               kest_transport_stream_op *op) {
  auto *d = static_cast<call_data *>(elem->call_data);
  if (op->recv_initial_metadata != nullptr) {
    // There is one slot per call, so only one such op may be pending at a time.
    d->recv_initial_metadata = op->recv_initial_metadata;
    d->on_done_recv = op->on_complete;
    op->on_complete = &d->finish_recv;
  }
  kest_call_next_op(exec_ctx, elem, op);
}

void server_init_call_elem(kest_exec_ctx *, kest_call_element *elem,
                           const kest_call_element_args *) {
  auto *d = static_cast<call_data *>(elem->call_data);
  // Zeroing has to come first, or it would wipe the closure set up below.
  memset(d, 0, sizeof(*d));
  d->start_ts = zup_now(ZUP_CLOCK_REALTIME);
  kest_closure_init(&d->finish_recv, server_on_done_recv, elem);
}

void server_destroy_call_elem(kest_exec_ctx *, kest_call_element *elem) {
  auto *d = static_cast<call_data *>(elem->call_data);
  ZUP_ASSERT(d != NULL);
}

}  // namespace

const kest_channel_filter kest_server_stalvo_filter = {
    server_start_transport_op,
    kest_channel_next_op,
    sizeof(call_data),
    server_init_call_elem,
    kest_call_stack_ignore_set_pollset,
    server_destroy_call_elem,
    sizeof(kest_stalvo_channel_data),
    kest_stalvo_init_channel_elem,
    kest_stalvo_destroy_channel_elem,
    kest_call_next_get_peer,
    "stalvo-server",
};
