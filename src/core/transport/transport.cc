/*
 * Forwards stream and transport calls to the function table of the transport at hand, and does two
 * jobs of its own beside that: counting references to a stream's storage, and editing an operation
 * so that it cancels or closes. A close with a message swaps the op's on_complete for a wrapper
 * that owns the message, so these edits belong before the op is performed. A cancellation added
 * later undoes the close but leaves the wrapper in place, to run with nothing left to release.
 */
#include "src/core/transport/transport.h"

#include <kest/support/alloc.h>
#include <kest/support/log.h>

void kest_stream_ref_init(kest_stream_refcount *refcount, int initial_refs, kest_closure_cb cb,
                          void *cb_arg) {
  zup_ref_init(&refcount->refs, initial_refs);
  kest_closure_init(&refcount->destroy, cb, cb_arg);
}

void kest_stream_ref(kest_stream_refcount *refcount) { zup_ref(&refcount->refs); }

// The last unref queues destroy on exec_ctx instead of calling it from here. After its own unref a
// caller can no longer count on the stream's storage.
void kest_stream_unref(kest_exec_ctx *exec_ctx, kest_stream_refcount *refcount) {
  if (zup_unref(&refcount->refs)) {
    kest_exec_ctx_enqueue(exec_ctx, &refcount->destroy, true, nullptr);
  }
}

size_t kest_transport_stream_size(kest_transport *transport) {
  return transport->vtable->sizeof_stream;
}

int kest_transport_init_stream(kest_exec_ctx *exec_ctx, kest_transport *transport,
                               kest_stream *stream, kest_stream_refcount *refcount,
                               const void *server_data) {
  return transport->vtable->init_stream(exec_ctx, transport, stream, refcount, server_data);
}

void kest_transport_set_pollset(kest_exec_ctx *exec_ctx, kest_transport *transport,
                                kest_stream *stream, kest_pollset *pollset) {
  transport->vtable->set_pollset(exec_ctx, transport, stream, pollset);
}

void kest_transport_perform_stream_op(kest_exec_ctx *exec_ctx, kest_transport *transport,
                                      kest_stream *stream, kest_transport_stream_op *op) {
  transport->vtable->perform_stream_op(exec_ctx, transport, stream, op);
}

void kest_transport_perform_op(kest_exec_ctx *exec_ctx, kest_transport *transport,
                               kest_transport_op *op) {
  transport->vtable->perform_op(exec_ctx, transport, op);
}

void kest_transport_destroy_stream(kest_exec_ctx *exec_ctx, kest_transport *transport,
                                   kest_stream *stream) {
  transport->vtable->destroy_stream(exec_ctx, transport, stream);
}

void kest_transport_destroy(kest_exec_ctx *exec_ctx, kest_transport *transport) {
  transport->vtable->destroy(exec_ctx, transport);
}

char *kest_transport_get_peer(kest_exec_ctx *exec_ctx, kest_transport *transport) {
  return transport->vtable->get_peer(exec_ctx, transport);
}

// An op closed with a message has the wrapper of kest_transport_stream_op_add_close as its
// on_complete, so failing it here releases the message as well.
void kest_transport_stream_op_finish_with_failure(kest_exec_ctx *exec_ctx,
                                                  kest_transport_stream_op *op) {
  kest_exec_ctx_enqueue(exec_ctx, op->recv_message_ready, false, nullptr);
  kest_exec_ctx_enqueue(exec_ctx, op->on_complete, false, nullptr);
}

/* Releases the op's pending close message exactly once: the slot is emptied as well,
   so whoever else owns it (a close record) finds nothing left to release. */
static void release_close_message(kest_transport_stream_op *op) {
  if (op->optional_close_message == nullptr) return;
  zup_slice_unref(*op->optional_close_message);
  *op->optional_close_message = zup_empty_slice();
  op->optional_close_message = nullptr;
}

void kest_transport_stream_op_add_cancellation(kest_transport_stream_op *op,
                                               kest_status_code status) {
  ZUP_ASSERT(status != KEST_STATUS_OK);
  if (op->cancel_with_status == KEST_STATUS_OK) op->cancel_with_status = status;
  // The close goes even when an earlier cancellation kept its status, so an op never leaves here
  // with both statuses set.
  if (op->close_with_status != KEST_STATUS_OK) {
    op->close_with_status = KEST_STATUS_OK;
    release_close_message(op);
  }
}

namespace {

/* Keeps a close message alive until the op completes, then hands over to the op's
   original on_complete. */
struct close_message_data {
  zup_slice message;
  kest_closure *then_call;
  kest_closure closure;
};

// Runs in place of the op's on_complete and passes its result on unchanged. The record is freed
// last because then_call is still read from it; then_call is null when the op had no on_complete.
void free_message(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *cmd = static_cast<close_message_data *>(arg);
  zup_slice_unref(cmd->message);
  if (cmd->then_call != nullptr) {
    cmd->then_call->cb(exec_ctx, cmd->then_call->arg, success);
  }
  zup_free(cmd);
}

}  // namespace

void kest_transport_stream_op_add_close(kest_transport_stream_op *op, kest_status_code status,
                                        zup_slice *optional_message) {
  ZUP_ASSERT(status != KEST_STATUS_OK);
  if (op->cancel_with_status != KEST_STATUS_OK || op->close_with_status != KEST_STATUS_OK) {
    if (optional_message != nullptr) zup_slice_unref(*optional_message);
    return;
  }
  if (optional_message != nullptr) {
    auto *cmd = static_cast<close_message_data *>(zup_malloc(sizeof(close_message_data)));
    cmd->message = *optional_message;
    // The old on_complete has to be saved before the wrapper takes its place below, or the op's
    // owner would never hear of completion.
    cmd->then_call = op->on_complete;
    kest_closure_init(&cmd->closure, free_message, cmd);
    op->on_complete = &cmd->closure;
    // The op points into the record, not at the caller's slice variable, which may be gone by
    // then. It also means that a cancellation emptying this slot is seen by free_message.
    op->optional_close_message = &cmd->message;
  }
  op->close_with_status = status;
}
