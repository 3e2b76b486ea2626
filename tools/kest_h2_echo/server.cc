// `serve`: an HTTP/2 server transport per accepted connection, echoing every stream.

#include <stdio.h>
#include <string.h>

#include <string>

#include <kest/status.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/string_util.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/tcp_server.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/transport.h"
#include "tools/kest_h2_echo/commands.h"
#include "tools/kest_h2_echo/runtime.h"

namespace {

// How long a stop waits for the accepted calls to finish, and then for the
// connections to go.
constexpr int64_t kDrainMs = 5000;
// The largest message echoed; a longer one is refused before any of it is read (the
// default maximum a receiver accepts).
constexpr uint32_t kMaxMessageBytes = 100 * 1024 * 1024;

struct echo_server;

// Record of one accepted connection, linked into the server's list. It outlives the release of its
// transport, because on_state still has to fire; on_connection_state then unlinks and frees it.
struct echo_connection {
  echo_server *server;
  kest_transport *transport;
  kest_connectivity_state state;
  kest_closure on_state;
  bool destroyed;  // the owner's release was made
  echo_connection *prev;
  echo_connection *next;
};

// State of one run, kept on echo_serve's stack and reached from callbacks through plain pointers.
// The two counters and tcp_done are what the stop sequence waits on.
struct echo_server {
  kest_tcp_server *tcp;
  bool tcp_done;
  echo_connection connections;  // sentinel of the live list
  size_t live_connections;
  size_t live_calls;
  // Built once and shared; each call takes its own reference when it puts them in its batches.
  kest_mdelem *status_200;
  kest_mdelem *content_type;
  kest_mdelem *kest_status_0;
};

// One stream. The call holds one reference on its stream's refcount for as long as
// it may still start operations, and one per pending operation; the transport holds
// its own until the stream has closed both ways. The last release destroys it.
struct server_call {
  echo_server *server;
  kest_transport *transport;
  kest_stream *stream;
  // Handed to the transport with the stream, so both sides count on the same object.
  kest_stream_refcount refcount;
  bool holds_own_ref;

  kest_metadata_batch recv_initial;
  kest_metadata_batch recv_trailing;
  kest_metadata_batch send_initial;
  // Storage for the links of the send batches, which is why the batches must be destroyed before
  // the call is freed.
  kest_linked_mdelem send_initial_cells[2];
  kest_metadata_batch send_trailing;
  kest_linked_mdelem send_trailing_cells[1];

  // Each closure belongs to at most one pending operation at a time.
  kest_closure on_initial_metadata;
  kest_closure on_headers_sent;
  kest_closure on_message_ready;
  kest_closure on_next_slice;
  kest_closure on_sent;
  kest_closure on_final;

  // Set by the transport for each receive; null means that no further message comes.
  kest_byte_stream *incoming;
  zup_slice next_slice;
  // Collects one whole message, then backs outgoing while it is sent, so it must stay untouched
  // until on_sent.
  zup_slice_buffer message;
  kest_slice_buffer_stream outgoing;
};

// Rounds the size of server_call up to the strictest alignment, so the stream can follow it in the
// same allocation. With alignment 16, a size of 1000 gives 1015 / 16 * 16 = 1008.
constexpr size_t stream_offset() {
  return (sizeof(server_call) + alignof(max_align_t) - 1) / alignof(max_align_t) *
         alignof(max_align_t);
}

// May be the last release, which frees the call, so a caller must not touch it afterwards unless
// it holds another reference.
void call_unref(kest_exec_ctx *exec_ctx, server_call *call) {
  kest_stream_unref(exec_ctx, &call->refcount);
}

// The call starts nothing more.
void call_release_own(kest_exec_ctx *exec_ctx, server_call *call) {
  // The flag makes a second release harmless; without it the count would drop once too often.
  if (!call->holds_own_ref) return;
  call->holds_own_ref = false;
  call_unref(exec_ctx, call);
}

void perform(kest_exec_ctx *exec_ctx, server_call *call, kest_transport_stream_op *op) {
  kest_transport_perform_stream_op(exec_ctx, call->transport, call->stream, op);
}

// One of three ways a call ends, next to close_call and the trailers in on_message_ready. Each
// uses on_final, and each is the last operation the call starts, so the closure is not pending
// twice.
void cancel_call(kest_exec_ctx *exec_ctx, server_call *call) {
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.cancel_with_status = KEST_STATUS_CANCELLED;
  op.on_complete = &call->on_final;
  // Taken before the operation starts, so its completion has a reference to drop however soon it
  // runs. Every operation here follows this order.
  kest_stream_ref(&call->refcount);
  perform(exec_ctx, call, &op);
  call_release_own(exec_ctx, call);
}

// The reference taken here travels with the receive: on_message_ready, or pull_message after it,
// drops it.
void request_message(kest_exec_ctx *exec_ctx, server_call *call) {
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.recv_message = &call->incoming;
  op.recv_message_ready = &call->on_message_ready;
  kest_stream_ref(&call->refcount);
  perform(exec_ctx, call, &op);
}

void echo_message(kest_exec_ctx *exec_ctx, server_call *call) {
  // Read before the stream is destroyed; the reply carries the same flags as the request message.
  uint32_t flags = call->incoming->flags;
  kest_byte_stream_destroy(exec_ctx, call->incoming);
  call->incoming = nullptr;
  kest_slice_buffer_stream_init(&call->outgoing, &call->message, flags);
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.send_message = &call->outgoing.base;
  op.on_complete = &call->on_sent;
  kest_stream_ref(&call->refcount);
  perform(exec_ctx, call, &op);
}

// Throws away a partly received message and cancels. The receive's reference stays with the caller
// to drop.
void fail_message(kest_exec_ctx *exec_ctx, server_call *call) {
  kest_byte_stream_destroy(exec_ctx, call->incoming);
  call->incoming = nullptr;
  zup_slice_buffer_reset_and_unref(&call->message);
  cancel_call(exec_ctx, call);
}

// Takes the current message's bytes as far as they have arrived; returns having
// either echoed the message, failed it, or parked on on_next_slice. Drops the
// reference of the receive once the message is handed on.
void pull_message(kest_exec_ctx *exec_ctx, server_call *call) {
  kest_byte_stream *incoming = call->incoming;
  // An empty message skips the loop and is echoed as an empty one. Progress is measured by the
  // buffer's length, so message must be empty when a new receive begins.
  while (call->message.length < incoming->length) {
    size_t want = incoming->length - call->message.length;
    // False means the bytes are not here yet: on_next_slice will continue, and the receive's
    // reference stays held meanwhile. True means next_slice is filled now.
    if (!kest_byte_stream_next(exec_ctx, incoming, &call->next_slice, want, &call->on_next_slice)) {
      return;
    }
    zup_slice_buffer_add(&call->message, call->next_slice);
  }
  echo_message(exec_ctx, call);
  // echo_message took a reference for the send, so this drops only the receive's.
  call_unref(exec_ctx, call);
}

// Resumes a parked pull_message with the slice that has arrived. On failure pull_message is not
// entered again, so the receive's reference is dropped here instead.
void on_next_slice(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<server_call *>(arg);
  if (!success) {
    fail_message(exec_ctx, call);
    call_unref(exec_ctx, call);
    return;
  }
  zup_slice_buffer_add(&call->message, call->next_slice);
  pull_message(exec_ctx, call);
}

// Closed from the application side: the status (and text) as trailers.
void close_call(kest_exec_ctx *exec_ctx, server_call *call, kest_status_code status,
                const char *text) {
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.on_complete = &call->on_final;
  // The slice points at the text without copying it, so callers must pass string literals or text
  // that lives as long.
  zup_slice message = zup_slice_from_static_string(text);
  kest_transport_stream_op_add_close(&op, status, &message);
  kest_stream_ref(&call->refcount);
  perform(exec_ctx, call, &op);
  call_release_own(exec_ctx, call);
}

// Ends the call with RESOURCE_EXHAUSTED without reading the message.
void refuse_message(kest_exec_ctx *exec_ctx, server_call *call) {
  kest_byte_stream_destroy(exec_ctx, call->incoming);
  call->incoming = nullptr;
  // The text spells out kMaxMessageBytes (100 * 1024 * 1024 = 104857600); change both together.
  close_call(exec_ctx, call, KEST_STATUS_RESOURCE_EXHAUSTED, "message larger than 104857600 bytes");
}

// Runs once per receive and picks the next step: refuse, collect and echo, or finish. The success
// argument is ignored, as a null incoming covers both a half-close and a broken stream.
void on_message_ready(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<server_call *>(arg);
  // The length is known before the body is read. Exactly 104857600 bytes still passes; one more is
  // refused.
  if (call->incoming != nullptr && call->incoming->length > kMaxMessageBytes) {
    refuse_message(exec_ctx, call);
    call_unref(exec_ctx, call);
    return;
  }
  if (call->incoming != nullptr) {
    // pull_message now owns the receive's reference, so there is no unref on this path.
    pull_message(exec_ctx, call);
    return;
  }
  // The client half-closed (or the stream ended): the trailers close our side.
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.send_trailing_metadata = &call->send_trailing;
  op.recv_trailing_metadata = &call->recv_trailing;
  op.on_complete = &call->on_final;
  kest_stream_ref(&call->refcount);
  perform(exec_ctx, call, &op);
  // Two releases follow: the call's own reference, as nothing more is started, and that of the
  // receive that just completed.
  call_release_own(exec_ctx, call);
  call_unref(exec_ctx, call);
}

// The next message is asked for only after the echo of the last one has gone, so a call holds one
// message at a time and replies keep the order of requests.
void on_sent(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<server_call *>(arg);
  zup_slice_buffer_reset_and_unref(&call->message);
  if (success) {
    request_message(exec_ctx, call);
  } else {
    cancel_call(exec_ctx, call);
  }
  call_unref(exec_ctx, call);
}

// Shared by on_headers_sent and on_final, where nothing is left to do but drop the operation's
// reference.
void on_step_done(kest_exec_ctx *exec_ctx, void *arg, bool) {
  call_unref(exec_ctx, static_cast<server_call *>(arg));
}

// Decides the call's course from its request headers. The path "/fail" gives a way to get an error
// status with no headers or message before it; other paths are echoed.
void on_initial_metadata(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<server_call *>(arg);
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  if (!success) {
    cancel_call(exec_ctx, call);
  } else if (echo_header_is(&call->recv_initial, ":path", "/fail")) {
    close_call(exec_ctx, call, KEST_STATUS_UNIMPLEMENTED, "no such method");  // trailers only
  } else {
    op.send_initial_metadata = &call->send_initial;
    op.on_complete = &call->on_headers_sent;
    op.recv_message = &call->incoming;
    op.recv_message_ready = &call->on_message_ready;
    // One operation with two closures, on_headers_sent and on_message_ready, so it needs two
    // references.
    kest_stream_ref(&call->refcount);  // the send
    kest_stream_ref(&call->refcount);  // the receive
    perform(exec_ctx, call, &op);
  }
  call_unref(exec_ctx, call);
}

// Runs when the shared refcount reaches zero, so no operation is pending. The stream lies inside
// the call's own block, so the transport must tear it down before the free.
void on_call_destroyed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<server_call *>(arg);
  // Received batches link cells that live in the stream: release them first.
  kest_metadata_batch_destroy(&call->recv_initial);
  kest_metadata_batch_destroy(&call->recv_trailing);
  kest_metadata_batch_destroy(&call->send_initial);
  kest_metadata_batch_destroy(&call->send_trailing);
  zup_slice_buffer_destroy(&call->message);
  kest_transport_destroy_stream(exec_ctx, call->transport, call->stream);
  call->server->live_calls--;
  zup_free(call);
}

// Called by the transport for a new stream. Builds the call and its stream in one block, then
// starts reading the request headers; the callbacks carry the call on from there.
void accept_stream(kest_exec_ctx *exec_ctx, void *user_data, kest_transport *transport,
                   const void *server_data) {
  auto *conn = static_cast<echo_connection *>(user_data);
  echo_server *server = conn->server;
  size_t stream_size = kest_transport_stream_size(transport);
  auto *call = static_cast<server_call *>(zup_malloc(stream_offset() + stream_size));
  // Clears only the call's part; the stream's bytes behind it are left to
  // kest_transport_init_stream.
  memset(call, 0, stream_offset());
  call->server = server;
  call->transport = transport;
  call->stream = reinterpret_cast<kest_stream *>(reinterpret_cast<char *>(call) + stream_offset());
  call->holds_own_ref = true;
  kest_metadata_batch_init(&call->recv_initial);
  kest_metadata_batch_init(&call->recv_trailing);
  kest_metadata_batch_init(&call->send_initial);
  kest_metadata_batch_add_tail(&call->send_initial, &call->send_initial_cells[0],
                               kest_mdelem_ref(server->status_200));
  kest_metadata_batch_add_tail(&call->send_initial, &call->send_initial_cells[1],
                               kest_mdelem_ref(server->content_type));
  kest_metadata_batch_init(&call->send_trailing);
  kest_metadata_batch_add_tail(&call->send_trailing, &call->send_trailing_cells[0],
                               kest_mdelem_ref(server->kest_status_0));
  zup_slice_buffer_init(&call->message);
  kest_closure_init(&call->on_initial_metadata, on_initial_metadata, call);
  kest_closure_init(&call->on_headers_sent, on_step_done, call);
  kest_closure_init(&call->on_message_ready, on_message_ready, call);
  kest_closure_init(&call->on_next_slice, on_next_slice, call);
  kest_closure_init(&call->on_sent, on_sent, call);
  kest_closure_init(&call->on_final, on_step_done, call);
  // The initial count of 1 is the call's own reference, the one holds_own_ref stands for.
  kest_stream_ref_init(&call->refcount, 1, on_call_destroyed, call);
  server->live_calls++;
  kest_transport_init_stream(exec_ctx, transport, call->stream, &call->refcount, server_data);

  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.recv_initial_metadata = &call->recv_initial;
  op.on_complete = &call->on_initial_metadata;
  kest_stream_ref(&call->refcount);
  perform(exec_ctx, call, &op);
}

// The sentinel gives every record two neighbours, so no end of list needs a special case. conn is
// freed on return.
void unlink_connection(echo_connection *conn) {
  conn->prev->next = conn->next;
  conn->next->prev = conn->prev;
  conn->server->live_connections--;
  zup_free(conn);
}

// Asks for one notification when the state moves away from conn->state. It has to be armed again
// after each change, which on_connection_state does.
void watch_connection(kest_exec_ctx *exec_ctx, echo_connection *conn) {
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.on_connectivity_state_change = &conn->on_state;
  op.connectivity_state = &conn->state;
  kest_transport_perform_op(exec_ctx, conn->transport, &op);
}

// Both a failed connection and the stop sequence come here, so the flag keeps the transport from
// being released twice. The record itself stays listed.
void destroy_connection(kest_exec_ctx *exec_ctx, echo_connection *conn) {
  if (conn->destroyed) return;
  conn->destroyed = true;
  kest_transport_destroy(exec_ctx, conn->transport);
}

// A closed transport is released; its record goes with the last notification.
void on_connection_state(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *conn = static_cast<echo_connection *>(arg);
  if (!success || conn->state == KEST_CHANNEL_FATAL_FAILURE) {
    destroy_connection(exec_ctx, conn);
    unlink_connection(conn);
    return;
  }
  watch_connection(exec_ctx, conn);
}

void on_accept(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *ep, kest_tcp_accept_origin *) {
  auto *server = static_cast<echo_server *>(arg);
  // A connection that gets in after the stop signal would miss the GOAWAY round, so it is closed
  // before a transport exists.
  if (echo_stop_requested()) {
    kest_endpoint_shutdown(exec_ctx, ep);
    kest_endpoint_destroy(exec_ctx, ep);
    return;
  }
  auto *conn = static_cast<echo_connection *>(zup_malloc(sizeof(echo_connection)));
  memset(conn, 0, sizeof(*conn));
  conn->server = server;
  // The state the first watch compares against, so the callback fires once the connection leaves
  // READY.
  conn->state = KEST_CHANNEL_READY;
  kest_closure_init(&conn->on_state, on_connection_state, conn);
  conn->next = server->connections.next;
  conn->prev = &server->connections;
  conn->next->prev = conn;
  conn->prev->next = conn;
  server->live_connections++;

  conn->transport = kest_create_chttp2_transport(exec_ctx, nullptr, ep, 0);
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.set_accept_stream = accept_stream;
  op.set_accept_stream_user_data = conn;
  op.bind_pollset = echo_pollset();
  op.on_connectivity_state_change = &conn->on_state;
  op.connectivity_state = &conn->state;
  // Must come before reading starts: the accept callback and the pollset have to be in place when
  // the first stream arrives.
  kest_transport_perform_op(exec_ctx, conn->transport, &op);
  kest_chttp2_transport_start_reading(exec_ctx, conn->transport, nullptr, 0);
}

void on_tcp_server_done(kest_exec_ctx *, void *arg, bool) {
  static_cast<echo_server *>(arg)->tcp_done = true;
}

}  // namespace

// Listens until a stop signal, then drains. A failure to resolve or bind goes through the same
// stop sequence with empty lists, so clean-up has a single path.
int echo_serve(const echo_serve_options &options) {
  echo_server server;
  memset(&server, 0, sizeof(server));
  // An empty list is the sentinel pointing at itself.
  server.connections.next = server.connections.prev = &server.connections;
  server.status_200 = kest_mdelem_from_strings(":status", "200");
  server.content_type = kest_mdelem_from_strings("content-type", "application/kest");
  server.kest_status_0 = kest_mdelem_from_strings("kest-status", "0");

  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  char *host_port = nullptr;
  zup_join_host_port(&host_port, options.host.c_str(), options.port);
  kest_resolved_address addr;
  bool resolved = echo_resolve(host_port, &addr);
  zup_free(host_port);
  int exit_code = kExitOk;
  kest_closure tcp_done;
  kest_closure_init(&tcp_done, on_tcp_server_done, &server);
  server.tcp = kest_tcp_server_create(&tcp_done);
  // Stays -1 when the address did not resolve, which leads to the same error branch as a failed
  // bind.
  int port = -1;
  if (resolved) {
    port = kest_tcp_server_add_port(server.tcp, reinterpret_cast<struct sockaddr *>(addr.addr),
                                    addr.len);
  }
  if (port <= 0) {
    fprintf(stderr, "cannot listen on %s:%d\n", options.host.c_str(), options.port);
    exit_code = kExitUsage;
  } else {
    kest_pollset *pollset = echo_pollset();
    kest_tcp_server_start(&exec_ctx, server.tcp, &pollset, 1, on_accept, &server);
    printf("listening on port %d\n", port);
    // Output to a pipe is block buffered, so without the flush a script waiting for the port would
    // not see it.
    fflush(stdout);
    // The condition is never true and the deadline never passes, so only a stop signal ends this
    // wait.
    echo_poll_until(
        &exec_ctx, [] { return false; }, zup_inf_future(ZUP_CLOCK_MONOTONIC));
  }

  // Stop: no new connections; GOAWAY on every connection, so that the calls already
  // accepted finish and clients take new ones elsewhere; once they are done (or the
  // drain time is up) every transport is released.
  kest_tcp_server_unref(&exec_ctx, server.tcp);
  zup_slice goaway_text = zup_slice_from_static_string("server shutdown");
  for (echo_connection *c = server.connections.next; c != &server.connections; c = c->next) {
    if (c->destroyed) continue;
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.send_goaway = 1;
    op.goaway_status = KEST_STATUS_OK;
    op.goaway_message = &goaway_text;
    kest_transport_perform_op(&exec_ctx, c->transport, &op);
  }
  // Flushed after the walk, not within it: on_connection_state frees records, and the loop still
  // needs c->next.
  kest_exec_ctx_flush(&exec_ctx);
  zup_timespec drain_deadline = echo_deadline_in_ms(kDrainMs);
  // Polls with echo_poll_once because the stop flag is already set. Ends as soon as the last call
  // is gone, or after 5 s.
  while (server.live_calls != 0 && zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), drain_deadline) < 0) {
    echo_poll_once(&exec_ctx, 10);
  }
  for (echo_connection *c = server.connections.next; c != &server.connections; c = c->next) {
    destroy_connection(&exec_ctx, c);
  }
  kest_exec_ctx_flush(&exec_ctx);
  zup_timespec release_deadline = echo_deadline_in_ms(kDrainMs);
  // A second wait of up to 5 s, for the listener, the connection records and any calls cut off by
  // the release. All three report back into server, which lives on this stack frame.
  while (zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), release_deadline) < 0 &&
         !(server.tcp_done && server.live_connections == 0 && server.live_calls == 0)) {
    echo_poll_once(&exec_ctx, 10);
  }
  // Only reported; the exit code does not change.
  if (server.live_calls != 0 || server.live_connections != 0) {
    fprintf(stderr, "stopped with %zu connections and %zu streams still open\n",
            server.live_connections, server.live_calls);
  }
  kest_exec_ctx_finish(&exec_ctx);
  kest_mdelem_unref(server.status_200);
  kest_mdelem_unref(server.content_type);
  kest_mdelem_unref(server.kest_status_0);
  return exit_code;
}
