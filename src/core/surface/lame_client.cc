/*
 * Implements a channel that never connects and answers each call with a fixed status and message.
 * The create function builds a channel whose single filter is lame_filter, then stores the status
 * and a copy of the message in the channel element. When a call asks for metadata, the stream
 * operation turns that pair into two metadata elements linked through cells in the call's own
 * data. Closures handed in with an operation are still enqueued, mostly as failures, so that
 * callers waiting on them make progress.
 */
#include "src/core/surface/lame_client.h"

#include <string.h>

#include <kest/kest.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"
#include "src/core/debug/trace.h"
#include "src/core/support/string.h"
#include "src/core/surface/channel.h"
#include "src/core/surface/surface_texts.h"
#include "src/core/transport/static_metadata.h"

namespace {

struct channel_data {
  kest_status_code error_code;
  char *error_message; /* the channel's own copy */
};

// Cells for the status and message of each receive batch that the lame call fills:
// initial metadata and trailing metadata may each be filled once.
struct call_data {
  kest_linked_mdelem status[2];
  kest_linked_mdelem details[2];
};

// Writes the channel's status and message into mdb as metadata. The code travels as decimal text,
// so 14 becomes "14". which selects the pair of cells: 0 for initial metadata, 1 for trailing, so
// that filling the second batch does not relink cells the first still uses.
void fill_metadata(kest_call_element *elem, kest_metadata_batch *mdb, int which) {
  call_data *calld = static_cast<call_data *>(elem->call_data);
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  char code[ZUP_LTOA_MIN_BUFSIZE];
  zup_ltoa(chand->error_code, code);
  calld->status[which].md =
      kest_mdelem_from_metadata_strings(KEST_MDSTR_KEST_STATUS, kest_mdstr_from_string(code));
  calld->details[which].md = kest_mdelem_from_metadata_strings(
      KEST_MDSTR_KEST_MESSAGE, kest_mdstr_from_string(chand->error_message));
  // A list of two cells, status then details, with null at both ends. The cells live in the call
  // data, so the batch must not be used after the call is gone.
  calld->status[which].prev = calld->details[which].next = nullptr;
  calld->status[which].next = &calld->details[which];
  calld->details[which].prev = &calld->status[which];
  mdb->list.head = &calld->status[which];
  mdb->list.tail = &calld->details[which];
  mdb->deadline = zup_inf_future(ZUP_CLOCK_REALTIME);
}

void lame_start_transport_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                                    kest_transport_stream_op *op) {
  if (kest_tracer_flag_get(&kest_trace_channel)) kest_call_log_op(ZUP_INFO, elem, op);
  // Initial metadata takes precedence: a batch that asks for both gets the status there, and its
  // trailing batch is left untouched.
  if (op->recv_initial_metadata != nullptr) {
    fill_metadata(elem, op->recv_initial_metadata, 0);
  } else if (op->recv_trailing_metadata != nullptr) {
    fill_metadata(elem, op->recv_trailing_metadata, 1);
  }
  // A null message tells the reader that the stream has ended.
  if (op->recv_message_ready != nullptr) {
    *op->recv_message = nullptr;
    kest_exec_ctx_enqueue(exec_ctx, op->recv_message_ready, false, nullptr);
  }
  if (op->on_complete != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_complete, false, nullptr);
}

char *lame_get_peer(kest_exec_ctx * /*exec_ctx*/, kest_call_element * /*elem*/) { return nullptr; }

void lame_start_transport_op(kest_exec_ctx *exec_ctx, kest_channel_element * /*elem*/,
                             kest_transport_op *op) {
  if (op->on_connectivity_state_change != nullptr) {
    if (op->connectivity_state == nullptr) {
      // Cancelling a watch: there is none running, the closure just ends.
      kest_exec_ctx_enqueue(exec_ctx, op->on_connectivity_state_change, false, nullptr);
    } else {
      // The state never changes, so a watcher that already knows it would have nothing to wait
      // for.
      ZUP_ASSERT(*op->connectivity_state != KEST_CHANNEL_FATAL_FAILURE);
      *op->connectivity_state = KEST_CHANNEL_FATAL_FAILURE;
      kest_exec_ctx_enqueue(exec_ctx, op->on_connectivity_state_change, true, nullptr);
    }
  }
  // A lame channel has no peer to ping: the ping fails at once.
  if (op->send_ping != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->send_ping, false, nullptr);
  // The operation itself counts as consumed even when the ping in it failed.
  if (op->on_consumed != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
}

void init_call_elem(kest_exec_ctx * /*exec_ctx*/, kest_call_element *elem,
                    const kest_call_element_args * /*args*/) {
  memset(elem->call_data, 0, sizeof(call_data));
}

void destroy_call_elem(kest_exec_ctx * /*exec_ctx*/, kest_call_element * /*elem*/) {}

void init_channel_elem(kest_exec_ctx * /*exec_ctx*/, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  // This element must be alone in its stack: it passes nothing on to a next filter.
  ZUP_ASSERT(args->is_first);
  ZUP_ASSERT(args->is_last);
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  // Placeholders until kest_lame_client_channel_create stores the real values; the null message is
  // harmless to zup_free if the channel goes first.
  chand->error_code = KEST_STATUS_OK;
  chand->error_message = nullptr;
}

void destroy_channel_elem(kest_exec_ctx * /*exec_ctx*/, kest_channel_element *elem) {
  zup_free(static_cast<channel_data *>(elem->channel_data)->error_message);
}

}  // namespace

const kest_channel_filter lame_filter = {
    lame_start_transport_stream_op,
    lame_start_transport_op,
    sizeof(call_data),
    init_call_elem,
    kest_call_stack_ignore_set_pollset,
    destroy_call_elem,
    sizeof(channel_data),
    init_channel_elem,
    destroy_channel_elem,
    lame_get_peer,
    "lame-client",
};

extern "C" kest_channel *kest_lame_client_channel_create(const char *target,
                                                         kest_status_code error_code,
                                                         const char *error_message) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  static const kest_channel_filter *filters[] = {&lame_filter};
  kest_channel *channel =
      kest_channel_create_from_filters(&exec_ctx, target, filters, 1, nullptr, 1);
  // Filter arguments carry no status or message, so both are written straight into the element
  // once the channel exists. This has to happen before the channel is returned, since calls read
  // them without a lock.
  kest_channel_element *elem =
      kest_channel_stack_element(kest_channel_get_channel_stack(channel), 0);
  KEST_API_TRACE(KEST_TRACE_LAME_CLIENT_CHANNEL_CREATE, target != nullptr ? target : "(null)",
                 static_cast<int>(error_code), error_message != nullptr ? error_message : "(null)");
  ZUP_ASSERT(elem->filter == &lame_filter);
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  chand->error_code = error_code;
  // A null message becomes an empty one, because fill_metadata needs a string.
  // destroy_channel_elem frees the copy.
  chand->error_message = zup_strdup(error_message != nullptr ? error_message : "");
  kest_exec_ctx_finish(&exec_ctx);
  return channel;
}
