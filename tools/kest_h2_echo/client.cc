// `call` and `ping`: one HTTP/2 client transport over one TCP connection.

#include <stdio.h>
#include <string.h>

#include <string>

#include <kest/status.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/tcp_client.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/transport.h"
#include "tools/kest_h2_echo/commands.h"
#include "tools/kest_h2_echo/runtime.h"

namespace {

// Bounds the connect attempt itself; connect_transport polls for 1000 ms beyond it, so it gives up
// after at most about 6000 ms.
constexpr int64_t kConnectTimeoutMs = 5000;
// Applies to each ping, not to the run: three pings each answered just in time could take almost
// 15 seconds.
constexpr int64_t kPingTimeoutMs = 5000;
// How long the end of a run waits for the streams and the connection to go.
constexpr int64_t kDrainMs = 5000;

// Sizes both the client's element array and the cells in each call. echo_call must fill every
// slot, because start_call takes a reference on all of them.
constexpr size_t kRequestHeaders = 6;

// State of one echo_call run, shared by its calls. It lives on echo_call's stack while closures
// hold pointers to it, so echo_call polls for outstanding streams, the state watch and the first
// ping before it returns.
struct echo_client {
  const echo_call_options *options;
  kest_transport *transport;
  kest_connectivity_state state;
  kest_closure on_state;
  bool watching;
  bool transport_failed;
  zup_slice_buffer payload;
  kest_mdelem *request_headers[kRequestHeaders];
  // started - finished is the number of calls in flight, and finished always equals ok + failed.
  size_t started;
  size_t finished;
  size_t ok;
  size_t failed;
  // Calls whose memory still exists. A call can be counted as finished while references keep it
  // here, so this, not finished, tells when the streams have gone.
  size_t live_calls;
  kest_closure on_first_ping;
  bool ping_pending;
};

// One unary call: one operation sends everything and asks for everything; received
// messages are checked against the pattern as their bytes arrive. References on the
// stream's refcount: the call's own until it has been counted, one for the operation,
// one for the pending receive.
struct client_call {
  echo_client *client;
  // Points into the same allocation as the call, stream_offset() bytes from its start, so it is
  // never freed separately.
  kest_stream *stream;
  kest_stream_refcount refcount;
  bool holds_own_ref;

  kest_metadata_batch send_initial;
  kest_linked_mdelem send_initial_cells[kRequestHeaders];
  kest_metadata_batch send_trailing;  // empty: the half-close
  kest_metadata_batch recv_initial;
  kest_metadata_batch recv_trailing;
  kest_slice_buffer_stream outgoing;

  kest_closure on_complete;
  kest_closure on_message_ready;
  kest_closure on_next_slice;
  kest_closure on_cancelled;

  kest_byte_stream *incoming;
  zup_slice next_slice;
  uint64_t message_bytes;  // of the current message, checked so far
  // Must be exactly 1 when the call is counted; a second message makes the call fail.
  size_t messages;
  bool bytes_ok;
  // Together with recv_done this decides when the call can be counted; the two may be set in
  // either order.
  bool ops_done;
  bool ops_ok;
  bool recv_done;
  bool counted;
};

// Rounds the call's size up to the strictest alignment so that the stream can follow it in one
// block. With a size of 1000 and an alignment of 16, 1015 / 16 gives 63, and 63 * 16 gives 1008.
constexpr size_t stream_offset() {
  return (sizeof(client_call) + alignof(max_align_t) - 1) / alignof(max_align_t) *
         alignof(max_align_t);
}

// Declared early because maybe_count and start_calls reach each other: a finished call makes room
// for the next.
void start_calls(kest_exec_ctx *exec_ctx, echo_client *client);

void call_unref(kest_exec_ctx *exec_ctx, client_call *call) {
  kest_stream_unref(exec_ctx, &call->refcount);
}

// Called whenever the operation or the receive ends; only the call that finds both done gets past
// the first line, and counted keeps the result from being added twice. Callers still hold a
// reference of their own, so the call stays valid until they release it.
void maybe_count(kest_exec_ctx *exec_ctx, client_call *call) {
  if (call->counted || !call->ops_done || !call->recv_done) return;
  call->counted = true;
  echo_client *client = call->client;
  // All conditions must hold: a reply with the right bytes but a kest-status of 5 still counts as
  // failed. The received batches are read here, before the call's own reference goes.
  bool ok = call->ops_ok && call->bytes_ok && call->messages == 1 &&
            echo_header_is(&call->recv_initial, ":status", "200") &&
            echo_header_is(&call->recv_trailing, "kest-status", "0");
  if (ok) {
    client->ok++;
  } else {
    client->failed++;
  }
  // Raised before start_calls runs, since that function compares started - finished with the
  // concurrency limit.
  client->finished++;
  call->holds_own_ref = false;
  call_unref(exec_ctx, call);
  start_calls(exec_ctx, client);
}

// Asks for one more message without taking a reference: the receive's existing one carries over to
// the new request. The zeroed operation has only its receive fields set.
void request_message(kest_exec_ctx *exec_ctx, client_call *call) {
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.recv_message = &call->incoming;
  op.recv_message_ready = &call->on_message_ready;
  kest_transport_perform_stream_op(exec_ctx, call->client->transport, call->stream, &op);
}

void check_slice(client_call *call, zup_slice slice) {
  const uint8_t *p = ZUP_SLICE_START_PTR(slice);
  size_t n = ZUP_SLICE_LENGTH(slice);
  // Comparison stops at the first wrong byte, but the slice is still counted and released. The
  // pattern runs on across slices: after a 10-byte slice, the next one starts at
  // echo_pattern_byte(10).
  for (size_t i = 0; i < n && call->bytes_ok; i++) {
    if (p[i] != echo_pattern_byte(call->message_bytes + i)) call->bytes_ok = false;
  }
  // Must advance even when the bytes are wrong, because pull_message loops until this reaches the
  // message length.
  call->message_bytes += n;
  zup_slice_unref(slice);
}

// Reads the current message as far as its bytes have arrived, then asks for the next
// one; the receive's reference stays held throughout.
void pull_message(kest_exec_ctx *exec_ctx, client_call *call) {
  kest_byte_stream *incoming = call->incoming;
  // A message of length 0 skips the loop and goes straight on to the next request.
  while (call->message_bytes < incoming->length) {
    // A false return means the slice is not there yet; on_next_slice checks it later and re-enters
    // this function, which resumes from message_bytes.
    if (!kest_byte_stream_next(exec_ctx, incoming, &call->next_slice,
                               incoming->length - call->message_bytes, &call->on_next_slice)) {
      return;
    }
    check_slice(call, call->next_slice);
  }
  kest_byte_stream_destroy(exec_ctx, incoming);
  call->incoming = nullptr;
  request_message(exec_ctx, call);
}

// Continues a read that pull_message had to leave waiting. The receive's reference is kept on
// success and released on failure, where no further message is requested.
void on_next_slice(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<client_call *>(arg);
  if (success) {
    check_slice(call, call->next_slice);
    pull_message(exec_ctx, call);
    return;
  }
  // The message cannot complete: end the call rather than wait for more.
  kest_byte_stream_destroy(exec_ctx, call->incoming);
  call->incoming = nullptr;
  call->bytes_ok = false;
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.cancel_with_status = KEST_STATUS_CANCELLED;
  op.on_complete = &call->on_cancelled;
  // The cancellation needs its own reference, released in on_cancelled, because the receive's
  // reference is dropped below and the call could otherwise be destroyed before that callback
  // runs.
  kest_stream_ref(&call->refcount);
  kest_transport_perform_stream_op(exec_ctx, call->client->transport, call->stream, &op);
  call->recv_done = true;
  // If the main operation is still outstanding this does nothing, and on_complete counts the call
  // later, as failed because bytes_ok is false.
  maybe_count(exec_ctx, call);
  call_unref(exec_ctx, call);
}

void on_message_ready(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<client_call *>(arg);
  // A null stream means that no more messages will come, which is the normal end of the receive
  // after the single reply.
  if (call->incoming == nullptr) {
    call->recv_done = true;
    maybe_count(exec_ctx, call);
    call_unref(exec_ctx, call);
    return;
  }
  call->messages++;
  call->message_bytes = 0;
  // A wrong length or a compressed message only marks the call as failed; the message is still
  // read to its end, so the call finishes by the usual path.
  if (call->incoming->length != call->client->options->bytes ||
      (call->incoming->flags & KEST_WRITE_INTERNAL_COMPRESS) != 0) {
    call->bytes_ok = false;
  }
  pull_message(exec_ctx, call);
}

// Ends the operation that start_call began. Even on failure the call is not counted until the
// receive has ended too.
void on_complete(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<client_call *>(arg);
  call->ops_done = true;
  call->ops_ok = success;
  maybe_count(exec_ctx, call);
  call_unref(exec_ctx, call);
}

void on_cancelled(kest_exec_ctx *exec_ctx, void *arg, bool) {
  call_unref(exec_ctx, static_cast<client_call *>(arg));
}

// Runs when the last reference is released. The client pointer is copied out first because the
// call and its stream are freed together at the end.
void on_call_destroyed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<client_call *>(arg);
  echo_client *client = call->client;
  // Received batches link cells that live in the stream: release them first.
  kest_metadata_batch_destroy(&call->send_initial);
  kest_metadata_batch_destroy(&call->send_trailing);
  kest_metadata_batch_destroy(&call->recv_initial);
  kest_metadata_batch_destroy(&call->recv_trailing);
  kest_transport_destroy_stream(exec_ctx, client->transport, call->stream);
  client->live_calls--;
  zup_free(call);
}

void start_call(kest_exec_ctx *exec_ctx, echo_client *client) {
  size_t stream_size = kest_transport_stream_size(client->transport);
  auto *call = static_cast<client_call *>(zup_malloc(stream_offset() + stream_size));
  // Clears the call only; the stream's bytes behind it are left to kest_transport_init_stream.
  memset(call, 0, stream_offset());
  call->client = client;
  call->stream = reinterpret_cast<kest_stream *>(reinterpret_cast<char *>(call) + stream_offset());
  call->holds_own_ref = true;
  call->bytes_ok = true;
  kest_metadata_batch_init(&call->send_initial);
  for (size_t i = 0; i < kRequestHeaders; i++) {
    // Each call takes its own reference on the shared header elements, so the set built once in
    // echo_call serves every call.
    kest_metadata_batch_add_tail(&call->send_initial, &call->send_initial_cells[i],
                                 kest_mdelem_ref(client->request_headers[i]));
  }
  kest_metadata_batch_init(&call->send_trailing);
  kest_metadata_batch_init(&call->recv_initial);
  kest_metadata_batch_init(&call->recv_trailing);
  // Every call sends the same payload, filled once for the run, so echo_call destroys it only
  // after release_transport.
  kest_slice_buffer_stream_init(&call->outgoing, &client->payload, 0);
  kest_closure_init(&call->on_complete, on_complete, call);
  kest_closure_init(&call->on_message_ready, on_message_ready, call);
  kest_closure_init(&call->on_next_slice, on_next_slice, call);
  kest_closure_init(&call->on_cancelled, on_cancelled, call);
  // The initial count of 1 is the call's own reference, which maybe_count releases.
  kest_stream_ref_init(&call->refcount, 1, on_call_destroyed, call);
  client->live_calls++;
  kest_transport_init_stream(exec_ctx, client->transport, call->stream, &call->refcount, nullptr);

  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.send_initial_metadata = &call->send_initial;
  op.send_message = &call->outgoing.base;
  op.send_trailing_metadata = &call->send_trailing;
  op.recv_initial_metadata = &call->recv_initial;
  op.recv_trailing_metadata = &call->recv_trailing;
  op.recv_message = &call->incoming;
  op.recv_message_ready = &call->on_message_ready;
  op.on_complete = &call->on_complete;
  // Both references are taken before the operation is handed over, since its callbacks release
  // them.
  kest_stream_ref(&call->refcount);  // the operation
  kest_stream_ref(&call->refcount);  // the receive
  kest_transport_perform_stream_op(exec_ctx, client->transport, call->stream, &op);
}

// Keeps `concurrency` calls running. Once the transport has failed (closed, or the
// peer sent GOAWAY) calls not yet begun count as failed: a channel would take another
// connection for them.
void start_calls(kest_exec_ctx *exec_ctx, echo_client *client) {
  const echo_call_options *options = client->options;
  if (client->transport_failed) {
    // Raising started to the full number makes a repeat visit add nothing. With 10 calls and 4
    // started, 6 are added to failed and finished; the 4 in flight are still counted by
    // maybe_count.
    size_t never_started = options->calls - client->started;
    client->started += never_started;
    client->failed += never_started;
    client->finished += never_started;
    return;
  }
  // With 10 calls and a concurrency of 3, three start at once; when one finishes, 3 - 1 is below
  // 3, so a fourth starts.
  while (client->started < options->calls &&
         client->started - client->finished < options->concurrency) {
    client->started++;
    start_call(exec_ctx, client);
  }
}

// Each request yields one notification, so on_transport_state calls this again to keep watching.
// The flag is set before the request and cleared in the callback, which lets the release wait for
// an outstanding watch.
void watch_transport(kest_exec_ctx *exec_ctx, echo_client *client) {
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.on_connectivity_state_change = &client->on_state;
  op.connectivity_state = &client->state;
  client->watching = true;
  kest_transport_perform_op(exec_ctx, client->transport, &op);
}

void on_transport_state(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *client = static_cast<echo_client *>(arg);
  client->watching = false;
  // A failed notification is treated like a lost transport. Any other state just renews the watch,
  // and calls already in flight are left to end through their own callbacks.
  if (!success || client->state == KEST_CHANNEL_FATAL_FAILURE ||
      client->state == KEST_CHANNEL_TRANSIENT_FAILURE) {
    client->transport_failed = true;
    if (client->transport != nullptr) start_calls(exec_ctx, client);
    return;
  }
  watch_transport(exec_ctx, client);
}

// Links the connect callback to the polling loop: done ends the wait, and ep tells whether there
// is a connection.
struct connect_state {
  kest_endpoint *ep;
  bool done;
};

// The success flag is ignored because connect_transport judges the outcome by whether ep was
// filled in.
void on_connected(kest_exec_ctx *, void *arg, bool) {
  static_cast<connect_state *>(arg)->done = true;
}

// A client transport on a new connection to target, or NULL after printing why.
kest_transport *connect_transport(kest_exec_ctx *exec_ctx, const std::string &target) {
  kest_resolved_address addr;
  if (!echo_resolve(target.c_str(), &addr)) return nullptr;
  connect_state state = {nullptr, false};
  kest_closure done;
  kest_closure_init(&done, on_connected, &state);
  kest_tcp_client_connect(exec_ctx, &done, &state.ep, nullptr,
                          reinterpret_cast<struct sockaddr *>(addr.addr), addr.len,
                          echo_deadline_in_ms(kConnectTimeoutMs));
  // The connect's own deadline ends the wait; the extra second covers its report.
  echo_poll_until(
      exec_ctx, [&state] { return state.done; }, echo_deadline_in_ms(kConnectTimeoutMs + 1000));
  if (state.ep == nullptr) {
    fprintf(stderr, "cannot connect to %s\n", target.c_str());
    return nullptr;
  }
  kest_transport *transport = kest_create_chttp2_transport(exec_ctx, nullptr, state.ep, 1);
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  // Bound to the tool's pollset before reading starts, since the polling loops here are what drive
  // the connection's events.
  op.bind_pollset = echo_pollset();
  kest_transport_perform_op(exec_ctx, transport, &op);
  kest_chttp2_transport_start_reading(exec_ctx, transport, nullptr, 0);
  return transport;
}

// Releases the transport and polls until what depended on it has gone.
void release_transport(kest_exec_ctx *exec_ctx, kest_transport *transport,
                       const std::function<bool()> &gone) {
  kest_transport_destroy(exec_ctx, transport);
  zup_timespec deadline = echo_deadline_in_ms(kDrainMs);
  // Runs closures already queued, so that their effects are visible to the first gone() test.
  kest_exec_ctx_flush(exec_ctx);
  // Short polls let gone() be tested again about every 10 ms. If it is already true the wait is
  // skipped; if it never becomes true, the function still returns after kDrainMs.
  while (!gone() && zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), deadline) < 0) {
    echo_poll_once(exec_ctx, 10);
  }
  // Let the endpoint's last completions arrive.
  for (int i = 0; i < 3; i++) echo_poll_once(exec_ctx, 1);
}

// The first PING of a run: its acknowledgement shows that the peer reads our frames.
void on_first_ping(kest_exec_ctx *, void *arg, bool success) {
  // Cleared on failure too, because release_transport waits for the callback and not for an
  // acknowledgement. The result does not affect the exit code.
  static_cast<echo_client *>(arg)->ping_pending = false;
  if (success) fprintf(stderr, "ping acknowledged\n");
}

// Turns the outcome into 1 or -1, so that 0 can stand for a ping still pending.
void on_ping_ack(kest_exec_ctx *, void *arg, bool success) {
  *static_cast<int *>(arg) = success ? 1 : -1;
}

}  // namespace

// Connects, starts the first calls and then polls; later calls are started from the callbacks of
// finished ones. A failed connection returns kExitUsage before any call is counted.
int echo_call(const echo_call_options &options) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_transport *transport = connect_transport(&exec_ctx, options.target);
  if (transport == nullptr) {
    kest_exec_ctx_finish(&exec_ctx);
    return kExitUsage;
  }
  echo_client client;
  memset(&client, 0, sizeof(client));
  client.options = &options;
  client.transport = transport;
  client.state = KEST_CHANNEL_READY;
  kest_closure_init(&client.on_state, on_transport_state, &client);
  zup_slice_buffer_init(&client.payload);
  echo_fill_pattern(&client.payload, options.bytes);
  // Pseudo-headers first.
  client.request_headers[0] = kest_mdelem_from_strings(":method", "POST");
  client.request_headers[1] = kest_mdelem_from_strings(":scheme", "http");
  client.request_headers[2] = kest_mdelem_from_strings(":path", options.path.c_str());
  client.request_headers[3] = kest_mdelem_from_strings(":authority", options.target.c_str());
  client.request_headers[4] = kest_mdelem_from_strings("content-type", "application/kest");
  client.request_headers[5] = kest_mdelem_from_strings("te", "trailers");

  // The watch is in place before the first call, so a transport lost early is noticed and the
  // remaining calls are counted as failed.
  watch_transport(&exec_ctx, &client);
  kest_closure_init(&client.on_first_ping, on_first_ping, &client);
  client.ping_pending = true;
  kest_transport_op ping;
  memset(&ping, 0, sizeof(ping));
  ping.send_ping = &client.on_first_ping;
  kest_transport_perform_op(&exec_ctx, transport, &ping);
  start_calls(&exec_ctx, &client);
  echo_poll_until(
      &exec_ctx, [&client] { return client.finished == client.options->calls; },
      zup_inf_future(ZUP_CLOCK_MONOTONIC));
  // Read before the release, because calls that end while the transport is going away still raise
  // finished and would hide the interruption.
  bool interrupted = client.finished != options.calls;
  // Calls without a result are reported as failed: with 10 calls, 6 ok, 1 failed and 7 finished,
  // the line says 6 ok, 4 failed.
  printf("calls: %zu ok, %zu failed\n", client.ok,
         client.failed + (options.calls - client.finished));
  fflush(stdout);

  // Waits for the three kinds of callback that still point at client, which is a local of this
  // function.
  release_transport(&exec_ctx, transport, [&client] {
    return client.live_calls == 0 && !client.watching && !client.ping_pending;
  });
  if (client.live_calls != 0) fprintf(stderr, "%zu streams still open\n", client.live_calls);
  client.transport = nullptr;
  // Drops the references from creation; calls held their own.
  for (kest_mdelem *md : client.request_headers) kest_mdelem_unref(md);
  zup_slice_buffer_destroy(&client.payload);
  kest_exec_ctx_finish(&exec_ctx);
  return !interrupted && client.failed == 0 ? kExitOk : kExitCallFailed;
}

// Sends pings one at a time and stops at the first that fails or times out. A count of 0 sends
// none and returns kExitOk.
int echo_ping(const echo_ping_options &options) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_transport *transport = connect_transport(&exec_ctx, options.target);
  if (transport == nullptr) {
    kest_exec_ctx_finish(&exec_ctx);
    return kExitUsage;
  }
  size_t acked = 0;
  // Outlive the loop: a ping that timed out completes when the transport goes.
  int result = 0;
  kest_closure on_ack;
  kest_closure_init(&on_ack, on_ping_ack, &result);
  for (size_t i = 0; i < options.count; i++) {
    // Reset before sending, or the previous ping's 1 would end the wait at once. One closure can
    // serve all pings because the next is sent only after the last was answered.
    result = 0;
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.send_ping = &on_ack;
    kest_transport_perform_op(&exec_ctx, transport, &op);
    echo_poll_until(
        &exec_ctx, [&result] { return result != 0; }, echo_deadline_in_ms(kPingTimeoutMs));
    if (result != 1) {
      // After a timeout result is still 0, so this waits for the late callback, which writes to a
      // local of this function. After a failure it is already -1 and the wait ends immediately. An
      // acknowledgement arriving here is not added to acked.
      release_transport(&exec_ctx, transport, [&result] { return result != 0; });
      // Marks the transport as released, so that the normal release below is skipped.
      transport = nullptr;
      break;
    }
    acked++;
  }
  printf("pings: %zu acked\n", acked);
  fflush(stdout);
  // Reached with a transport only when every ping was acknowledged, so no callback is pending and
  // the predicate can simply be true.
  if (transport != nullptr) release_transport(&exec_ctx, transport, [] { return true; });
  kest_exec_ctx_finish(&exec_ctx);
  return acked == options.count ? kExitOk : kExitCallFailed;
}
