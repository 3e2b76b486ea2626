/*
 * A client-side channel filter that logs the path of outgoing calls and notes when each call
 * element was set up. Operations pass through it to the next filter, and the channel-level hooks
 * come from the shared filter code.
 */
#include <string.h>

#include <kest/support/time.h>

#include "src/core/stalvo/stalvo_filters.h"

namespace {

struct call_data {
  zup_timespec start_ts;
};

void client_start_transport_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                               kest_transport_stream_op *op) {
  // Only operations that carry initial metadata can hold a path; the logging comes before the
  // operation is handed on.
  if (op->send_initial_metadata != nullptr) kest_stalvo_log_paths(op->send_initial_metadata);
  kest_call_next_op(exec_ctx, elem, op);
}

void client_init_call_elem(kest_exec_ctx *, kest_call_element *elem,
                           const kest_call_element_args *) {
  auto *d = static_cast<call_data *>(elem->call_data);
  memset(d, 0, sizeof(*d));
  d->start_ts = zup_now(ZUP_CLOCK_REALTIME);
}

void client_destroy_call_elem(kest_exec_ctx *, kest_call_element *elem) {
  auto *d = static_cast<call_data *>(elem->call_data);
  ZUP_ASSERT(d != NULL);
}

}  // namespace

// Initialised by position, so the entries must follow the field order of kest_channel_filter.
const kest_channel_filter kest_client_stalvo_filter = {
    client_start_transport_op,
    kest_channel_next_op,
    sizeof(call_data),
    client_init_call_elem,
    kest_call_stack_ignore_set_pollset,
    client_destroy_call_elem,
    sizeof(kest_stalvo_channel_data),
    kest_stalvo_init_channel_elem,
    kest_stalvo_destroy_channel_elem,
    kest_call_next_get_peer,
    "stalvo-client",
};
