/*
 * Ends a channel stack on a single connection. Each call's operations go through the shared
 * subchannel call holder, which asks cuc_pick_subchannel for the connection and gets its answer at
 * once. The connection pointer and the state tracker are shared by the channel's calls, its
 * transport ops and the outside setter, so mu_state covers them while the channel is in use. A
 * connection should be set before the first call picks, because a pick does not wait for one.
 */
#include "src/core/channel/client_uchannel.h"

#include <string.h>

#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/channel/subchannel_call_holder.h"
#include "src/core/transport/connectivity_state.h"

namespace {

struct channel_data {
  kest_channel_stack *owning_stack;
  kest_connectivity_state_tracker state_tracker;
  kest_connected_subchannel *connected_subchannel; /* one reference, or NULL */
  // Guards connected_subchannel and state_tracker; init_channel_elem and destroy_channel_elem
  // touch them without it.
  zup_mu mu_state;
};

// The holder is the whole of the call data, so the filter table below can name the holder's own
// functions for stream ops, pollset, destruction and peer.
typedef kest_subchannel_call_holder call_data;

// Never pending: the answer is the connection set from outside, with a reference for
// the holder, or NULL (the holder then fails the call).
int cuc_pick_subchannel(kest_exec_ctx *, void *arg, kest_metadata_batch *initial_metadata,
                        kest_connected_subchannel **connected_subchannel, kest_closure *) {
  channel_data *chand = static_cast<channel_data *>(arg);
  ZUP_ASSERT(initial_metadata != NULL);
  zup_mu_lock(&chand->mu_state);
  *connected_subchannel = chand->connected_subchannel;
  // The reference is taken before unlocking: otherwise a setter could swap the pointer and drop
  // the last reference between the read and this line.
  if (*connected_subchannel != nullptr) kest_connected_subchannel_ref(*connected_subchannel);
  zup_mu_unlock(&chand->mu_state);
  // 1 means the answer is already in place; the closure is therefore never used.
  return 1;
}

void cuc_start_transport_op(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                            kest_transport_op *op) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  // Queued on the exec_ctx rather than called, so the callback does not run inside this function.
  kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
  ZUP_ASSERT(op->set_accept_stream == NULL);
  ZUP_ASSERT(op->bind_pollset == NULL);
  zup_mu_lock(&chand->mu_state);
  if (op->on_connectivity_state_change != nullptr) {
    kest_connectivity_state_notify_on_state_change(
        exec_ctx, &chand->state_tracker, op->connectivity_state, op->on_connectivity_state_change);
    // The tracker has the watch now; the cleared fields keep it from being taken up again from
    // this op.
    op->on_connectivity_state_change = nullptr;
    op->connectivity_state = nullptr;
  }
  if (op->disconnect) {
    // Done after the watch is registered, so one op can carry both: a watch on IDLE in a channel
    // still IDLE is told of this change.
    kest_connectivity_state_set(exec_ctx, &chand->state_tracker, KEST_CHANNEL_FATAL_FAILURE,
                                "disconnect");
  }
  zup_mu_unlock(&chand->mu_state);
}

void init_call_elem(kest_exec_ctx *, kest_call_element *elem, const kest_call_element_args *args) {
  // The channel data passed here comes back as arg in cuc_pick_subchannel.
  kest_subchannel_call_holder_init(static_cast<call_data *>(elem->call_data), cuc_pick_subchannel,
                                   elem->channel_data, args->call_stack);
}

void init_channel_elem(kest_exec_ctx *, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  // Zeroing leaves connected_subchannel NULL, which the pick, the setter and the destructor read
  // as "none set".
  memset(chand, 0, sizeof(*chand));
  ZUP_ASSERT(args->is_last);
  ZUP_ASSERT(elem->filter == &kest_client_uchannel_filter);
  chand->owning_stack = args->channel_stack;
  kest_connectivity_state_init(&chand->state_tracker, KEST_CHANNEL_IDLE, "client_uchannel");
  zup_mu_init(&chand->mu_state);
}

void destroy_channel_elem(kest_exec_ctx *exec_ctx, kest_channel_element *elem) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  kest_connectivity_state_destroy(exec_ctx, &chand->state_tracker);
  if (chand->connected_subchannel != nullptr) {
    kest_connected_subchannel_unref(exec_ctx, chand->connected_subchannel);
  }
  zup_mu_destroy(&chand->mu_state);
}

}  // namespace

const kest_channel_filter kest_client_uchannel_filter = {
    kest_subchannel_call_holder_start_transport_stream_op,
    cuc_start_transport_op,
    sizeof(call_data),
    init_call_elem,
    kest_subchannel_call_holder_set_pollset,
    kest_subchannel_call_holder_destroy_call_elem,
    sizeof(channel_data),
    init_channel_elem,
    destroy_channel_elem,
    kest_subchannel_call_holder_get_peer_of_elem,
    "client-uchannel",
};

void kest_client_uchannel_set_connected_subchannel_on_element(kest_channel_element *elem,
                                                              kest_connected_subchannel *con) {
  ZUP_ASSERT(elem->filter == &kest_client_uchannel_filter);
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  // Referenced before the old one is released, so setting the same connection again is harmless: a
  // count of 1 goes to 2 and back to 1, never through 0.
  kest_connected_subchannel_ref(con);
  zup_mu_lock(&chand->mu_state);
  kest_connected_subchannel *old = chand->connected_subchannel;
  chand->connected_subchannel = con;
  zup_mu_unlock(&chand->mu_state);
  // A replaced connection is released outside the lock; its calls keep their own refs.
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  if (old != nullptr) kest_connected_subchannel_unref(&exec_ctx, old);
  // The caller passes no exec_ctx, so a local one is used, and finishing it runs what the release
  // queued.
  kest_exec_ctx_finish(&exec_ctx);
}

// The last argument is ignored, as there is nothing to start connecting. The result is a snapshot
// that may be out of date once the lock is released.
kest_connectivity_state kest_client_uchannel_check_connectivity_state(kest_exec_ctx *,
                                                                      kest_channel_element *elem,
                                                                      int) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  zup_mu_lock(&chand->mu_state);
  kest_connectivity_state out = kest_connectivity_state_check(&chand->state_tracker);
  zup_mu_unlock(&chand->mu_state);
  return out;
}

void kest_client_uchannel_watch_connectivity_state(kest_exec_ctx *exec_ctx,
                                                   kest_channel_element *elem, kest_pollset *,
                                                   kest_connectivity_state *state,
                                                   kest_closure *on_complete) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  zup_mu_lock(&chand->mu_state);
  kest_connectivity_state_notify_on_state_change(exec_ctx, &chand->state_tracker, state,
                                                 on_complete);
  zup_mu_unlock(&chand->mu_state);
}
