// kest_h2_echo: an HTTP/2 echo server and load client driving the transport
// interface directly (no channels or calls), for tests and measurements.
//
//   kest_h2_echo serve [--host H] [--port P]
//   kest_h2_echo call --target HOST:PORT [--path P] [--bytes N] [--calls K] [--concurrency C]

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/executor.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/resolve_address.h"
#include "src/core/iomgr/tcp_client.h"
#include "src/core/iomgr/tcp_server.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/metadata_batch.h"
#include "src/core/transport/static_metadata.h"
#include "src/core/transport/transport.h"

namespace {

// Set by on_signal and tested by poll_until. serve clears it after the first stop so that it can
// go on polling.
std::atomic<int> g_stop{0};
// Shared by the listener, the connections and poll_until, so the thread inside poll_until drives
// their I/O.
kest_pollset g_pollset;

// Stores one flag and leaves out kick(), which takes a mutex and so has no place in a signal
// handler. poll_until sees the flag at its next turn.
void on_signal(int) { g_stop.store(1); }

// Runs the poller until done() or a signal; the polling mutex is taken here.
template <typename F>
void poll_until(F done, zup_timespec deadline) {
  // done() runs with this mutex held, so it must not call kick(). A mutex that done() takes, such
  // as client_state::mu, must not be held elsewhere around kick(), or the two lock orders could
  // deadlock.
  zup_mu_lock(&kest_polling_mu);
  while (!done() && !g_stop.load()) {
    zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
    if (zup_time_cmp(now, deadline) >= 0) break;
    // Waits are cut into steps of 100 ms so that the stop flag is noticed without a wake-up. With
    // 250 ms left, the steps end at the latest after 100, 200 and 250 ms.
    zup_timespec step = zup_time_add(now, zup_time_from_millis(100, ZUP_TIMESPAN));
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_pollset_worker worker;
    kest_pollset_work(&exec_ctx, &g_pollset, &worker, now, zup_time_min(step, deadline));
    // Finishing the context runs queued closures, and some of them call kick(), which takes this
    // mutex; so it is given up first.
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_finish(&exec_ctx);
    zup_mu_lock(&kest_polling_mu);
  }
  zup_mu_unlock(&kest_polling_mu);
}

// Wakes poll_until so that it tests done() again without waiting out its step. The caller must not
// hold the polling mutex.
void kick() {
  zup_mu_lock(&kest_polling_mu);
  kest_pollset_kick(&g_pollset, nullptr);
  zup_mu_unlock(&kest_polling_mu);
}

// A message whose bytes are read from a byte stream, slice by slice.
struct message_reader {
  // Held from the message's arrival until it is whole or has failed, then destroyed and set back
  // to null.
  kest_byte_stream *stream = nullptr;
  zup_slice_buffer bytes;
  // Where kest_byte_stream_next puts a slice. It joins bytes at once, or in the got_bytes callback
  // when the slice comes later.
  zup_slice incoming;
  kest_closure on_next;
};

// --- the server ------------------------------------------------------------------------

struct server_stream {
  kest_transport *transport;
  // Starts at one; that reference stands for the counted operations and goes when pending reaches
  // zero.
  kest_stream_refcount refcount;
  kest_stream *stream;  // storage of sizeof_stream bytes after this record
  bool fail;
  bool headers_sent = false;
  bool recv_closed = false;
  // A message receive and the read that follows it are counted here too.
  int pending = 0;  // ops whose on_complete has not run
  kest_metadata_batch recv_initial;
  kest_metadata_batch recv_trailing;
  kest_metadata_batch send_initial;
  kest_metadata_batch send_trailing;
  // Cells of the two send batches. They live in the stream because an operation may still use them
  // after server_maybe_send has returned.
  kest_linked_mdelem send_initial_storage[2];
  kest_linked_mdelem send_trailing_storage[1];
  kest_closure recv_initial_done;
  kest_closure recv_message_ready;
  kest_closure recv_trailing_done;  // the stream has ended both ways
  kest_closure destroy_closure;
  // Written by the receive op before recv_message_ready runs; null there means the client has no
  // more messages.
  kest_byte_stream *incoming = nullptr;
  message_reader reader;
  // The message being echoed.
  zup_slice_buffer echo_buffer;
  // Reads from echo_buffer, so neither may be touched until server_send_done.
  kest_slice_buffer_stream echo_stream;
  // There is one echo_buffer, so one message is on its way at a time and the rest wait in queued.
  bool sending = false;
  // Heap buffers owned by the stream, in order of arrival, with the flags they came with.
  std::vector<std::pair<zup_slice_buffer *, uint32_t>> queued;  // messages waiting to be echoed
  bool trailers_due = false;
  bool trailers_sent = false;
};

void server_recv_next_message(kest_exec_ctx *exec_ctx, server_stream *ss);
void server_maybe_send(kest_exec_ctx *exec_ctx, server_stream *ss);

void server_stream_destroy_cb(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *ss = static_cast<server_stream *>(arg);
  // The received batches' cells belong to the stream: release them first.
  kest_metadata_batch_destroy(&ss->recv_initial);
  kest_metadata_batch_destroy(&ss->recv_trailing);
  // The transport's part lies in the same block as ss, so it has to be torn down before the block
  // is freed.
  kest_transport_destroy_stream(exec_ctx, ss->transport, ss->stream);
  zup_slice_buffer_destroy(&ss->reader.bytes);
  zup_slice_buffer_destroy(&ss->echo_buffer);
  // Messages are left here when the stream ended before their echo was sent.
  for (auto &q : ss->queued) {
    zup_slice_buffer_destroy(q.first);
    delete q.first;
  }
  // The record was built with placement new in zup_malloc memory, so delete does not fit: the
  // destructor is called by hand and then the block is freed.
  ss->~server_stream();
  zup_free(ss);
}

// Drops one count and, at zero, the stream's reference, after which ss may be gone; callers make
// this their last use of ss. pending is a plain int, so callbacks of one stream must not overlap.
void server_unref_op(kest_exec_ctx *exec_ctx, server_stream *ss) {
  if (--ss->pending == 0) kest_stream_unref(exec_ctx, &ss->refcount);
}

void server_op_done(kest_exec_ctx *exec_ctx, void *arg, bool) { server_unref_op(exec_ctx, static_cast<server_stream *>(arg)); }

void server_perform(kest_exec_ctx *exec_ctx, server_stream *ss, kest_transport_stream_op *op, kest_closure *done) {
  // Counted before the call, because the completion could run before it returns. The closure
  // passed as done must give the count back through server_unref_op.
  ss->pending++;
  op->on_complete = done;
  kest_transport_perform_stream_op(exec_ctx, ss->transport, ss->stream, op);
}

bool path_is_fail(kest_metadata_batch *b) {
  for (kest_linked_mdelem *l = b->list.head; l != nullptr; l = l->next) {
    // The key is compared by pointer, which relies on equal metadata strings being one shared
    // object; the value is compared as text.
    if (l->md->key == KEST_MDSTR_PATH && strcmp(kest_mdstr_as_c_string(l->md->value), "/fail") == 0) return true;
  }
  return false;
}

// Clears sending and empties the buffer before server_maybe_send, which refills both. The count is
// dropped last: a new send has added its own by then, so ss lives on. After a failed send nothing
// more is echoed.
void server_send_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *ss = static_cast<server_stream *>(arg);
  ss->sending = false;
  zup_slice_buffer_reset_and_unref(&ss->echo_buffer);
  if (success) server_maybe_send(exec_ctx, ss);
  server_unref_op(exec_ctx, ss);
}

// Sends the next queued message, or the trailers once the client half-closed.
void server_maybe_send(kest_exec_ctx *exec_ctx, server_stream *ss) {
  // While a message is on its way the call does nothing; server_send_done calls again. Past this
  // line sending is false, so the closure chosen at the end depends on this operation alone.
  if (ss->sending || ss->trailers_sent) return;
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  // Headers go out once, with whatever comes first. The first call normally has an empty queue and
  // sends them alone.
  if (!ss->headers_sent) {
    ss->headers_sent = true;
    kest_metadata_batch_init(&ss->send_initial);
    kest_metadata_batch_add_tail(&ss->send_initial, &ss->send_initial_storage[0], KEST_MDELEM_STATUS_200);
    kest_metadata_batch_add_tail(&ss->send_initial, &ss->send_initial_storage[1],
                                 KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST);
    op.send_initial_metadata = &ss->send_initial;
  }
  if (!ss->queued.empty()) {
    zup_slice_buffer *sb = ss->queued.front().first;
    uint32_t flags = ss->queued.front().second;
    ss->queued.erase(ss->queued.begin());
    // The swap moves the message into echo_buffer, emptied after the previous send, and leaves sb
    // with the empty contents, so destroying sb does not touch the message.
    zup_slice_buffer_swap(sb, &ss->echo_buffer);
    zup_slice_buffer_destroy(sb);
    delete sb;
    kest_slice_buffer_stream_init(&ss->echo_stream, &ss->echo_buffer, flags);
    op.send_message = &ss->echo_stream.base;
    ss->sending = true;
  } else if (ss->trailers_due) {
    // Reached only with an empty queue, so trailers follow the last echo. With two messages queued
    // when the client ends, two sends complete before this branch runs.
    ss->trailers_sent = true;
    kest_metadata_batch_init(&ss->send_trailing);
    kest_metadata_batch_add_tail(&ss->send_trailing, &ss->send_trailing_storage[0], KEST_MDELEM_KEST_STATUS_0);
    op.send_trailing_metadata = &ss->send_trailing;
  } else if (op.send_initial_metadata == nullptr) {
    // Nothing to send: no headers, no message and no trailers, so no operation is started.
    return;
  }
  // A closure per operation: one still queued must not be reused by the next op.
  server_perform(exec_ctx, ss, &op,
                 kest_closure_create(ss->sending ? server_send_done : server_op_done, ss));
}

void server_got_bytes(kest_exec_ctx *exec_ctx, void *arg, bool success);

// Pulls the bytes of ss->incoming until the message is whole; then releases the hold
// taken for reading it.
void server_read_message(kest_exec_ctx *exec_ctx, server_stream *ss) {
  message_reader *r = &ss->reader;
  // Asks for no more than is still lacking: a 10-byte message in slices of 4 and 6 asks for up to
  // 10, then up to 6, then stops. A message of length 0 skips the loop and is echoed empty.
  while (r->bytes.length < r->stream->length) {
    // False means the slice is not there yet; server_got_bytes then adds it and enters this
    // function again, with the hold still in place.
    if (!kest_byte_stream_next(exec_ctx, r->stream, &r->incoming, r->stream->length - r->bytes.length, &r->on_next)) {
      return;  // on_next runs later
    }
    zup_slice_buffer_add(&r->bytes, r->incoming);
  }
  auto *sb = new zup_slice_buffer;
  zup_slice_buffer_init(sb);
  // Besides handing the message over, the swap leaves bytes empty, as the length test above needs
  // for the next message.
  zup_slice_buffer_swap(sb, &r->bytes);
  // The flags are read here because the stream that holds them is destroyed on the next line.
  ss->queued.emplace_back(sb, r->stream->flags);
  kest_byte_stream_destroy(exec_ctx, r->stream);
  r->stream = nullptr;
  server_maybe_send(exec_ctx, ss);
  // The next receive starts only once this message is whole, since incoming and reader serve one
  // message at a time.
  server_recv_next_message(exec_ctx, ss);
  // Comes last: the calls above may have added counts of their own, and without them this could
  // release the stream.
  server_unref_op(exec_ctx, ss);
}

void server_got_bytes(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *ss = static_cast<server_stream *>(arg);
  // The message is dropped, and no further receive is started. Giving back the hold lets the
  // stream end once its other operations are done.
  if (!success) {
    kest_byte_stream_destroy(exec_ctx, ss->reader.stream);
    ss->reader.stream = nullptr;
    server_unref_op(exec_ctx, ss);
    return;
  }
  zup_slice_buffer_add(&ss->reader.bytes, ss->reader.incoming);
  server_read_message(exec_ctx, ss);
}

void server_message_ready(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *ss = static_cast<server_stream *>(arg);
  if (ss->incoming == nullptr) {
    // End of the client's messages: trailers follow the echoes.
    ss->trailers_due = true;
    server_maybe_send(exec_ctx, ss);
  } else {
    ss->reader.stream = ss->incoming;
    ss->incoming = nullptr;
    // Needed besides the count for this callback: the read may finish later, or finish inside the
    // call and drop its hold before the line that ends this function.
    ss->pending++;  // held while the message is read
    server_read_message(exec_ctx, ss);
  }
  server_unref_op(exec_ctx, ss);
}

void server_recv_next_message(kest_exec_ctx *exec_ctx, server_stream *ss) {
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.recv_message = &ss->incoming;
  op.recv_message_ready = &ss->recv_message_ready;
  // Counted by hand, because this op has no on_complete and so does not go through server_perform.
  // server_message_ready gives the count back.
  ss->pending++;  // for recv_message_ready
  kest_transport_perform_stream_op(exec_ctx, ss->transport, ss->stream, &op);
}

void server_recv_initial_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *ss = static_cast<server_stream *>(arg);
  // "/fail" is the path that tests an error: the stream is closed with a status, and no message is
  // received or echoed.
  if (success && path_is_fail(&ss->recv_initial)) {
    kest_transport_stream_op op;
    memset(&op, 0, sizeof(op));
    zup_slice msg = zup_slice_from_static_string("no such method");
    op.close_with_status = KEST_STATUS_UNIMPLEMENTED;
    op.optional_close_message = &msg;
    server_perform(exec_ctx, ss, &op, kest_closure_create(server_op_done, ss));
  } else if (success) {
    // With nothing queued yet this sends the headers alone, so the client gets them before its
    // first message is read.
    server_maybe_send(exec_ctx, ss);  // headers first
    server_recv_next_message(exec_ctx, ss);
  }
  server_unref_op(exec_ctx, ss);
}

void accept_stream(kest_exec_ctx *exec_ctx, void *, kest_transport *transport, const void *server_data) {
  // One block holds the record and, right behind it, the transport's own stream data; ss + 1 below
  // is where that part begins.
  size_t size = sizeof(server_stream) + kest_transport_stream_size(transport);
  auto *ss = new (zup_malloc(size)) server_stream();
  ss->transport = transport;
  ss->stream = reinterpret_cast<kest_stream *>(ss + 1);
  zup_slice_buffer_init(&ss->reader.bytes);
  zup_slice_buffer_init(&ss->echo_buffer);
  kest_metadata_batch_init(&ss->recv_initial);
  kest_metadata_batch_init(&ss->recv_trailing);
  kest_closure_init(&ss->recv_initial_done, server_recv_initial_done, ss);
  kest_closure_init(&ss->recv_message_ready, server_message_ready, ss);
  kest_closure_init(&ss->recv_trailing_done, server_op_done, ss);
  kest_closure_init(&ss->reader.on_next, server_got_bytes, ss);
  // Ready before kest_transport_init_stream, which is handed the counter.
  kest_stream_ref_init(&ss->refcount, 1, server_stream_destroy_cb, ss);
  kest_transport_init_stream(exec_ctx, transport, ss->stream, &ss->refcount, server_data);
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  // Set before the first op is started. If it grew op by op, an early completion could bring it to
  // zero and free the stream before the second op.
  ss->pending = 2;  // the two receive ops below; the second ends the stream's life
  op.recv_initial_metadata = &ss->recv_initial;
  op.on_complete = &ss->recv_initial_done;
  kest_transport_perform_stream_op(exec_ctx, transport, ss->stream, &op);
  memset(&op, 0, sizeof(op));
  op.recv_trailing_metadata = &ss->recv_trailing;
  op.on_complete = &ss->recv_trailing_done;
  kest_transport_perform_stream_op(exec_ctx, transport, ss->stream, &op);
}

// Filled by on_accept and taken over by serve at the stop, under g_server_mu.
std::vector<kest_transport *> g_server_transports;
zup_mu g_server_mu;

void on_accept(kest_exec_ctx *exec_ctx, void *, kest_endpoint *ep, kest_tcp_accept_origin *) {
  // The last argument is 0 on this side and 1 in call_main: it tells the server's end of a
  // connection from the client's.
  kest_transport *t = kest_create_chttp2_transport_from_args(exec_ctx, nullptr, 0, ep, 0);
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.set_accept_stream = accept_stream;
  op.bind_pollset = &g_pollset;
  // The accept callback and the pollset are in place before reading starts below, so the first
  // stream to arrive finds them.
  kest_transport_perform_op(exec_ctx, t, &op);
  zup_mu_lock(&g_server_mu);
  g_server_transports.push_back(t);
  zup_mu_unlock(&g_server_mu);
  kest_chttp2_transport_start_reading(exec_ctx, t, nullptr, 0);
}

bool resolve(const std::string &name, const char *default_port, kest_resolved_address *out) {
  kest_resolved_addresses *addrs = kest_blocking_resolve_address(name.c_str(), default_port);
  // A null list and an empty one both count as failure, but only the empty one has something to
  // destroy.
  if (addrs == nullptr || addrs->address_count == 0) {
    if (addrs) kest_resolved_addresses_destroy(addrs);
    return false;
  }
  *out = addrs->addresses[0];
  // The first address has been copied out, so the list can go; further addresses are not tried.
  kest_resolved_addresses_destroy(addrs);
  return true;
}

int serve(const std::string &host, int port) {
  zup_mu_init(&g_server_mu);
  kest_resolved_address addr;
  std::string target = host + ":" + std::to_string(port);
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" and 50051 become "[::1]:50051".
  if (host.find(':') != std::string::npos) target = "[" + host + "]:" + std::to_string(port);
  if (!resolve(target, nullptr, &addr)) {
    fprintf(stderr, "cannot resolve %s\n", target.c_str());
    return 2;
  }
  kest_tcp_server *server = kest_tcp_server_create(nullptr);
  // Returns the port in use, which matters when port is 0: the number printed below is this one,
  // not the one asked for.
  int bound = kest_tcp_server_add_port(server, reinterpret_cast<const struct sockaddr *>(addr.addr), addr.len);
  if (bound < 0) {
    fprintf(stderr, "cannot listen on %s\n", target.c_str());
    kest_tcp_server_unref(nullptr, server);
    return 2;
  }
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_pollset *pollsets[] = {&g_pollset};
  kest_tcp_server_start(&exec_ctx, server, pollsets, 1, on_accept, nullptr);
  kest_exec_ctx_finish(&exec_ctx);
  printf("listening on port %d\n", bound);
  fflush(stdout);
  // With no end condition and no deadline, only a signal ends this wait.
  poll_until([] { return false; }, zup_inf_future(ZUP_CLOCK_MONOTONIC));
  kest_tcp_server_unref(&exec_ctx, server);
  zup_mu_lock(&g_server_mu);
  std::vector<kest_transport *> transports;
  // Takes the list in one step under the lock, so the loops below can walk it without holding the
  // mutex.
  transports.swap(g_server_transports);
  zup_mu_unlock(&g_server_mu);
  // A graceful stop: GOAWAY on every connection, a moment for the calls in flight, then
  // the connections close.
  zup_slice goodbye = zup_slice_from_static_string("server shutting down");
  for (kest_transport *t : transports) {
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.send_goaway = 1;
    op.goaway_status = KEST_STATUS_OK;
    op.goaway_message = &goodbye;
    kest_transport_perform_op(&exec_ctx, t, &op);
  }
  // Runs what the GOAWAY operations queued before the grace period begins.
  kest_exec_ctx_finish(&exec_ctx);
  // Still set from the signal that ended the main wait; without the reset the waits below would
  // return at once. A second signal cuts them short.
  g_stop.store(0);
  poll_until([] { return false; }, zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(1000, ZUP_TIMESPAN)));
  for (kest_transport *t : transports) kest_transport_destroy(&exec_ctx, t);
  kest_exec_ctx_finish(&exec_ctx);
  // Let the connections and streams wind down.
  poll_until([] { return false; }, zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(300, ZUP_TIMESPAN)));
  zup_mu_destroy(&g_server_mu);
  return 0;
}

// --- the client ----------------------------------------------------------------------------

struct client_state;

struct client_call {
  client_state *client;
  // Starts at one. client_finish drops that reference, and client_call_destroy_cb then frees the
  // call.
  kest_stream_refcount refcount;
  kest_stream *stream;
  kest_metadata_batch send_initial;
  // One cell for each of the six headers that start_call adds; another header needs another cell.
  kest_linked_mdelem send_initial_storage[6];
  kest_metadata_batch send_trailing;
  kest_metadata_batch recv_initial;
  kest_metadata_batch recv_trailing;
  zup_slice_buffer send_buffer;
  kest_slice_buffer_stream send_stream;
  kest_byte_stream *incoming = nullptr;
  message_reader reader;
  kest_closure send_done;
  kest_closure recv_done;
  kest_closure recv_message_ready;
  kest_closure destroy_closure;
  // Three parts: the sends, the receives and the message. client_finish runs when the last one is
  // done.
  int pending = 0;
  bool got_message = false;
  // Stays false unless client_check_message has seen the whole reply, so a lost or broken message
  // fails the call.
  bool message_ok = false;
};

// mu guards the four counters. The other fields are set before the first call starts and only read
// afterwards. finished is the sum of ok and failed.
struct client_state {
  kest_transport *transport = nullptr;
  std::string path;
  std::string authority;
  size_t bytes = 100;
  int calls = 1;
  int concurrency = 1;
  int started = 0;
  int finished = 0;
  int ok = 0;
  int failed = 0;
  zup_mu mu;
};

void start_call(kest_exec_ctx *exec_ctx, client_state *c);

// Lets the check work out the expected byte from its position alone: byte 25 is 'z', byte 26 is
// 'a' again.
uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>('a' + i % 26); }

bool status_ok(kest_metadata_batch *b) {
  for (kest_linked_mdelem *l = b->list.head; l != nullptr; l = l->next) {
    // The first status entry decides. A call that ends without one counts as failed.
    if (l->md->key == KEST_MDSTR_KEST_STATUS) return strcmp(kest_mdstr_as_c_string(l->md->value), "0") == 0;
  }
  return false;
}

// Runs when the last reference goes. The order follows the memory: batches and the transport's
// stream data first, then the record, then the block that holds them.
void client_call_destroy_cb(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<client_call *>(arg);
  client_state *c = call->client;
  kest_metadata_batch_destroy(&call->send_initial);
  kest_metadata_batch_destroy(&call->recv_initial);
  kest_metadata_batch_destroy(&call->recv_trailing);
  kest_transport_destroy_stream(exec_ctx, c->transport, call->stream);
  zup_slice_buffer_destroy(&call->send_buffer);
  zup_slice_buffer_destroy(&call->reader.bytes);
  call->~client_call();
  zup_free(call);
}

void client_finish(kest_exec_ctx *exec_ctx, client_call *call) {
  client_state *c = call->client;
  // Worked out before the unref below, which may free call; c is fetched above for the same
  // reason.
  bool ok = call->message_ok && status_ok(&call->recv_trailing);
  zup_mu_lock(&c->mu);
  c->finished++;
  if (ok) {
    c->ok++;
  } else {
    c->failed++;
  }
  // Only a hint once the lock is gone: with 9 of 10 started, two finishing calls may both see
  // room. start_call tests again under the lock, and the second returns without starting one.
  bool more = c->started < c->calls;
  zup_mu_unlock(&c->mu);
  kest_stream_unref(exec_ctx, &call->refcount);
  if (more) start_call(exec_ctx, c);
  // Comes after mu is released, because poll_until takes the polling mutex first and mu second. It
  // wakes the wait in call_main so that it looks at finished again.
  kick();
}

// At zero the call is finished and may be freed, so callers do not touch it afterwards.
void client_unref_op(kest_exec_ctx *exec_ctx, client_call *call) {
  if (--call->pending == 0) client_finish(exec_ctx, call);
}

void client_op_done(kest_exec_ctx *exec_ctx, void *arg, bool) { client_unref_op(exec_ctx, static_cast<client_call *>(arg)); }

void client_check_message(client_call *call) {
  message_reader *r = &call->reader;
  // A wrong length fails at once, and the loop is then skipped.
  bool ok = r->bytes.length == call->client->bytes;
  size_t pos = 0;
  for (size_t i = 0; ok && i < r->bytes.count; i++) {
    const uint8_t *p = ZUP_SLICE_START_PTR(r->bytes.slices[i]);
    // pos runs on across slices while j starts again: with slices of 60 and 40 bytes, the second
    // begins at position 60 and must hold 'a' + 60 % 26 = 'i'.
    for (size_t j = 0; j < ZUP_SLICE_LENGTH(r->bytes.slices[i]); j++, pos++) {
      if (p[j] != pattern_byte(pos)) {
        ok = false;
        // Leaves the inner loop only; the test of ok in the outer loop stops the rest.
        break;
      }
    }
  }
  call->message_ok = ok;
}

void client_got_bytes(kest_exec_ctx *exec_ctx, void *arg, bool success);

void client_read_message(kest_exec_ctx *exec_ctx, client_call *call) {
  message_reader *r = &call->reader;
  while (r->bytes.length < r->stream->length) {
    // False means client_got_bytes will add the slice later and come back here; the message's
    // count stays open until then.
    if (!kest_byte_stream_next(exec_ctx, r->stream, &r->incoming, r->stream->length - r->bytes.length, &r->on_next)) {
      return;
    }
    zup_slice_buffer_add(&r->bytes, r->incoming);
  }
  client_check_message(call);
  kest_byte_stream_destroy(exec_ctx, r->stream);
  r->stream = nullptr;
  // Unlike the server, the client asks for no further message: the message's part of pending ends
  // here.
  client_unref_op(exec_ctx, call);
}

void client_got_bytes(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call = static_cast<client_call *>(arg);
  if (!success) {
    kest_byte_stream_destroy(exec_ctx, call->reader.stream);
    call->reader.stream = nullptr;
    // message_ok is still false, so the call is counted as failed whatever its status says.
    client_unref_op(exec_ctx, call);
    return;
  }
  zup_slice_buffer_add(&call->reader.bytes, call->reader.incoming);
  client_read_message(exec_ctx, call);
}

void client_message_ready(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *call = static_cast<client_call *>(arg);
  // Null means the call ended without a reply. The message's count is dropped here, since no read
  // will do it.
  if (call->incoming == nullptr || call->got_message) {
    if (call->incoming != nullptr) kest_byte_stream_destroy(exec_ctx, call->incoming);  // one message expected
    client_unref_op(exec_ctx, call);
    return;
  }
  call->got_message = true;
  call->reader.stream = call->incoming;
  call->incoming = nullptr;
  // The count that start_call took for the message passes on to the read, which drops it, so
  // nothing is added or dropped here.
  client_read_message(exec_ctx, call);
}

void start_call(kest_exec_ctx *exec_ctx, client_state *c) {
  zup_mu_lock(&c->mu);
  if (c->started >= c->calls) {
    zup_mu_unlock(&c->mu);
    return;
  }
  // The call is claimed under the lock, before the longer setup, so calls started at the same time
  // cannot go beyond the total.
  c->started++;
  zup_mu_unlock(&c->mu);
  // As on the server, the record and the transport's stream data share one block.
  size_t size = sizeof(client_call) + kest_transport_stream_size(c->transport);
  auto *call = new (zup_malloc(size)) client_call();
  call->client = c;
  call->stream = reinterpret_cast<kest_stream *>(call + 1);
  kest_stream_ref_init(&call->refcount, 1, client_call_destroy_cb, call);
  kest_closure_init(&call->send_done, client_op_done, call);
  kest_closure_init(&call->recv_done, client_op_done, call);
  kest_closure_init(&call->recv_message_ready, client_message_ready, call);
  kest_closure_init(&call->reader.on_next, client_got_bytes, call);
  zup_slice_buffer_init(&call->reader.bytes);
  kest_metadata_batch_init(&call->send_initial);
  kest_metadata_batch_init(&call->send_trailing);
  kest_metadata_batch_init(&call->recv_initial);
  kest_metadata_batch_init(&call->recv_trailing);
  kest_linked_mdelem *st = call->send_initial_storage;
  kest_metadata_batch_add_tail(&call->send_initial, &st[0], KEST_MDELEM_METHOD_POST);
  kest_metadata_batch_add_tail(&call->send_initial, &st[1], KEST_MDELEM_SCHEME_HTTP);
  kest_metadata_batch_add_tail(&call->send_initial, &st[2], kest_mdelem_from_strings(":path", c->path.c_str()));
  kest_metadata_batch_add_tail(&call->send_initial, &st[3],
                               kest_mdelem_from_strings(":authority", c->authority.c_str()));
  kest_metadata_batch_add_tail(&call->send_initial, &st[4], KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST);
  kest_metadata_batch_add_tail(&call->send_initial, &st[5], KEST_MDELEM_TE_TRAILERS);
  zup_slice_buffer_init(&call->send_buffer);
  zup_slice payload = zup_slice_malloc(c->bytes);
  for (size_t i = 0; i < c->bytes; i++) ZUP_SLICE_START_PTR(payload)[i] = pattern_byte(i);
  // The buffer takes the payload over; nothing here releases it separately, and it goes with
  // send_buffer when the call is destroyed.
  zup_slice_buffer_add(&call->send_buffer, payload);
  kest_slice_buffer_stream_init(&call->send_stream, &call->send_buffer, 0);
  kest_transport_init_stream(exec_ctx, c->transport, call->stream, &call->refcount, nullptr);

  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.send_initial_metadata = &call->send_initial;
  op.send_message = &call->send_stream.base;
  // The batch is empty: it ends the client's side of the stream without adding trailers, and the
  // server answers that end with its own.
  op.send_trailing_metadata = &call->send_trailing;
  op.on_complete = &call->send_done;
  // Set in full before the first op. Counting up between the two could let an early completion of
  // the sends finish the call before its receives had started.
  call->pending = 3;  // sends, receives, messages
  kest_transport_perform_stream_op(exec_ctx, c->transport, call->stream, &op);
  memset(&op, 0, sizeof(op));
  op.recv_initial_metadata = &call->recv_initial;
  op.recv_trailing_metadata = &call->recv_trailing;
  op.recv_message = &call->incoming;
  op.recv_message_ready = &call->recv_message_ready;
  op.on_complete = &call->recv_done;
  kest_transport_perform_stream_op(exec_ctx, c->transport, call->stream, &op);
}

// Lives in call_main's frame. ep stays null when the connection failed, and that, not done, is
// what call_main tests.
struct connect_state {
  kest_endpoint *ep = nullptr;
  bool done = false;
  kest_closure on_done;
};

void on_connected(kest_exec_ctx *, void *arg, bool) {
  // Set for a failed attempt as well: it ends the wait and says nothing about success.
  static_cast<connect_state *>(arg)->done = true;
  kick();
}

int call_main(client_state *c, const std::string &target) {
  kest_resolved_address addr;
  if (!resolve(target, nullptr, &addr)) {
    fprintf(stderr, "cannot resolve %s\n", target.c_str());
    return 2;
  }
  connect_state cs;
  kest_closure_init(&cs.on_done, on_connected, &cs);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // One deadline for both the connect and the wait below, 10 seconds from here.
  zup_timespec deadline = zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(10, ZUP_TIMESPAN));
  kest_tcp_client_connect(&exec_ctx, &cs.on_done, &cs.ep, nullptr, reinterpret_cast<const struct sockaddr *>(addr.addr),
                          addr.len, deadline);
  kest_exec_ctx_finish(&exec_ctx);
  poll_until([&] { return cs.done; }, deadline);
  if (cs.ep == nullptr) {
    fprintf(stderr, "cannot connect to %s\n", target.c_str());
    return 2;
  }
  // Ready before the first start_call, which takes it.
  zup_mu_init(&c->mu);
  c->transport = kest_create_chttp2_transport_from_args(&exec_ctx, nullptr, 0, cs.ep, 1);
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.bind_pollset = &g_pollset;
  // One PING on the new connection: its acknowledgement shows the peer reads our frames.
  kest_closure ping_done;
  kest_closure_init(
      &ping_done,
      [](kest_exec_ctx *, void *, bool success) {
        if (success) fprintf(stderr, "ping acknowledged\n");
      },
      nullptr);
  op.send_ping = &ping_done;
  kest_transport_perform_op(&exec_ctx, c->transport, &op);
  kest_chttp2_transport_start_reading(&exec_ctx, c->transport, nullptr, 0);
  // A concurrency above the number of calls does no harm: with 8 and 3, the last five start_call
  // runs find started at 3 and return. Later calls are started by client_finish.
  for (int i = 0; i < c->concurrency; i++) start_call(&exec_ctx, c);
  kest_exec_ctx_finish(&exec_ctx);
  // Ten minutes for the whole run. A signal also ends the wait, and calls not finished by then are
  // added to the failures below.
  zup_timespec run_deadline = zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(600, ZUP_TIMESPAN));
  poll_until(
      [&] {
        zup_mu_lock(&c->mu);
        bool all = c->finished >= c->calls;
        zup_mu_unlock(&c->mu);
        return all;
      },
      run_deadline);
  kest_transport_destroy(&exec_ctx, c->transport);
  kest_exec_ctx_finish(&exec_ctx);
  poll_until([] { return false; }, zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(100, ZUP_TIMESPAN)));
  zup_mu_lock(&c->mu);
  // Unfinished calls count as failed: of 10 calls with 8 finished and 1 of those failed, 1 + 2 = 3
  // are reported.
  int failed = c->failed + (c->calls - c->finished);
  int ok = c->ok;
  zup_mu_unlock(&c->mu);
  zup_mu_destroy(&c->mu);
  printf("calls: %d ok, %d failed\n", ok, failed);
  fflush(stdout);
  return failed == 0 ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: kest_h2_echo serve [--host H] [--port P]\n"
          "       kest_h2_echo call --target HOST:PORT [--path P] [--bytes N] [--calls K] [--concurrency C]\n");
  return 2;
}

bool parse_int(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  // Refuses text without a number, anything after the number such as "12x", and values outside lo
  // to hi. strtol clamps an overflow to the limits of long, so the range test is what has to catch
  // it.
  if (end == s || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  std::string host = "127.0.0.1";
  long port = 0;
  std::string target;
  client_state client;
  client.path = "/kest.Echo/Echo";
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    // Options come in pairs, so one without a value is an error. The value is consumed by the ++i
    // below.
    if (i + 1 >= argc) return usage();
    const char *v = argv[++i];
    long n;
    if (mode == "serve" && a == "--host") {
      host = v;
    } else if (mode == "serve" && a == "--port" && parse_int(v, 0, 65535, &n)) {
      port = n;
    } else if (mode == "call" && a == "--target") {
      target = v;
    } else if (mode == "call" && a == "--path") {
      client.path = v;
    } else if (mode == "call" && a == "--bytes" && parse_int(v, 0, 0xffffffffL - 5, &n)) {
      client.bytes = static_cast<size_t>(n);
    } else if (mode == "call" && a == "--calls" && parse_int(v, 1, 100000000, &n)) {
      client.calls = static_cast<int>(n);
    } else if (mode == "call" && a == "--concurrency" && parse_int(v, 1, 100000, &n)) {
      client.concurrency = static_cast<int>(n);
    } else {
      // Also reached when a number does not parse: the && in its branch is then false and no later
      // branch takes the option.
      return usage();
    }
  }
  if (mode != "serve" && !(mode == "call" && !target.empty())) return usage();
  client.authority = target;

  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Set up in this order and torn down in reverse at the end: pollset, executor, iomgr, then
  // metadata.
  zup_time_init();
  kest_mdctx_global_init();
  kest_iomgr_init();
  kest_executor_init();
  kest_pollset_init(&g_pollset);
  int rc = mode == "serve" ? serve(host, static_cast<int>(port)) : call_main(&client, target);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  struct shutdown_state {
    bool done = false;
    kest_closure closure;
  } sd;
  kest_closure_init(&sd.closure, [](kest_exec_ctx *, void *arg, bool) { static_cast<shutdown_state *>(arg)->done = true; }, &sd);
  zup_mu_lock(&kest_polling_mu);
  // Called with the polling mutex held, like kest_pollset_work. The closure runs from
  // kest_exec_ctx_finish, after the unlock, and the pollset is destroyed only after that.
  kest_pollset_shutdown(&exec_ctx, &g_pollset, &sd.closure);
  zup_mu_unlock(&kest_polling_mu);
  kest_exec_ctx_finish(&exec_ctx);
  kest_pollset_destroy(&g_pollset);
  kest_executor_shutdown();
  kest_iomgr_shutdown();
  kest_mdctx_global_shutdown();
  return rc;
}
