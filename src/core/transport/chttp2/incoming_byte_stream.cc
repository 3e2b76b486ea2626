// The incoming byte stream: one received message of a stream, filled by the read pass
// and drained by the call's reader, and the per-stream queue of such messages.

#include <string.h>

#include <kest/support/alloc.h>

#include "src/core/support/mu_guard.h"
#include "src/core/transport/chttp2/internal.h"

namespace {

// The reader and the parser finish in either order; the last one out frees the record together
// with slices that were never read.
void incoming_byte_stream_unref(kest_chttp2_incoming_byte_stream *bs) {
  if (zup_unref(&bs->refs)) {
    zup_slice_buffer_destroy(&bs->slices);
    zup_free(bs);
  }
}

int incoming_byte_stream_next(kest_exec_ctx *exec_ctx, kest_byte_stream *byte_stream,
                              zup_slice *slice, size_t max_size_hint, kest_closure *on_complete) {
  auto *bs = reinterpret_cast<kest_chttp2_incoming_byte_stream *>(byte_stream);
  kest_chttp2_transport *t = bs->transport;
  kest_chttp2_stream *s = bs->stream;
  lock(t);
  // Only a message still marked as tail raises the stream's credit, with the bytes already
  // buffered taken into account. Id 0 means the connection in HTTP/2, so a stream with that id has
  // no window of its own to raise.
  if (bs->is_tail && s->global.id != 0)
    kest_chttp2_update_max_recv_bytes(t, s, max_size_hint, bs->slices.length);
  // Tested before `failed`, so bytes that arrived ahead of a failure are still delivered.
  // Returning 1 means `slice` is filled and on_complete will not run.
  if (bs->slices.count > 0) {
    *slice = zup_slice_buffer_take_first(&bs->slices);
    unlock(exec_ctx, t);
    return 1;
  }
  if (bs->failed) {
    kest_exec_ctx_enqueue(exec_ctx, on_complete, false, nullptr);
  } else {
    // Parks the reader: `slice` must stay valid until on_complete runs, because push writes
    // through it later. There is room for one waiting reader.
    bs->on_next = on_complete;
    bs->pending_out = slice;
  }
  unlock(exec_ctx, t);
  return 0;
}

// The caller holds `mu`. The flag stays set, so later reads fail too once the buffered slices are
// used up.
void fail_locked(kest_exec_ctx *exec_ctx, kest_chttp2_incoming_byte_stream *bs) {
  kest_exec_ctx_enqueue(exec_ctx, bs->on_next, false, nullptr);
  bs->on_next = nullptr;
  bs->failed = 1;
}

void incoming_byte_stream_destroy(kest_exec_ctx *, kest_byte_stream *byte_stream) {
  incoming_byte_stream_unref(reinterpret_cast<kest_chttp2_incoming_byte_stream *>(byte_stream));
}

}  // namespace

kest_chttp2_incoming_byte_stream *kest_chttp2_incoming_byte_stream_create(
    kest_chttp2_transport *t, kest_chttp2_stream *s, uint32_t frame_size, uint32_t flags,
    kest_chttp2_incoming_frame_queue *add_to) {
  auto *bs = static_cast<kest_chttp2_incoming_byte_stream *>(
      zup_malloc(sizeof(kest_chttp2_incoming_byte_stream)));
  memset(bs, 0, sizeof(*bs));
  bs->base.length = frame_size;
  bs->base.flags = flags;
  bs->base.next = incoming_byte_stream_next;
  bs->base.destroy = incoming_byte_stream_destroy;
  // One reference is dropped by the reader through destroy, the other by the parser through
  // finished.
  zup_ref_init(&bs->refs, 2);
  bs->transport = t;
  bs->stream = s;
  bs->is_tail = 1;
  zup_slice_buffer_init(&bs->slices);
  if (add_to->head == nullptr) {
    add_to->head = bs;
  } else {
    // The previous message gives up the tail mark before the new one is linked behind it.
    add_to->tail->is_tail = 0;
    add_to->tail->next_message = bs;
  }
  add_to->tail = bs;
  add_to->count++;
  return bs;
}

void kest_chttp2_incoming_byte_stream_push(kest_exec_ctx *exec_ctx,
                                           kest_chttp2_incoming_byte_stream *bs, zup_slice slice) {
  zup_mu_guard guard(&bs->transport->mu);
  // A reader parks only when `slices` is empty, so handing it the new slice directly cannot
  // overtake older bytes.
  if (bs->on_next != nullptr) {
    *bs->pending_out = slice;
    kest_exec_ctx_enqueue(exec_ctx, bs->on_next, true, nullptr);
    // Cleared so that the next slice is buffered instead of overwriting this one and completing
    // the closure twice.
    bs->on_next = nullptr;
  } else {
    zup_slice_buffer_add(&bs->slices, slice);
  }
}

void kest_chttp2_incoming_byte_stream_finished(kest_exec_ctx *exec_ctx,
                                               kest_chttp2_incoming_byte_stream *bs, int success,
                                               int from_parsing_thread) {
  if (!success) {
    // The read pass runs without the lock; other callers already hold it.
    if (from_parsing_thread) {
      zup_mu_guard guard(&bs->transport->mu);
      fail_locked(exec_ctx, bs);
    } else {
      fail_locked(exec_ctx, bs);
    }
  }
  // Drops the parser's reference, so the parser must not touch `bs` after this call.
  incoming_byte_stream_unref(bs);
}

void kest_chttp2_incoming_frame_queue_merge(kest_chttp2_incoming_frame_queue *queue,
                                            kest_chttp2_incoming_frame_queue *other) {
  if (other->head == nullptr) return;
  if (queue->head == nullptr) {
    *queue = *other;
  } else {
    // Splices in constant time and keeps arrival order: queues of 2 and 1 messages become one of
    // 3, with those of `other` last.
    queue->tail->next_message = other->head;
    queue->tail = other->tail;
    queue->count += other->count;
  }
  // The messages now belong to `queue` alone; an empty `other` can collect the next ones.
  other->head = other->tail = nullptr;
  other->count = 0;
}

kest_chttp2_incoming_byte_stream *kest_chttp2_incoming_frame_queue_pop(
    kest_chttp2_incoming_frame_queue *queue) {
  kest_chttp2_incoming_byte_stream *out = queue->head;
  if (out == nullptr) return nullptr;
  queue->head = out->next_message;
  // Otherwise the tail would still point at the message just handed to the caller.
  if (queue->head == nullptr) queue->tail = nullptr;
  queue->count--;
  out->next_message = nullptr;
  return out;
}
