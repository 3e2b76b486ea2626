#include <stdint.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/compression/algorithm_metadata.h"
#include "src/core/compression/message_compress.h"
#include "src/core/support/string.h"
#include "src/core/surface/call_internal.h"
#include "src/core/surface/channel.h"
#include "src/core/surface/surface_texts.h"
#include "src/core/transport/static_metadata.h"

namespace {

// Keys of the parse caches on interned elements; the values need no release.
void destroy_status(void * /*ignored*/) {}
void destroy_encodings_accepted_by_peer(void * /*ignored*/) {}

kest_status_code decode_status(kest_mdelem *md) {
  if (md == KEST_MDELEM_KEST_STATUS_0) return KEST_STATUS_OK;
  if (md == KEST_MDELEM_KEST_STATUS_1) return KEST_STATUS_CANCELLED;
  if (md == KEST_MDELEM_KEST_STATUS_2) return KEST_STATUS_UNKNOWN;
  void *cached = kest_mdelem_get_user_data(md, destroy_status);
  if (cached != nullptr) {
    return static_cast<kest_status_code>(reinterpret_cast<uintptr_t>(cached) - 1);
  }
  uint32_t status;
  const zup_slice value = md->value->slice;
  if (!zup_parse_bytes_to_uint32(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(value)),
                                 ZUP_SLICE_LENGTH(value), &status)) {
    status = KEST_STATUS_UNKNOWN;
  }
  kest_mdelem_set_user_data(md, destroy_status,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(status) + 1));
  return static_cast<kest_status_code>(status);
}

// "kest-status" and "kest-message" go into the wire status record and leave the batch.
kest_mdelem *status_headers(kest_call *call, kest_mdelem *elem) {
  if (elem->key == KEST_MDSTR_KEST_STATUS) {
    kest_call_set_status_code(call, KEST_STATUS_FROM_WIRE, decode_status(elem));
    return nullptr;
  }
  if (elem->key == KEST_MDSTR_KEST_MESSAGE) {
    kest_call_set_status_details(call, KEST_STATUS_FROM_WIRE, kest_mdstr_ref(elem->value));
    return nullptr;
  }
  return elem;
}

void set_encodings_accepted_by_peer(kest_call *call, kest_mdelem *md) {
  void *cached = kest_mdelem_get_user_data(md, destroy_encodings_accepted_by_peer);
  if (cached != nullptr) {
    call->encodings_accepted_by_peer =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cached) - 1);
    return;
  }
  const zup_slice value = md->value->slice;
  const char *bytes = reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(value));
  const size_t length = ZUP_SLICE_LENGTH(value);
  // Identity is always accepted. Pieces are cut at every "," and not trimmed.
  call->encodings_accepted_by_peer |= 1u << KEST_COMPRESS_IDENTITY;
  size_t start = 0;
  for (size_t i = 0; i <= length; i++) {
    if (i < length && bytes[i] != ',') continue;
    kest_compression_algorithm algorithm;
    if (kest_compression_algorithm_parse(bytes + start, i - start, &algorithm)) {
      call->encodings_accepted_by_peer |= 1u << algorithm;
    } else {
      zup_slice piece = zup_slice_from_copied_buffer(bytes + start, i - start);
      char *text = zup_dump_slice(piece, ZUP_DUMP_ASCII);
      zup_log(ZUP_ERROR, KEST_LOG_INVALID_ACCEPT_ENCODING, text);
      zup_free(text);
      zup_slice_unref(piece);
    }
    start = i + 1;
  }
  kest_mdelem_set_user_data(
      md, destroy_encodings_accepted_by_peer,
      reinterpret_cast<void *>(static_cast<uintptr_t>(call->encodings_accepted_by_peer) + 1));
}

kest_mdelem *initial_metadata_filter(void *user_data, kest_mdelem *elem) {
  kest_call *call = static_cast<kest_call *>(user_data);
  elem = status_headers(call, elem);
  if (elem == nullptr) return nullptr;
  if (elem->key == KEST_MDSTR_KEST_ENCODING) {
    call->compression_algorithm = kest_compression_algorithm_from_mdstr(elem->value);
    if (call->compression_algorithm == KEST_COMPRESS_ALGORITHMS_COUNT) {
      zup_log(ZUP_ERROR, KEST_LOG_INVALID_COMPRESSION_ALGORITHM,
              kest_mdstr_as_c_string(elem->value));
    }
    return nullptr;
  }
  if (elem->key == KEST_MDSTR_KEST_ACCEPT_ENCODING) {
    set_encodings_accepted_by_peer(call, elem);
    return nullptr;
  }
  return elem;
}

kest_mdelem *trailing_metadata_filter(void *user_data, kest_mdelem *elem) {
  return status_headers(static_cast<kest_call *>(user_data), elem);
}

// Publishes every element left in batch into the application's array, which may be
// NULL when the receiving op gave none (a server's final op).
void publish(kest_metadata_array *dest, kest_metadata_batch *batch) {
  if (dest == nullptr) return;
  for (kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    if (dest->count == dest->capacity) {
      dest->capacity = dest->count + 8 > dest->count * 2 ? dest->count + 8 : dest->count * 2;
      dest->metadata = static_cast<kest_metadata *>(
          zup_realloc(dest->metadata, sizeof(kest_metadata) * dest->capacity));
    }
    kest_metadata *md = &dest->metadata[dest->count++];
    memset(md, 0, sizeof(*md));
    md->key = kest_mdstr_as_c_string(l->md->key);
    md->value = reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(l->md->value->slice));
    md->value_length = ZUP_SLICE_LENGTH(l->md->value->slice);
  }
}

// The status the application sees: the API record first, then the wire's.
const received_status *final_status(kest_call *call) {
  for (int i = 0; i < KEST_STATUS_SOURCE_COUNT; i++) {
    if (call->status[i].is_set) return &call->status[i];
  }
  return nullptr;
}

void deliver_client_status(kest_call *call) {
  const received_status *status = final_status(call);
  *call->final_op.client.status = status != nullptr ? status->code : KEST_STATUS_UNKNOWN;
  char **details = call->final_op.client.status_details;
  size_t *capacity = call->final_op.client.status_details_capacity;
  if (status != nullptr && status->details != nullptr) {
    const size_t length = ZUP_SLICE_LENGTH(status->details->slice);
    if (length + 1 > *capacity) {
      *capacity = length + 1 > *capacity * 3 / 2 ? length + 1 : *capacity * 3 / 2;
      *details = static_cast<char *>(zup_realloc(*details, *capacity));
    }
    memcpy(*details, ZUP_SLICE_START_PTR(status->details->slice), length);
    (*details)[length] = 0;
  } else {
    if (*capacity == 0) {
      *capacity = 8;
      *details = static_cast<char *>(zup_malloc(*capacity));
    }
    **details = 0;
  }
}

// Children that inherit cancellation are cancelled with the parent's mu held (parent
// before child); their cancel ops go down once exec_ctx is flushed, after both
// locks are released.
void cancel_inheriting_children(kest_exec_ctx *exec_ctx, kest_call *call) {
  kest_call *child = call->first_child;
  if (child == nullptr) return;
  do {
    if (child->cancellation_is_inherited) {
      zup_mu_lock(&child->mu);
      kest_call_cancel_locked(exec_ctx, child, KEST_STATUS_CANCELLED, KEST_DETAILS_CANCELLED);
      zup_mu_unlock(&child->mu);
    }
    child = child->sibling_next;
  } while (child != call->first_child);
}

// Ends a receive-message op with a NULL buffer.
void finish_receive_with_nothing(kest_exec_ctx *exec_ctx, batch_control *bc) {
  kest_call *call = bc->call;
  *call->receiving_buffer = nullptr;
  zup_mu_lock(&call->mu);
  call->receiving_message = 0;
  zup_mu_unlock(&call->mu);
  kest_call_finish_batch_step(exec_ctx, bc);
}

void drop_receiving_stream(kest_exec_ctx *exec_ctx, kest_call *call) {
  kest_byte_stream_destroy(exec_ctx, call->receiving_stream);
  call->receiving_stream = nullptr;
}

void cancel_receive(kest_exec_ctx *exec_ctx, batch_control *bc, kest_status_code status,
                    const char *details) {
  kest_call *call = bc->call;
  zup_mu_lock(&call->mu);
  kest_call_cancel_locked(exec_ctx, call, status, details);
  zup_mu_unlock(&call->mu);
  finish_receive_with_nothing(exec_ctx, bc);
}

// The encoding a received message is in. The peer's initial metadata always comes
// before its first message, but a batch that receives both takes "kest-encoding" out
// of the metadata only when the whole batch completes, after the message: until then
// the header is still in the receive batch.
kest_compression_algorithm message_encoding_locked(kest_call *call) {
  kest_compression_algorithm algorithm = call->compression_algorithm;
  for (kest_linked_mdelem *l = call->metadata_batch[1][0].list.head; l != nullptr; l = l->next) {
    if (l->md->key == KEST_MDSTR_KEST_ENCODING) {
      algorithm = kest_compression_algorithm_from_mdstr(l->md->value);
    }
  }
  return algorithm;
}

// Where a complete message meets the call's encoding: the one place that decides what
// the application is handed. A message marked compressed is decompressed here, once,
// so the application always gets plain bytes. The channel's size limit bounds the
// plain form too: a small message may expand a thousandfold, and inflating stops as
// soon as it passes the limit. Under identity or an unknown encoding there is nothing
// to decompress with, so the call fails instead of handing over unreadable bytes.
void deliver_message(kest_exec_ctx *exec_ctx, batch_control *bc, uint32_t flags) {
  kest_call *call = bc->call;
  kest_byte_buffer *message = call->received_message;
  call->received_message = nullptr;
  if (flags & KEST_WRITE_INTERNAL_COMPRESS) {
    zup_mu_lock(&call->mu);
    const kest_compression_algorithm algorithm = message_encoding_locked(call);
    zup_mu_unlock(&call->mu);
    if (algorithm == KEST_COMPRESS_IDENTITY || algorithm >= KEST_COMPRESS_ALGORITHMS_COUNT) {
      kest_byte_buffer_destroy(message);
      cancel_receive(exec_ctx, bc, KEST_STATUS_INTERNAL, KEST_DETAILS_UNEXPECTED_COMPRESSED);
      return;
    }
    // Without mu: inflating may take a while, and only this op touches the message.
    zup_slice_buffer plain;
    zup_slice_buffer_init(&plain);
    const kest_msg_decompress_result result =
        kest_msg_decompress_bounded(algorithm, &message->data.raw.slice_buffer, &plain,
                                    kest_channel_get_max_message_length(call->channel));
    kest_byte_buffer_destroy(message);
    if (result != KEST_MSG_DECOMPRESS_OK) {
      zup_slice_buffer_destroy(&plain);
      cancel_receive(exec_ctx, bc, KEST_STATUS_INTERNAL,
                     result == KEST_MSG_DECOMPRESS_TOO_LARGE ? KEST_DETAILS_MAX_MESSAGE_SIZE
                                                             : KEST_DETAILS_DECOMPRESS_FAILED);
      return;
    }
    message = kest_raw_byte_buffer_create(nullptr, 0);
    zup_slice_buffer_swap(&message->data.raw.slice_buffer, &plain);
    zup_slice_buffer_destroy(&plain);
  }
  *call->receiving_buffer = message;
  zup_mu_lock(&call->mu);
  call->receiving_message = 0;
  zup_mu_unlock(&call->mu);
  kest_call_finish_batch_step(exec_ctx, bc);
}

void continue_receiving_slices(kest_exec_ctx *exec_ctx, batch_control *bc) {
  kest_call *call = bc->call;
  zup_slice_buffer *sb = &call->received_message->data.raw.slice_buffer;
  for (;;) {
    const size_t remaining = call->receiving_stream->length - sb->length;
    if (remaining == 0) {
      const uint32_t flags = call->receiving_stream->flags;
      drop_receiving_stream(exec_ctx, call);
      deliver_message(exec_ctx, bc, flags);
      return;
    }
    if (!kest_byte_stream_next(exec_ctx, call->receiving_stream, &call->receiving_slice, remaining,
                               &call->receiving_slice_ready)) {
      return;
    }
    zup_slice_buffer_add(sb, call->receiving_slice);
  }
}

}  // namespace

void kest_call_process_received_initial_metadata(kest_exec_ctx *exec_ctx, kest_call *call) {
  kest_metadata_batch *md = &call->metadata_batch[1][0];
  kest_metadata_batch_filter(md, initial_metadata_filter, call);
  publish(call->buffered_metadata[0], md);
  if (!call->is_client &&
      zup_time_cmp(md->deadline, zup_inf_future(md->deadline.clock_type)) != 0) {
    kest_call_set_deadline_alarm(exec_ctx, call, md->deadline);
  }
}

void kest_call_process_final_op(kest_exec_ctx *exec_ctx, kest_call *call) {
  kest_metadata_batch *md = &call->metadata_batch[1][1];
  kest_metadata_batch_filter(md, trailing_metadata_filter, call);
  // A server call has no array for received trailing metadata: nothing is published.
  if (call->is_client) publish(call->buffered_metadata[1], md);
  if (call->have_alarm) kest_timer_cancel(exec_ctx, &call->alarm);
  cancel_inheriting_children(exec_ctx, call);
  if (call->is_client) {
    deliver_client_status(call);
  } else {
    const received_status *status = final_status(call);
    *call->final_op.server.cancelled = status != nullptr && status->code != KEST_STATUS_OK;
  }
}

void kest_call_receiving_stream_ready(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  batch_control *bc = static_cast<batch_control *>(arg);
  kest_call *call = bc->call;
  if (call->receiving_stream == nullptr) {
    finish_receive_with_nothing(exec_ctx, bc);
    return;
  }
  if (call->receiving_stream->length > kest_channel_get_max_message_length(call->channel)) {
    drop_receiving_stream(exec_ctx, call);
    cancel_receive(exec_ctx, bc, KEST_STATUS_INTERNAL, KEST_DETAILS_MAX_MESSAGE_SIZE);
    return;
  }
  zup_mu_lock(&call->mu);
  call->test_only_last_message_flags = call->receiving_stream->flags;
  zup_mu_unlock(&call->mu);
  call->received_message = kest_raw_byte_buffer_create(nullptr, 0);
  kest_closure_init(&call->receiving_slice_ready, kest_call_receiving_slice_ready, bc);
  continue_receiving_slices(exec_ctx, bc);
}

void kest_call_receiving_slice_ready(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  batch_control *bc = static_cast<batch_control *>(arg);
  kest_call *call = bc->call;
  if (success) {
    zup_slice_buffer_add(&call->received_message->data.raw.slice_buffer, call->receiving_slice);
    continue_receiving_slices(exec_ctx, bc);
    return;
  }
  drop_receiving_stream(exec_ctx, call);
  kest_byte_buffer_destroy(call->received_message);
  call->received_message = nullptr;
  finish_receive_with_nothing(exec_ctx, bc);
}
