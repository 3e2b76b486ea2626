/*
 * Drives a server transport over a memory endpoint and collects the messages its streams receive.
 * Each accepted stream gets a Call whose closures form a chain: initial metadata leads to a
 * message request, a delivered message is pulled slice by slice, and a complete one is recorded
 * before the next is requested. The chain ends in a cancel when a receive yields no message or a
 * step fails. Every operation started holds a reference that its callback chain must release
 * exactly once.
 */
#include "test/core/util/chttp2_memory_server.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata_batch.h"
#include "test/core/util/memory_endpoint.h"

namespace kest_test {

// One accepted stream. It holds a reference on its refcount per pending operation and
// one of its own until it starts nothing more; the last release frees it.
struct Chttp2MemoryServer::Call {
  Chttp2MemoryServer *server;
  kest_transport *transport;
  kest_stream *stream;
  kest_stream_refcount refcount;
  // True until finish has run, which makes the cancel and the release of the initial reference
  // happen once.
  bool holds_own_ref;
  kest_metadata_batch recv_initial;
  // Written by the transport on a receive. Null when on_message_ready runs means there is no
  // further message.
  kest_byte_stream *incoming;
  // Filled by a slice read, either at once or by the time on_next_slice runs, so it has to live
  // here and not on the stack.
  zup_slice next_slice;
  zup_slice_buffer message;
  kest_closure on_initial;
  kest_closure on_message_ready;
  kest_closure on_next_slice;
  kest_closure on_final;
};

namespace {

using Call = Chttp2MemoryServer::Call;

// Rounds the size of Call up so the stream placed behind it is suitably aligned. With an alignment
// of 16 and a size of 200, (200 + 15) / 16 * 16 gives 208.
constexpr size_t stream_offset() {
  return (sizeof(Call) + alignof(max_align_t) - 1) / alignof(max_align_t) * alignof(max_align_t);
}

void unref(kest_exec_ctx *exec_ctx, Call *call) { kest_stream_unref(exec_ctx, &call->refcount); }

// Takes the operation's reference before starting it, since its callback will drop one. Starting
// an operation without going through here would unbalance the count.
void perform(kest_exec_ctx *exec_ctx, Call *call, kest_transport_stream_op *op) {
  kest_stream_ref(&call->refcount);
  kest_transport_perform_stream_op(exec_ctx, call->transport, call->stream, op);
}

// Cancels the stream and gives up the Call's own reference; later calls return at once. The
// callers still hold the reference of the operation they are completing, so the Call outlives this
// function.
void finish(kest_exec_ctx *exec_ctx, Call *call) {
  if (!call->holds_own_ref) return;
  call->holds_own_ref = false;
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.cancel_with_status = KEST_STATUS_CANCELLED;
  op.on_complete = &call->on_final;
  perform(exec_ctx, call, &op);
  unref(exec_ctx, call);
}

// The reference taken here covers the whole message, including any wait for slices, and not just
// the callback.
void request_message(kest_exec_ctx *exec_ctx, Call *call) {
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.recv_message = &call->incoming;
  op.recv_message_ready = &call->on_message_ready;
  perform(exec_ctx, call, &op);
}

// Takes the current message as far as it arrived; then asks for the next one, or parks.
void pull(kest_exec_ctx *exec_ctx, Call *call) {
  // Asks only for what is missing: with a length of 10 and 4 bytes held, want is 6. An empty
  // message skips the loop and is recorded as an empty string.
  while (call->message.length < call->incoming->length) {
    size_t want = call->incoming->length - call->message.length;
    // A false return means the slice comes later through on_next_slice, which resumes here. The
    // receive's reference is deliberately kept while parked.
    if (!kest_byte_stream_next(exec_ctx, call->incoming, &call->next_slice, want,
                               &call->on_next_slice))
      return;
    zup_slice_buffer_add(&call->message, call->next_slice);
  }
  std::string text;
  for (size_t i = 0; i < call->message.count; i++) {
    text.append(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(call->message.slices[i])),
                ZUP_SLICE_LENGTH(call->message.slices[i]));
  }
  call->server->RecordMessage(std::move(text));
  zup_slice_buffer_reset_and_unref(&call->message);
  // The finished byte stream must go before the next receive, which writes its result into the
  // same pointer. Clearing it keeps an ended stream from looking like another message.
  kest_byte_stream_destroy(exec_ctx, call->incoming);
  call->incoming = nullptr;
  request_message(exec_ctx, call);
  unref(exec_ctx, call);  // the receive that delivered this message
}

// Continues a parked pull. On failure the partial message is dropped unrecorded and the stream is
// cancelled, and the receive's reference is released here because pull will not run again.
void on_next_slice(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<Call *>(arg);
  if (!success) {
    kest_byte_stream_destroy(exec_ctx, call->incoming);
    call->incoming = nullptr;
    zup_slice_buffer_reset_and_unref(&call->message);
    finish(exec_ctx, call);
    unref(exec_ctx, call);
    return;
  }
  zup_slice_buffer_add(&call->message, call->next_slice);
  pull(exec_ctx, call);
}

// Decides by the incoming pointer and ignores the success flag. If there is a message, pull takes
// over the reference.
void on_message_ready(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<Call *>(arg);
  if (call->incoming != nullptr) {
    pull(exec_ctx, call);
    return;
  }
  finish(exec_ctx, call);  // the peer's side ended
  unref(exec_ctx, call);
}

void on_initial(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<Call *>(arg);
  if (success) {
    request_message(exec_ctx, call);
  } else {
    finish(exec_ctx, call);
  }
  unref(exec_ctx, call);
}

// Completion of the cancel, with nothing left to do but drop that operation's reference.
void on_final(kest_exec_ctx *exec_ctx, void *arg, bool) {
  unref(exec_ctx, static_cast<Call *>(arg));
}

// Runs on the last release. The refcount, the closures and the stream all live in the one
// allocation, so freeing it has to come last, after the server has been told.
void on_destroyed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<Call *>(arg);
  kest_metadata_batch_destroy(&call->recv_initial);
  zup_slice_buffer_destroy(&call->message);
  kest_transport_destroy_stream(exec_ctx, call->transport, call->stream);
  call->server->StreamFreed();
  zup_free(call);
}

}  // namespace

void Chttp2MemoryServer::AcceptStream(kest_exec_ctx *exec_ctx, void *user_data,
                                      kest_transport *transport, const void *server_data) {
  auto *server = static_cast<Chttp2MemoryServer *>(user_data);
  // One block holds the Call followed by the transport's stream, whose size only the transport
  // knows.
  auto *call =
      static_cast<Call *>(zup_malloc(stream_offset() + kest_transport_stream_size(transport)));
  // Clears only the Call part, leaving the stream's bytes to kest_transport_init_stream.
  memset(call, 0, stream_offset());
  call->server = server;
  call->transport = transport;
  call->stream = reinterpret_cast<kest_stream *>(reinterpret_cast<char *>(call) + stream_offset());
  call->holds_own_ref = true;
  kest_metadata_batch_init(&call->recv_initial);
  zup_slice_buffer_init(&call->message);
  kest_closure_init(&call->on_initial, on_initial, call);
  kest_closure_init(&call->on_message_ready, on_message_ready, call);
  kest_closure_init(&call->on_next_slice, on_next_slice, call);
  kest_closure_init(&call->on_final, on_final, call);
  // The initial count of 1 is the reference that holds_own_ref stands for. It must be set up
  // before the stream is initialised, which receives a pointer to it.
  kest_stream_ref_init(&call->refcount, 1, on_destroyed, call);
  server->live_streams_++;
  server->accepted_streams_++;
  kest_transport_init_stream(exec_ctx, transport, call->stream, &call->refcount, server_data);
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.recv_initial_metadata = &call->recv_initial;
  op.on_complete = &call->on_initial;
  perform(exec_ctx, call, &op);
}

Chttp2MemoryServer::Chttp2MemoryServer(std::function<size_t()> read_size,
                                       const kest_channel_args *args) {
  ep_ = memory_endpoint_create(std::move(read_size));
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  transport_ = kest_create_chttp2_transport(&exec_ctx, args, ep_, 0);
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  // The accept callback goes in before reading starts, so the first stream the peer opens already
  // has a handler. It keeps a pointer to this object.
  op.set_accept_stream = AcceptStream;
  op.set_accept_stream_user_data = this;
  kest_transport_perform_op(&exec_ctx, transport_, &op);
  kest_chttp2_transport_start_reading(&exec_ctx, transport_, nullptr, 0);
  kest_exec_ctx_finish(&exec_ctx);
}

// Both steps run inside the body, while the members still exist, because streams freed here call
// back into StreamFreed.
Chttp2MemoryServer::~Chttp2MemoryServer() {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  memory_endpoint_close_input(&exec_ctx, ep_);
  kest_transport_destroy(&exec_ctx, transport_);
  kest_exec_ctx_finish(&exec_ctx);
}

void Chttp2MemoryServer::Feed(const std::string &bytes) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  memory_endpoint_feed(&exec_ctx, ep_, bytes);
  kest_exec_ctx_finish(&exec_ctx);
}

void Chttp2MemoryServer::CloseInput() {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  memory_endpoint_close_input(&exec_ctx, ep_);
  kest_exec_ctx_finish(&exec_ctx);
}

std::string Chttp2MemoryServer::TakeOutput() { return memory_endpoint_take_output(ep_); }

}  // namespace kest_test
