/*
 * Turns an application's array of operations into one transport stream operation and reports its
 * completion to a queue or closure. start_batch claims a batch slot, has start_op check and apply
 * the operations in order under call->mu, then sends the combined operation to the top of the call
 * stack with the mutex released. An error makes roll_back undo the batch, so it is accepted whole
 * or not at all. Later finish_batch, and the receive path if a message was requested, drop one
 * step each; the last step posts the completion, after which the slot and the batch's call
 * reference are given up.
 */
#include <stdint.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"
#include "src/core/support/string.h"
#include "src/core/surface/call.h"
#include "src/core/surface/call_internal.h"
#include "src/core/surface/channel.h"
#include "src/core/surface/completion_queue.h"
#include "src/core/surface/surface_texts.h"
#include "src/core/transport/header_redaction.h"
#include "src/core/transport/static_metadata.h"

namespace {

// Metadata arrays larger than this cannot be linked (their count is an int on the
// wire side).
constexpr size_t kMaxMetadataCount = INT32_MAX;

// The flags a send-message op may carry: 0x1, no-compress, already-compressed.
constexpr uint32_t kSendMessageFlags = 0x1u | KEST_WRITE_NO_COMPRESS | KEST_WRITE_INTERNAL_COMPRESS;

// 256-bit tables of the bytes allowed in header keys and non-binary values.
struct ByteSet {
  // Byte b is bit b % 32 of bits[b / 32]: 'a' is 97, so bit 1 of bits[3]; '-' is 45, so bit 13 of
  // bits[1].
  uint32_t bits[8];
  constexpr bool has(uint8_t b) const { return (bits[b / 32] >> (b % 32)) & 1; }
};

// Upper-case letters and ':' stay out, so an application element named ":path" is refused. The
// call's own ":path" goes in as an extra element, which does not pass this check.
constexpr ByteSet make_key_set() {
  ByteSet s{};
  auto add = [&s](int c) { s.bits[c / 32] |= 1u << (c % 32); };
  add('-');
  add('_');
  for (int c = '0'; c <= '9'; c++) add(c);
  for (int c = 'a'; c <= 'z'; c++) add(c);
  return s;
}

// Space to '~' fills bits[1] and bits[2] and makes bits[3] 0x7fffffff, because 0x7f is left out.
// Tabs, line breaks and bytes from 0x80 up are therefore refused.
constexpr ByteSet make_value_set() {
  ByteSet s{};
  for (int c = 0x20; c <= 0x7e; c++) s.bits[c / 32] |= 1u << (c % 32);
  return s;
}

constexpr ByteSet kLegalKeyBytes = make_key_set();
constexpr ByteSet kLegalValueBytes = make_value_set();

// Empty text passes, so a caller that needs at least one byte must test the length itself. Bytes
// from 0x80 up fall in bits[4] to bits[7], which are zero in both sets.
bool all_bytes_in(const ByteSet &set, const char *text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (!set.has(static_cast<uint8_t>(text[i]))) return false;
  }
  return true;
}

// The call links each element it sends through the cell in the element's own record.
static_assert(sizeof(kest_linked_mdelem) <= sizeof(((kest_metadata *)nullptr)->internal_data),
              "kest_metadata's internal area holds one kest_linked_mdelem");

// The cell lies inside the application's own array. Once it is linked, that array must stay in
// place until finish_batch or roll_back empties the batch.
kest_linked_mdelem *linked_from_md(kest_metadata *md) {
  return reinterpret_cast<kest_linked_mdelem *>(&md->internal_data);
}

// Interns and checks the application's elements and links them into the send batch
// after the call's extra elements (when prepend_extra). On failure, logs why and
// leaves no reference behind.
bool prepare_application_metadata(kest_call *call, size_t count, kest_metadata *metadata,
                                  int is_trailing, bool prepend_extra) {
  kest_metadata_batch *batch = &call->metadata_batch[0][is_trailing];
  // send_extra_metadata has two uses: a client's initial elements and a server's status elements.
  // prepend_extra says whether they belong in this batch; a server's initial metadata gets none.
  const int extra = prepend_extra ? call->send_extra_metadata_count : 0;
  size_t i;
  bool ok = true;
  // Nothing is linked until every element has passed, so a refusal leaves the batch as it was and
  // only has references to drop.
  for (i = 0; i < count; i++) {
    kest_metadata *md = &metadata[i];
    kest_linked_mdelem *l = linked_from_md(md);
    l->md = kest_mdelem_from_string_and_buffer(
        md->key, reinterpret_cast<const uint8_t *>(md->value), md->value_length);
    const zup_slice key = l->md->key->slice;
    const zup_slice value = l->md->value->slice;
    const char *key_bytes = reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(key));
    if (!kest_header_key_is_legal(key_bytes, ZUP_SLICE_LENGTH(key))) {
      zup_log(ZUP_ERROR, KEST_LOG_INVALID_METADATA_KEY, md->key);
      ok = false;
      break;
    }
    // The value of a binary header may hold any byte, so only other headers have their values
    // checked.
    if (!kest_is_binary_header(key_bytes, ZUP_SLICE_LENGTH(key)) &&
        !kest_header_nonbin_value_is_legal(
            reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(value)), ZUP_SLICE_LENGTH(value))) {
      zup_log(ZUP_ERROR, KEST_LOG_INVALID_METADATA_VALUE);
      ok = false;
      break;
    }
  }
  if (!ok) {
    // j <= i takes in the refused element, whose reference was already taken. With three elements
    // and a bad one at index 1, elements 0 and 1 are released and 2 was never made.
    for (size_t j = 0; j <= i; j++) kest_mdelem_unref(linked_from_md(&metadata[j])->md);
    return false;
  }
  // The batch gets a second reference and the call keeps its own, so a client whose batch is
  // refused can send the same extra elements in a later one.
  for (int j = 0; j < extra; j++) {
    kest_metadata_batch_add_tail(batch, &call->send_extra_metadata[j],
                                 kest_mdelem_ref(call->send_extra_metadata[j].md));
  }
  // No reference is added here: the one taken in the checking loop passes to the batch.
  for (i = 0; i < count; i++) kest_metadata_batch_link_tail(batch, linked_from_md(&metadata[i]));
  return true;
}

// The slot number is bc's position in the array, so bc must point into its call's active_batches:
// &active_batches[2] gives 2.
int batch_index(batch_control *bc) { return static_cast<int>(bc - bc->call->active_batches); }

// Needs call->mu, since start_batch changes the same byte. With used_batches 0x07, freeing slot 1
// leaves 0x05.
void free_slot_locked(batch_control *bc) {
  bc->call->used_batches = static_cast<uint8_t>(bc->call->used_batches & ~(1u << batch_index(bc)));
}

void finish_batch_completion(kest_exec_ctx *exec_ctx, void *arg, kest_cq_completion * /*storage*/) {
  batch_control *bc = static_cast<batch_control *>(arg);
  // Taken out of bc first, because another thread may claim and clear the slot as soon as the
  // mutex is released.
  kest_call *call = bc->call;
  zup_mu_lock(&call->mu);
  free_slot_locked(bc);
  zup_mu_unlock(&call->mu);
  // This may be the last reference, and dropping it destroys the call together with its mutex, so
  // it has to follow the unlock.
  kest_call_internal_unref(exec_ctx, call);
}

// Call without call->mu: the closure branch locks it again in finish_batch_completion.
void post_batch_completion(kest_exec_ctx *exec_ctx, batch_control *bc) {
  kest_call *call = bc->call;
  if (bc->is_notify_tag_closure) {
    kest_exec_ctx_enqueue(exec_ctx, static_cast<kest_closure *>(bc->notify_tag), bc->success,
                          nullptr);
    finish_batch_completion(exec_ctx, bc, nullptr);
  } else {
    // The queue uses storage inside bc for the event, so the slot stays taken until the queue
    // calls finish_batch_completion.
    kest_cq_end_op(exec_ctx, call->cq, bc->notify_tag, bc->success, finish_batch_completion, bc,
                   &bc->cq_completion);
  }
}

void finish_batch(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  batch_control *bc = static_cast<batch_control *>(arg);
  kest_call *call = bc->call;
  zup_mu_lock(&call->mu);
  // sent_initial_metadata and sent_final_op stay set, since those operations are allowed once per
  // call. sending_message is cleared to let the next message in.
  if (bc->send_initial_metadata) kest_metadata_batch_destroy(&call->metadata_batch[0][0]);
  if (bc->send_message) call->sending_message = 0;
  if (bc->send_final_op) kest_metadata_batch_destroy(&call->metadata_batch[0][1]);
  if (bc->recv_initial_metadata) kest_call_process_received_initial_metadata(exec_ctx, call);
  if (bc->recv_final_op) {
    kest_call_process_final_op(exec_ctx, call);
    // The status it delivers reports how the call ended.
    success = true;
  }
  // Must be stored before the step is dropped, because whichever step comes last reads it when
  // posting.
  bc->success = success;
  zup_mu_unlock(&call->mu);
  kest_call_finish_batch_step(exec_ctx, bc);
}

// What an accepted send-status op records once its batch is accepted.
struct pending_status {
  // The status waits here because a later operation of the batch may still be refused. A recorded
  // code could not be taken back: kest_call_set_status_code accepts one only while the record is
  // unset.
  bool present = false;
  kest_status_code code = KEST_STATUS_OK;
  kest_mdstr *details = nullptr; /* borrowed from the batch's "kest-message" element */
};

// Undoes what a refused batch did to the call (call->mu held).
void roll_back(kest_exec_ctx *exec_ctx, kest_call *call, batch_control *bc) {
  // The flags in bc, not those in the call, say what this batch did. If an earlier batch is still
  // sending a message and this one is refused for trying a second, bc->send_message is 0 and the
  // call's sending_message rightly stays 1.
  if (bc->send_initial_metadata) {
    call->sent_initial_metadata = 0;
    kest_metadata_batch_clear(&call->metadata_batch[0][0]);
  }
  if (bc->send_message) {
    call->sending_message = 0;
    kest_byte_stream_destroy(exec_ctx, &call->sending_stream.base);
  }
  if (bc->send_final_op) {
    call->sent_final_op = 0;
    kest_metadata_batch_clear(&call->metadata_batch[0][1]);
    // Each status element has two references: clearing the batch dropped one, and the loop drops
    // the call's. A client's extra elements belong to its initial metadata and must survive.
    if (!call->is_client) {
      // The status elements that the refused send-status op made.
      for (int i = 0; i < call->send_extra_metadata_count; i++) {
        kest_mdelem_unref(call->send_extra_metadata[i].md);
      }
      call->send_extra_metadata_count = 0;
    }
  }
  if (bc->recv_initial_metadata) {
    call->received_initial_metadata = 0;
    call->buffered_metadata[0] = nullptr;
  }
  if (bc->recv_message) call->receiving_message = 0;
  if (bc->recv_final_op) {
    call->requested_final_op = 0;
    call->buffered_metadata[1] = nullptr;
  }
  // No call reference or queue event needs undoing, as start_batch takes those only after all
  // operations have passed.
  free_slot_locked(bc);
}

// Checks one op and, when it passes, gives it effect at once. call->mu held.
kest_call_error start_op(kest_exec_ctx *exec_ctx, kest_call *call, batch_control *bc,
                         const kest_op *op, kest_transport_stream_op *stream_op,
                         pending_status *status) {
  (void)exec_ctx;
  // A case that returns an error has set no flag in bc, so roll_back passes over it. Flags of
  // accepted operations are set at once, which also catches repeats within one batch: of two
  // send-message operations, the second finds sending_message set.
  switch (op->op) {
    case KEST_OP_SEND_INITIAL_METADATA:
      if (op->flags != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      if (call->sent_initial_metadata) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      if (op->data.send_initial_metadata.count > kMaxMetadataCount) {
        return KEST_CALL_ERROR_INVALID_METADATA;
      }
      if (!prepare_application_metadata(call, op->data.send_initial_metadata.count,
                                        op->data.send_initial_metadata.metadata, 0,
                                        call->is_client)) {
        return KEST_CALL_ERROR_INVALID_METADATA;
      }
      bc->send_initial_metadata = 1;
      call->sent_initial_metadata = 1;
      call->metadata_batch[0][0].deadline = call->send_deadline;
      stream_op->send_initial_metadata = &call->metadata_batch[0][0];
      return KEST_CALL_OK;
    case KEST_OP_SEND_MESSAGE:
      if ((op->flags & ~kSendMessageFlags) != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      if (op->data.send_message == nullptr) return KEST_CALL_ERROR_INVALID_MESSAGE;
      if (call->sending_message) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      // A message's length travels in 32 bits.
      if (op->data.send_message->data.raw.slice_buffer.length > UINT32_MAX) {
        return KEST_CALL_ERROR_INVALID_MESSAGE;
      }
      bc->send_message = 1;
      call->sending_message = 1;
      kest_slice_buffer_stream_init(&call->sending_stream,
                                    &op->data.send_message->data.raw.slice_buffer, op->flags);
      stream_op->send_message = &call->sending_stream.base;
      return KEST_CALL_OK;
    case KEST_OP_SEND_CLOSE_FROM_CLIENT:
      if (op->flags != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      // sent_final_op is shared with the server's send-status operation; the side check keeps the
      // two apart.
      if (!call->is_client) return KEST_CALL_ERROR_NOT_ON_SERVER;
      if (call->sent_final_op) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      bc->send_final_op = 1;
      call->sent_final_op = 1;
      // A client links nothing into this batch, so its close goes down as empty trailing metadata.
      stream_op->send_trailing_metadata = &call->metadata_batch[0][1];
      return KEST_CALL_OK;
    case KEST_OP_SEND_STATUS_FROM_SERVER: {
      if (op->flags != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      if (call->is_client) return KEST_CALL_ERROR_NOT_ON_CLIENT;
      if (call->sent_final_op) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      const auto &s = op->data.send_status_from_server;
      if (s.trailing_metadata_count > kMaxMetadataCount) return KEST_CALL_ERROR_INVALID_METADATA;
      // Element 0 carries the status code and element 1 the details, ahead of the application's
      // trailing metadata. NULL details give no second element and the count stays 1.
      call->send_extra_metadata[0].md =
          kest_channel_get_reffed_status_elem(call->channel, s.status);
      call->send_extra_metadata_count = 1;
      if (s.status_details != nullptr) {
        call->send_extra_metadata[1].md = kest_mdelem_from_metadata_strings(
            KEST_MDSTR_KEST_MESSAGE, kest_mdstr_from_string(s.status_details));
        call->send_extra_metadata_count = 2;
      }
      if (!prepare_application_metadata(call, s.trailing_metadata_count, s.trailing_metadata, 1,
                                        true)) {
        // bc->send_final_op is not set yet, so roll_back would skip these elements; the call's
        // references have to be dropped here.
        for (int i = 0; i < call->send_extra_metadata_count; i++) {
          kest_mdelem_unref(call->send_extra_metadata[i].md);
        }
        call->send_extra_metadata_count = 0;
        return KEST_CALL_ERROR_INVALID_METADATA;
      }
      bc->send_final_op = 1;
      call->sent_final_op = 1;
      status->present = true;
      status->code = s.status;
      status->details =
          s.status_details != nullptr ? call->send_extra_metadata[1].md->value : nullptr;
      stream_op->send_trailing_metadata = &call->metadata_batch[0][1];
      return KEST_CALL_OK;
    }
    case KEST_OP_RECV_INITIAL_METADATA:
      if (op->flags != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      if (call->received_initial_metadata) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      bc->recv_initial_metadata = 1;
      call->received_initial_metadata = 1;
      // The transport fills metadata_batch[1][0]; finish_batch then has its contents processed for
      // this application array.
      call->buffered_metadata[0] = op->data.recv_initial_metadata;
      stream_op->recv_initial_metadata = &call->metadata_batch[1][0];
      return KEST_CALL_OK;
    case KEST_OP_RECV_MESSAGE:
      if (op->flags != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      if (call->receiving_message) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      bc->recv_message = 1;
      call->receiving_message = 1;
      call->receiving_buffer = op->data.recv_message;
      stream_op->recv_message = &call->receiving_stream;
      // Passing bc ties the message to this batch, whose second step it accounts for.
      kest_closure_init(&call->receiving_stream_ready, kest_call_receiving_stream_ready, bc);
      stream_op->recv_message_ready = &call->receiving_stream_ready;
      return KEST_CALL_OK;
    case KEST_OP_RECV_STATUS_ON_CLIENT:
      if (op->flags != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      if (!call->is_client) return KEST_CALL_ERROR_NOT_ON_SERVER;
      if (call->requested_final_op) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      bc->recv_final_op = 1;
      call->requested_final_op = 1;
      // Only the application's pointers are stored here, so what they point to must stay valid
      // until the batch completes.
      call->buffered_metadata[1] = op->data.recv_status_on_client.trailing_metadata;
      call->final_op.client.status = op->data.recv_status_on_client.status;
      call->final_op.client.status_details = op->data.recv_status_on_client.status_details;
      call->final_op.client.status_details_capacity =
          op->data.recv_status_on_client.status_details_capacity;
      stream_op->recv_trailing_metadata = &call->metadata_batch[1][1];
      return KEST_CALL_OK;
    case KEST_OP_RECV_CLOSE_ON_SERVER:
      if (op->flags != 0) return KEST_CALL_ERROR_INVALID_FLAGS;
      if (call->is_client) return KEST_CALL_ERROR_NOT_ON_CLIENT;
      if (call->requested_final_op) return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
      bc->recv_final_op = 1;
      call->requested_final_op = 1;
      // The trailing metadata is still requested from the transport, but a server names no array
      // to receive it.
      call->final_op.server.cancelled = op->data.recv_close_on_server.cancelled;
      stream_op->recv_trailing_metadata = &call->metadata_batch[1][1];
      return KEST_CALL_OK;
  }
  // Op types above 7 are skipped.
  return KEST_CALL_OK;
}

kest_call_error start_batch(kest_exec_ctx *exec_ctx, kest_call *call, const kest_op *ops,
                            size_t nops, void *notify_tag, int is_notify_tag_closure) {
  // Logged ahead of every check, so refused batches appear in the trace too. ZUP_INFO supplies the
  // file, line and severity arguments.
  if (kest_tracer_flag_get(&kest_api_trace)) {
    kest_call_log_batch(ZUP_INFO, call, ops, nops, notify_tag);
  }
  kest_transport_stream_op stream_op;
  memset(&stream_op, 0, sizeof(stream_op));
  zup_mu_lock(&call->mu);
  // Finds the lowest clear bit: used_batches 0x0b gives slot 2, while 0x3f runs on to 6 and the
  // batch is refused.
  int slot = 0;
  while (slot < MAX_CONCURRENT_BATCHES && (call->used_batches & (1u << slot))) slot++;
  if (slot == MAX_CONCURRENT_BATCHES) {
    zup_mu_unlock(&call->mu);
    return KEST_CALL_ERROR_TOO_MANY_OPERATIONS;
  }
  call->used_batches = static_cast<uint8_t>(call->used_batches | (1u << slot));
  batch_control *bc = &call->active_batches[slot];
  // The slot may still hold the flags of its previous batch, which roll_back and finish_batch
  // would act on.
  memset(bc, 0, sizeof(*bc));
  bc->call = call;
  bc->notify_tag = notify_tag;
  bc->is_notify_tag_closure = static_cast<uint8_t>(is_notify_tag_closure != 0);

  // An empty batch sends nothing down the stack but still completes, with success. The reference
  // balances the unref in finish_batch_completion, and the mutex is released before posting.
  if (nops == 0) {
    kest_call_internal_ref(call);
    bc->success = 1;
    zup_ref_init(&bc->steps_to_complete, 1);
    if (!is_notify_tag_closure) kest_cq_begin_op(call->cq, notify_tag);
    zup_mu_unlock(&call->mu);
    post_batch_completion(exec_ctx, bc);
    return KEST_CALL_OK;
  }

  pending_status status;
  for (size_t i = 0; i < nops; i++) {
    const kest_op *op = &ops[i];
    kest_call_error error = KEST_CALL_OK;
    // Operations before this one have already taken effect, so this error needs the roll-back as
    // well.
    if (op->reserved != nullptr) {
      error = KEST_CALL_ERROR;
    } else {
      error = start_op(exec_ctx, call, bc, op, &stream_op, &status);
    }
    if (error != KEST_CALL_OK) {
      roll_back(exec_ctx, call, bc);
      zup_mu_unlock(&call->mu);
      return error;
    }
  }

  // No refusal is possible from here on. The details were only borrowed, and the setter takes over
  // a reference, so one is added for it.
  if (status.present) {
    kest_call_set_status_code(call, KEST_STATUS_FROM_API, status.code);
    if (status.details != nullptr) {
      kest_call_set_status_details(call, KEST_STATUS_FROM_API, kest_mdstr_ref(status.details));
    }
  }
  // Keeps the call alive until finish_batch_completion, even if the application drops its own
  // reference meanwhile.
  kest_call_internal_ref(call);
  if (!is_notify_tag_closure) kest_cq_begin_op(call->cq, notify_tag);
  // One step for finish_batch and one for a received message. The count must be set before the
  // operation goes down, because its completion may arrive before that call returns.
  zup_ref_init(&bc->steps_to_complete, 1 + (bc->recv_message ? 1 : 0));
  stream_op.context = call->context;
  kest_closure_init(&bc->finish_batch, finish_batch, bc);
  stream_op.on_complete = &bc->finish_batch;
  zup_mu_unlock(&call->mu);
  // stream_op lives in this stack frame, so a filter must not keep its address after returning.
  kest_call_element *elem = kest_call_stack_element(kest_call_get_call_stack(call), 0);
  elem->filter->start_transport_stream_op(exec_ctx, elem, &stream_op);
  return KEST_CALL_OK;
}

void add_metadata_lines(zup_strvec *v, const kest_metadata *md, size_t count) {
  for (size_t i = 0; i < count; i++) {
    zup_strvec_add(v, zup_strdup(KEST_OP_TEXT_METADATA_KEY));
    zup_strvec_add(v, zup_strdup(md[i].key));
    zup_strvec_add(v, zup_strdup(KEST_OP_TEXT_METADATA_VALUE));
    // Initial and trailing metadata both come through here, so both are redacted by key. Other
    // values are dumped as hex and ASCII because they may be binary.
    if (md[i].key != nullptr && kest_header_key_is_secret(md[i].key, strlen(md[i].key))) {
      zup_strvec_add(v, zup_strdup(KEST_REDACTED_HEADER_VALUE));
    } else {
      zup_strvec_add(v, zup_dump(md[i].value, md[i].value_length, ZUP_DUMP_HEX | ZUP_DUMP_ASCII));
    }
  }
}

}  // namespace

void kest_call_finish_batch_step(kest_exec_ctx *exec_ctx, batch_control *bc) {
  // The two steps may finish in either order; only the one that brings the count to zero posts.
  if (zup_unref(&bc->steps_to_complete)) post_batch_completion(exec_ctx, bc);
}

extern "C" int kest_header_key_is_legal(const char *key, size_t length) {
  // The length test is needed because all_bytes_in accepts empty text. An empty value, by
  // contrast, is legal.
  return length > 0 && all_bytes_in(kLegalKeyBytes, key, length);
}

extern "C" int kest_header_nonbin_value_is_legal(const char *value, size_t length) {
  return all_bytes_in(kLegalValueBytes, value, length);
}

char *kest_op_string(const kest_op *op) {
  zup_strvec v;
  zup_strvec_init(&v);
  char *piece = nullptr;
  switch (op->op) {
    case KEST_OP_SEND_INITIAL_METADATA:
      zup_strvec_add(&v, zup_strdup(KEST_OP_TEXT_SEND_INITIAL_METADATA));
      add_metadata_lines(&v, op->data.send_initial_metadata.metadata,
                         op->data.send_initial_metadata.count);
      break;
    case KEST_OP_SEND_MESSAGE:
      // Only the buffer's address is printed, never the message's contents. The receive operations
      // likewise print where results will go, as there are none yet.
      zup_asprintf(&piece, KEST_OP_TEXT_SEND_MESSAGE, static_cast<void *>(op->data.send_message));
      zup_strvec_add(&v, piece);
      break;
    case KEST_OP_SEND_CLOSE_FROM_CLIENT:
      zup_strvec_add(&v, zup_strdup(KEST_OP_TEXT_SEND_CLOSE_FROM_CLIENT));
      break;
    case KEST_OP_SEND_STATUS_FROM_SERVER: {
      const auto &s = op->data.send_status_from_server;
      // Passing a null pointer to %s is undefined behaviour, hence the substitute text.
      zup_asprintf(&piece, KEST_OP_TEXT_SEND_STATUS_FROM_SERVER, static_cast<int>(s.status),
                   s.status_details != nullptr ? s.status_details : "(null)");
      zup_strvec_add(&v, piece);
      add_metadata_lines(&v, s.trailing_metadata, s.trailing_metadata_count);
      break;
    }
    case KEST_OP_RECV_INITIAL_METADATA:
      zup_asprintf(&piece, KEST_OP_TEXT_RECV_INITIAL_METADATA,
                   static_cast<void *>(op->data.recv_initial_metadata));
      zup_strvec_add(&v, piece);
      break;
    case KEST_OP_RECV_MESSAGE:
      zup_asprintf(&piece, KEST_OP_TEXT_RECV_MESSAGE, static_cast<void *>(op->data.recv_message));
      zup_strvec_add(&v, piece);
      break;
    case KEST_OP_RECV_STATUS_ON_CLIENT: {
      const auto &r = op->data.recv_status_on_client;
      zup_asprintf(&piece, KEST_OP_TEXT_RECV_STATUS_ON_CLIENT,
                   static_cast<void *>(r.trailing_metadata), static_cast<void *>(r.status),
                   static_cast<void *>(r.status_details));
      zup_strvec_add(&v, piece);
      break;
    }
    case KEST_OP_RECV_CLOSE_ON_SERVER:
      zup_asprintf(&piece, KEST_OP_TEXT_RECV_CLOSE_ON_SERVER,
                   static_cast<void *>(op->data.recv_close_on_server.cancelled));
      zup_strvec_add(&v, piece);
      break;
  }
  // Flattening makes a separate string, so the pieces can go with the vector while the text passes
  // to the caller.
  char *text = zup_strvec_flatten(&v, nullptr);
  zup_strvec_destroy(&v);
  return text;
}

void kest_call_log_batch(const char *file, int line, zup_log_severity severity,
                         kest_call * /*call*/, const kest_op *ops, size_t nops, void * /*tag*/) {
  for (size_t i = 0; i < nops; i++) {
    char *text = kest_op_string(&ops[i]);
    // The cast matches the %d in the format; a size_t there would not.
    zup_log(file, line, severity, KEST_TRACE_BATCH_OP, static_cast<int>(i), text);
    zup_free(text);
  }
}

extern "C" kest_call_error kest_call_start_batch(kest_call *call, const kest_op *ops, size_t nops,
                                                 void *tag, void *reserved) {
  KEST_API_TRACE(KEST_TRACE_CALL_START_BATCH, static_cast<void *>(call),
                 static_cast<const void *>(ops), static_cast<unsigned long>(nops), tag, reserved);
  // Refused before a slot is claimed, so there is nothing to undo.
  if (reserved != nullptr) return KEST_CALL_ERROR;
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  const kest_call_error error = start_batch(&exec_ctx, call, ops, nops, tag, 0);
  // Reached after a refusal too, since rolling back can also put work on exec_ctx. By now
  // start_batch has released call->mu, so queued closures are free to lock it.
  kest_exec_ctx_finish(&exec_ctx);
  return error;
}

kest_call_error kest_call_start_batch_and_execute(kest_exec_ctx *exec_ctx, kest_call *call,
                                                  const kest_op *ops, size_t nops,
                                                  kest_closure *closure) {
  // The closure travels as the notify tag; the final 1 makes post_batch_completion cast it back.
  return start_batch(exec_ctx, call, ops, nops, closure, 1);
}
