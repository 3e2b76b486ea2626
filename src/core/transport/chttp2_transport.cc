// The engine of the HTTP/2 transport: creation, the lock and its unlock step, the read
// and write loops over the endpoint, connection-level operations and teardown. Stream
// operations, the incoming byte stream and flow control live in chttp2/.

#include "src/core/transport/chttp2_transport.h"

#include <string.h>

#include <algorithm>
#include <string>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/channel/channel_args.h"
#include "src/core/support/mu_guard.h"
#include "src/core/transport/chttp2/internal.h"

int kest_http_trace = 0;
int kest_flowctl_trace = 0;

namespace {

// Relies on base being the first member of the transport, so that both share one address.
kest_chttp2_transport *as_transport(kest_transport *gt) {
  return reinterpret_cast<kest_chttp2_transport *>(gt);
}

void ref_transport(kest_chttp2_transport *t) { kest_chttp2_ref_transport(t); }
void unref_transport(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_unref_transport(exec_ctx, t);
}

// --- connection lifecycle -------------------------------------------------------------

void shutdown_endpoint_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (t->ep != nullptr) kest_endpoint_shutdown(exec_ctx, t->ep);
}

// shutdown_ep_refs counts reasons to keep the endpoint open. It starts at one for the open
// connection, and each write pass and each read being started adds another. The endpoint is shut
// down when the last is released, so a close does not cut off a running write.
void release_shutdown_ref_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (zup_unref(&t->shutdown_ep_refs)) shutdown_endpoint_locked(exec_ctx, t);
}

void destroy_endpoint_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_endpoint_destroy(exec_ctx, t->ep);
  t->ep = nullptr;
  // The endpoint's reference; the owner still holds one, so this is never the last.
  zup_unref(&t->refs);
}

void close_transport_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_close_transport_locked(exec_ctx, t);
}

// Callback for kest_chttp2_for_all_streams, which passes the exec_ctx through as user_data.
void cancel_stream_cb(kest_chttp2_transport *t, void *user_data, kest_chttp2_stream *s) {
  kest_chttp2_cancel_stream(static_cast<kest_exec_ctx *>(user_data), t, s, KEST_STATUS_UNAVAILABLE,
                            0);
}

// Starts a write pass now, under the lock, when one can run.
void maybe_start_write_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (t->writing_active || t->ep == nullptr) return;
  // The check moves work to the writing side, so it comes after the tests above: once it has
  // reported work, a pass has to run.
  if (!kest_chttp2_unlocking_check_writes(t)) return;
  t->writing_active = 1;
  // Both this reference and the hold on the endpoint last until kest_chttp2_terminate_writing. The
  // pass is queued rather than called because framing runs without the lock.
  ref_transport(t);
  zup_ref(&t->shutdown_ep_refs);
  kest_exec_ctx_enqueue(exec_ctx, &t->writing_action, true, nullptr);
}

void writing_action(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *t = static_cast<kest_chttp2_transport *>(arg);
  // Reading ep without the lock works because the endpoint is not destroyed while writing_active
  // is set.
  kest_chttp2_perform_writes(exec_ctx, t, t->ep);
}

void release_transport_state_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  // Both the reader and the writer must be finished by now; the one that finishes last destroys
  // the endpoint.
  ZUP_ASSERT(t->ep == nullptr);
  zup_slice_buffer_destroy(&t->global.qbuf);
  zup_slice_buffer_destroy(&t->writing.outbuf);
  kest_chttp2_hpack_compressor_destroy(&t->writing.hpack_compressor);
  zup_slice_buffer_destroy(&t->parsing.qbuf);
  zup_slice_buffer_destroy(&t->read_buffer);
  kest_chttp2_hpack_parser_destroy(&t->parsing.hpack_parser);
  kest_chttp2_goaway_parser_destroy(&t->parsing.goaway_parser);
  zup_slice_unref(t->parsing.goaway_text);
  for (int i = 0; i < STREAM_LIST_COUNT; i++) {
    // A stream still linked here would be left pointing into freed memory, so every list must be
    // empty.
    ZUP_ASSERT(t->lists[i].head == nullptr);
    ZUP_ASSERT(t->lists[i].tail == nullptr);
  }
  ZUP_ASSERT(kest_chttp2_stream_map_size(&t->parsing_stream_map) == 0);
  ZUP_ASSERT(kest_chttp2_stream_map_size(&t->new_stream_map) == 0);
  kest_chttp2_stream_map_destroy(&t->parsing_stream_map);
  kest_chttp2_stream_map_destroy(&t->new_stream_map);
  kest_connectivity_state_destroy(exec_ctx, &t->state_tracker);
}

void destruct_transport(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  {
    // The guard has its own scope because the mutex must be released before it is destroyed below.
    zup_mu_guard guard(&t->mu);
    release_transport_state_locked(exec_ctx, t);
  }
  zup_mu_destroy(&t->mu);
  kest_chttp2_outstanding_ping *ping = t->global.pings.next;
  // Pings still unanswered are completed with false. The next pointer is saved first, since the
  // record is freed in the loop.
  while (ping != &t->global.pings) {
    kest_chttp2_outstanding_ping *next = ping->next;
    kest_exec_ctx_enqueue(exec_ctx, ping->on_recv, false, nullptr);
    zup_free(ping);
    ping = next;
  }
  zup_free(t->peer_string);
  zup_free(t);
}

// --- settings and channel arguments ----------------------------------------------------

void push_setting(kest_chttp2_transport *t, kest_chttp2_setting_id id, uint32_t value) {
  const kest_chttp2_setting_parameters *sp = &kest_chttp2_settings_parameters[id];
  // A negative argument arrives here as a huge unsigned number: -1 becomes 4294967295 and is cut
  // to the setting's maximum.
  uint32_t use = std::min(std::max(value, sp->min_value), sp->max_value);
  if (use != value) {
    zup_log(ZUP_INFO, "Requested parameter %s clamped from %d to %d", sp->name,
            static_cast<int>(value), static_cast<int>(use));
  }
  // An unchanged value does not mark the settings dirty, so it causes no SETTINGS frame.
  if (use != t->global.settings[KEST_LOCAL_SETTINGS][id]) {
    t->global.settings[KEST_LOCAL_SETTINGS][id] = use;
    t->global.dirtied_local_settings = 1;
  }
}

// Runs during creation, before the first SETTINGS frame is built, so accepted values are already
// in it. A wrong type or value is logged and leaves the default; an unknown key is ignored.
void apply_arg(kest_chttp2_transport *t, const kest_arg &arg) {
  const char *key = arg.key;
  bool is_client = t->global.is_client;
  const int value = arg.type == KEST_ARG_INTEGER ? arg.value.integer : 0;
  auto must_be_integer = [&]() {
    if (arg.type != KEST_ARG_INTEGER) zup_log(ZUP_ERROR, "%s: must be an integer", key);
    return arg.type == KEST_ARG_INTEGER;
  };
  if (strcmp(key, "kest.max_concurrent_streams") == 0) {
    if (is_client) {
      zup_log(ZUP_ERROR, "%s: is ignored on the client", key);
    } else if (must_be_integer()) {
      push_setting(t, KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(value));
    }
  } else if (strcmp(key, "kest.http2.initial_sequence_number") == 0) {
    if (!must_be_integer()) return;
    // HTTP/2 gives odd stream ids to clients and even ones to servers. On a client 7 is accepted
    // and 8 is refused.
    if ((t->global.next_stream_id & 1) != (static_cast<uint32_t>(value) & 1)) {
      zup_log(ZUP_ERROR, "%s: low bit must be %d on %s", key, t->global.next_stream_id & 1,
              is_client ? "client" : "server");
    } else {
      t->global.next_stream_id = static_cast<uint32_t>(value);
    }
  } else if (strcmp(key, "kest.http2.lookahead_bytes") == 0) {
    if (!must_be_integer()) return;
    if (value < 5) {
      zup_log(ZUP_ERROR, "%s: must be at least 5", key);
    } else {
      t->global.stream_lookahead = static_cast<uint32_t>(value);
    }
  } else if (strcmp(key, "kest.http2.hpack_table_size.decoder") == 0) {
    if (!must_be_integer()) return;
    if (value < 0) {
      zup_log(ZUP_ERROR, "%s: must be non-negative", key);
    } else {
      push_setting(t, KEST_CHTTP2_SETTINGS_HEADER_TABLE_SIZE, static_cast<uint32_t>(value));
    }
  } else if (strcmp(key, "kest.http2.hpack_table_size.encoder") == 0) {
    if (!must_be_integer()) return;
    if (value < 0) {
      zup_log(ZUP_ERROR, "%s: must be non-negative", key);
    } else {
      // Limits only our own encoder and is not announced, unlike the decoder size above, which
      // goes to the peer as a setting.
      kest_chttp2_hpack_compressor_set_max_usable_size(&t->writing.hpack_compressor,
                                                       static_cast<uint32_t>(value));
    }
  }
}

// --- read pass ------------------------------------------------------------------------

void recv_data(kest_exec_ctx *exec_ctx, void *tp, bool success) {
  // One read pass: parse what arrived, publish it under the lock, then start the next read or wind
  // the connection down. It owns one transport reference, taken by whoever started the read and
  // dropped on the last line.
  auto *t = static_cast<kest_chttp2_transport *>(tp);
  size_t i = 0;
  lock(t);
  ZUP_ASSERT(!t->parsing_active);
  if (!t->closed) {
    t->parsing_active = 1;
    // Gives the parser the streams added since the last pass. Streams added while it runs without
    // the lock collect in new_stream_map and are merged after it.
    kest_chttp2_stream_map_move_into(&t->new_stream_map, &t->parsing_stream_map);
    kest_chttp2_prepare_to_read(t);
    // The frames are parsed without the lock: only the parsing parts are touched.
    zup_mu_unlock(&t->mu);
    // Stops at the first slice that fails to parse. i keeps that position, so i differing from the
    // count is the sign of an error further down.
    for (; i < t->read_buffer.count &&
           kest_chttp2_perform_read(exec_ctx, t, t->read_buffer.slices[i]);
         i++) {}
    lock(t);
    __atomic_fetch_add(&t->global.queued_control_frames, t->parsing.queued_control_frames,
                       __ATOMIC_RELAXED);
    t->parsing.queued_control_frames = 0;
    // Frames the parser queued for sending sat in its own buffer, because the global queue may be
    // touched only under the lock.
    zup_slice_buffer_move_into(&t->parsing.qbuf, &t->global.qbuf);
    kest_chttp2_stream_map_move_into(&t->new_stream_map, &t->parsing_stream_map);
    t->global.concurrent_stream_count =
        static_cast<uint32_t>(kest_chttp2_stream_map_size(&t->parsing_stream_map));
    if (t->parsing.initial_window_update != 0) {
      kest_chttp2_apply_initial_window_update(t);
    }
    kest_chttp2_publish_reads(exec_ctx, t);
    t->parsing_active = 0;
    if (i != t->read_buffer.count) {
      // The parser may have recorded a specific error; without one the connection ends with
      // PROTOCOL_ERROR.
      uint32_t code = t->parsing.connection_error_code;
      const char *text = t->parsing.connection_error_text;
      kest_chttp2_end_connection_with_error(
          exec_ctx, t, code != 0 ? code : static_cast<uint32_t>(KEST_CHTTP2_PROTOCOL_ERROR),
          text != nullptr ? text : "parse error");
    }
    kest_chttp2_stream *s;
    // Streams that closed while the parser might still use them were set aside. With parsing over
    // they can leave the map and lose their reference.
    while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_PARSING)) {
      ZUP_ASSERT(s->global.in_stream_map);
      ZUP_ASSERT(s->global.write_closed);
      ZUP_ASSERT(s->global.read_closed);
      kest_chttp2_remove_closed_stream(exec_ctx, t, s);
      kest_stream_unref(exec_ctx, s->refcount);
    }
  }
  // After an error GOAWAY the input is read and dropped until that GOAWAY is written:
  // closing a socket with unread input resets the connection, and the peer would lose
  // the GOAWAY still in flight.
  bool draining = t->closed && t->global.sent_error_goaway && t->ep != nullptr &&
                  (t->writing_active || t->global.final_write_pending || t->lingering);
  // Reading goes on either to drain after an error or because every slice was parsed and the
  // connection is open. A failed read ends it in both cases.
  if (success && (draining || (i == t->read_buffer.count && !t->closed))) {
    // The next pass needs a reference of its own, since this one's is dropped at the end.
    ref_transport(t);
    ZUP_ASSERT(t->ep);
    // Without this hold, another thread could close the transport after the unlock and shut the
    // endpoint down before the read has started on it.
    zup_ref(&t->shutdown_ep_refs);
    zup_slice_buffer_reset_and_unref(&t->read_buffer);
    unlock(exec_ctx, t);
    kest_endpoint_read(exec_ctx, t->ep, &t->read_buffer, &t->recv_data);
    // The connection was closed in the meantime and this was the last hold, so the delayed
    // shutdown happens here.
    if (zup_unref(&t->shutdown_ep_refs)) {
      zup_mu_guard guard(&t->mu);
      shutdown_endpoint_locked(exec_ctx, t);
    }
  } else {
    kest_chttp2_drop_connection(exec_ctx, t);
    // From here on the reader no longer needs the endpoint. If a write is running, its completion
    // sees this flag and destroys the endpoint instead.
    t->endpoint_reading = 0;
    if (!t->writing_active && t->ep != nullptr) {
      // The peer went away while we lingered: the linger timer's hold is moot.
      if (t->lingering) kest_endpoint_shutdown(exec_ctx, t->ep);
      destroy_endpoint_locked(exec_ctx, t);
    }
    zup_slice_buffer_reset_and_unref(&t->read_buffer);
    unlock(exec_ctx, t);
  }
  unref_transport(exec_ctx, t);
}

void set_pollset(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *,
                 kest_pollset *pollset) {
  kest_chttp2_transport *t = as_transport(gt);
  lock(t);
  if (t->ep != nullptr) kest_endpoint_add_to_pollset(exec_ctx, t->ep, pollset);
  unlock(exec_ctx, t);
}

// Records the ping at the tail of a circular list headed by global.pings. on_recv completes with
// true on a matching acknowledgement, or with false if the transport is destroyed first.
void send_ping_locked(kest_chttp2_transport *t, kest_closure *on_recv) {
  auto *p =
      static_cast<kest_chttp2_outstanding_ping *>(zup_malloc(sizeof(kest_chttp2_outstanding_ping)));
  uint64_t id = t->global.ping_id;
  // Most significant byte first: an id of 1 becomes seven zero bytes and then 0x01.
  for (int i = 0; i < 8; i++) p->id[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  p->on_recv = on_recv;
  p->next = &t->global.pings;
  p->prev = t->global.pings.prev;
  p->prev->next = p;
  p->next->prev = p;
  zup_slice_buffer_add(&t->global.qbuf, kest_chttp2_ping_create(0, p->id));
}

void perform_op(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_transport_op *op) {
  kest_chttp2_transport *t = as_transport(gt);
  bool close_after = false;
  lock(t);
  // Only queued here, so op can still be read below.
  kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
  if (op->on_connectivity_state_change != nullptr) {
    kest_connectivity_state_notify_on_state_change(
        exec_ctx, &t->state_tracker, op->connectivity_state, op->on_connectivity_state_change);
  }
  if (op->send_goaway) {
    t->global.sent_goaway = 1;
    // The extra reference goes to the GOAWAY frame; the caller keeps its own.
    zup_slice debug = op->goaway_message ? zup_slice_ref(*op->goaway_message) : zup_empty_slice();
    kest_chttp2_goaway_append(t->global.last_incoming_stream_id,
                              kest_chttp2_kest_status_to_http2_error(op->goaway_status), debug,
                              &t->global.qbuf);
    close_after = !kest_chttp2_has_streams(t);
  }
  if (op->set_accept_stream != nullptr) {
    t->accept_stream = op->set_accept_stream;
    t->accept_stream_user_data = op->set_accept_stream_user_data;
  }
  if (op->bind_pollset != nullptr && t->ep != nullptr)
    kest_endpoint_add_to_pollset(exec_ctx, t->ep, op->bind_pollset);
  if (op->bind_pollset_set != nullptr && t->ep != nullptr) {
    kest_endpoint_add_to_pollset_set(exec_ctx, t->ep, op->bind_pollset_set);
  }
  if (op->send_ping != nullptr) send_ping_locked(t, op->send_ping);
  if (op->disconnect) close_transport_locked(exec_ctx, t);
  unlock(exec_ctx, t);
  // Closing waits for the unlock above, because unlock starts a write only on an open transport
  // and the GOAWAY would otherwise stay queued. The started write holds the endpoint open until
  // the frame is out.
  if (close_after) {
    lock(t);
    close_transport_locked(exec_ctx, t);
    unlock(exec_ctx, t);
  }
}

// Drops the owner's reference. The memory may live on until the endpoint, a running write and the
// timers have dropped theirs.
void destroy(kest_exec_ctx *exec_ctx, kest_transport *gt) {
  kest_chttp2_transport *t = as_transport(gt);
  lock(t);
  kest_chttp2_drop_connection(exec_ctx, t);
  unlock(exec_ctx, t);
  unref_transport(exec_ctx, t);
}

// Returns a copy made with zup_malloc, which the caller owns. The stored string is not null:
// creation puts an empty one in place when the endpoint has no peer name.
char *get_peer(kest_exec_ctx *, kest_transport *gt) {
  const char *p = as_transport(gt)->peer_string;
  size_t n = strlen(p) + 1;
  char *out = static_cast<char *>(zup_malloc(n));
  memcpy(out, p, n);
  return out;
}

// The entries are positional and must follow the field order of kest_transport_vtable.
const kest_transport_vtable vtable = {sizeof(kest_chttp2_stream),
                                      kest_chttp2_init_stream,
                                      set_pollset,
                                      kest_chttp2_perform_stream_op,
                                      perform_op,
                                      kest_chttp2_destroy_stream,
                                      destroy,
                                      get_peer};

}  // namespace

// --- the lock and the unlock step -----------------------------------------------------

void lock(kest_chttp2_transport *t) { zup_mu_lock(&t->mu); }

// The unlock step, not a plain unlock: it also starts a due write pass and completes
// the ops waiting for received data. Plain releases use zup_mu_guard.
void unlock(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  // A closed transport starts no write here. The last write after an error is started explicitly
  // by the functions that queue or await its GOAWAY.
  if (!t->closed) maybe_start_write_locked(exec_ctx, t);
  kest_chttp2_check_read_ops(exec_ctx, t);
  zup_mu_unlock(&t->mu);
}

void kest_chttp2_ref_transport(kest_chttp2_transport *t) { zup_ref(&t->refs); }

void kest_chttp2_unref_transport(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (zup_unref(&t->refs)) destruct_transport(exec_ctx, t);
}

void kest_chttp2_close_transport_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  // Several paths can close the same transport; the early return makes sure the connection's hold
  // on the endpoint is released just once.
  if (t->closed) return;
  t->closed = 1;
  if (t->global.awaiting_first_settings) {
    // Clearing the flag first makes settings_timeout harmless even if the timer has already fired
    // and is waiting for the lock.
    t->global.awaiting_first_settings = 0;
    kest_timer_cancel(exec_ctx, &t->settings_timer);
  }
  kest_chttp2_set_connectivity(exec_ctx, t, KEST_CHANNEL_FATAL_FAILURE, "close_transport");
  // A write in progress has its own hold, so the endpoint then stays open until that write
  // completes.
  if (t->ep != nullptr) release_shutdown_ref_locked(exec_ctx, t);
}

// --- exported to the other halves --------------------------------------------------------

namespace {
// The client preface and first SETTINGS did not arrive in time (or the timer was
// cancelled: they did, or the connection closed first).
void settings_timeout(kest_exec_ctx *exec_ctx, void *arg, bool fired) {
  auto *t = static_cast<kest_chttp2_transport *>(arg);
  lock(t);
  // The flag is tested as well as fired, because the settings may have arrived between the timer
  // going off and the lock being taken.
  if (fired && t->global.awaiting_first_settings) {
    t->global.awaiting_first_settings = 0;
    if (!t->closed)
      zup_log(ZUP_INFO, "closing %s: no client preface and SETTINGS within %d ms", t->peer_string,
              KEST_CHTTP2_SETTINGS_WAIT_MS);
    kest_chttp2_drop_connection(exec_ctx, t);
  }
  unlock(exec_ctx, t);
  // The reference taken for the timer is dropped here whether it fired or was cancelled.
  unref_transport(exec_ctx, t);
}
}  // namespace

// Builds the transport and queues its first bytes, but reads nothing until
// kest_chttp2_transport_start_reading is called. The endpoint belongs to the transport from here
// on.
kest_transport *kest_create_chttp2_transport(kest_exec_ctx *exec_ctx, const kest_channel_args *args,
                                             kest_endpoint *ep, int is_client) {
  auto *t = static_cast<kest_chttp2_transport *>(zup_malloc(sizeof(kest_chttp2_transport)));
  memset(t, 0, sizeof(*t));
  t->base.vtable = &vtable;
  t->ep = ep;
  // One reference for the owner, dropped by destroy, and one for the endpoint, dropped when the
  // endpoint is destroyed.
  zup_ref_init(&t->refs, 2);
  zup_ref_init(&t->shutdown_ep_refs, 1);
  zup_mu_init(&t->mu);
  char *peer = kest_endpoint_get_peer(ep);
  if (peer == nullptr) {
    peer = static_cast<char *>(zup_malloc(1));
    peer[0] = 0;
  }
  t->peer_string = peer;
  // Set before any read starts, so that a write completing early does not take the reader for
  // finished and destroy the endpoint.
  t->endpoint_reading = 1;
  t->global.is_client = t->writing.is_client = t->parsing.is_client = is_client ? 1 : 0;
  t->global.next_stream_id = is_client ? 1 : 2;
  // The client preface is 24 bytes long and only a server receives it, so a client's parser starts
  // past it.
  t->parsing.deframe_state = is_client ? 24 : 0;
  // HTTP/2 fixes the first connection window at 65535 bytes. SETTINGS cannot change it, only
  // WINDOW_UPDATE.
  t->writing.outgoing_window = 65535;
  t->parsing.incoming_window = 65535;
  t->global.stream_lookahead = KEST_CHTTP2_DEFAULT_LOOKAHEAD;
  t->global.connection_window_target = KEST_CHTTP2_CONNECTION_WINDOW_TARGET;
  // A head that points to itself is the empty list.
  t->global.pings.next = t->global.pings.prev = &t->global.pings;
  t->global.ping_id = 1;
  kest_connectivity_state_init(&t->state_tracker, KEST_CHANNEL_READY,
                               is_client ? "client_transport" : "server_transport");
  zup_slice_buffer_init(&t->global.qbuf);
  zup_slice_buffer_init(&t->writing.outbuf);
  kest_chttp2_hpack_compressor_init(&t->writing.hpack_compressor);
  zup_slice_buffer_init(&t->parsing.qbuf);
  zup_slice_buffer_init(&t->read_buffer);
  kest_chttp2_hpack_parser_init(&t->parsing.hpack_parser);
  kest_chttp2_goaway_parser_init(&t->parsing.goaway_parser);
  t->parsing.goaway_text = zup_empty_slice();
  kest_closure_init(&t->writing_action, writing_action, t);
  kest_closure_init(&t->writing.done_cb, kest_chttp2_terminate_writing, t);
  kest_closure_init(&t->recv_data, recv_data, t);
  if (is_client) {
    zup_slice_buffer_add(&t->global.qbuf, zup_slice_from_static_string(KEST_CHTTP2_CLIENT_PREFACE));
  }
  kest_chttp2_stream_map_init(&t->parsing_stream_map, 8);
  kest_chttp2_stream_map_init(&t->new_stream_map, 8);
  for (int set = 0; set < KEST_NUM_SETTING_SETS; set++) {
    for (int i = 0; i < KEST_CHTTP2_NUM_SETTINGS; i++) {
      t->global.settings[set][i] = kest_chttp2_settings_parameters[i].default_value;
    }
  }
  for (int i = 0; i < KEST_CHTTP2_NUM_SETTINGS; i++) {
    t->parsing.settings[i] = kest_chttp2_settings_parameters[i].default_value;
  }
  t->global.dirtied_local_settings = 1;
  // The bit makes the first SETTINGS frame carry the initial window size even when it equals the
  // default.
  t->global.force_send_settings = 1u << KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE;
  t->global.sent_local_settings = 0;
  if (is_client) {
    // A client accepts neither pushed streams nor any other stream opened by the server.
    push_setting(t, KEST_CHTTP2_SETTINGS_ENABLE_PUSH, 0);
    push_setting(t, KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0);
  } else {
    // "kest.max_concurrent_streams" below may set any other value.
    push_setting(t, KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                 KEST_CHTTP2_DEFAULT_MAX_CONCURRENT_STREAMS);
  }
  push_setting(t, KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535);
  if (args != nullptr) {
    // Applied in order after the defaults, so the last of several equal keys wins.
    for (size_t i = 0; i < args->num_args; i++) apply_arg(t, args->args[i]);
  }
  // Our first SETTINGS goes right behind the preface (a client's first frame must be
  // SETTINGS), ahead of anything an operation queues before the first write.
  zup_slice_buffer_add(
      &t->global.qbuf,
      kest_chttp2_settings_create(t->global.settings[KEST_SENT_SETTINGS],
                                  t->global.settings[KEST_LOCAL_SETTINGS],
                                  t->global.force_send_settings, KEST_CHTTP2_NUM_SETTINGS));
  // The three flags now say that a SETTINGS frame is on its way, which keeps the first write pass
  // from adding a second one.
  t->global.force_send_settings = 0;
  t->global.dirtied_local_settings = 0;
  t->global.sent_local_settings = 1;
  t->global.reset_tokens = KEST_CHTTP2_RESET_BURST;
  zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
  t->global.reset_tokens_at = now;
  if (!is_client) {
    t->global.awaiting_first_settings = 1;
    ref_transport(t);  // the timer's
    kest_timer_init(
        exec_ctx, &t->settings_timer,
        zup_time_add(now, zup_time_from_millis(KEST_CHTTP2_SETTINGS_WAIT_MS, ZUP_TIMESPAN)),
        settings_timeout, t, now);
  }
  return &t->base;
}

void kest_chttp2_transport_start_reading(kest_exec_ctx *exec_ctx, kest_transport *gt,
                                         zup_slice *slices, size_t nslices) {
  kest_chttp2_transport *t = as_transport(gt);
  ref_transport(t);  // the read pass's
  // Bytes read before the transport took over are parsed first. With no slices the pass parses
  // nothing and goes straight to reading from the endpoint.
  zup_slice_buffer_addn(&t->read_buffer, slices, nslices);
  recv_data(exec_ctx, t, true);
}

namespace {
// Ends the linger that follows an error GOAWAY. Releasing the hold shuts the endpoint down if it
// was the last one, after which the pending read fails and recv_data destroys the endpoint.
void linger_done(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *t = static_cast<kest_chttp2_transport *>(arg);
  {
    zup_mu_guard guard(&t->mu);
    t->lingering = 0;
    release_shutdown_ref_locked(exec_ctx, t);
  }
  unref_transport(exec_ctx, t);
}
}  // namespace

// Ends a write pass, whether or not it wrote anything. Results are reported first, then a last
// write or a linger may begin, and only then is the hold on the endpoint given up. Each step
// depends on what the earlier ones left in the flags.
void kest_chttp2_terminate_writing(kest_exec_ctx *exec_ctx, void *transport_writing, bool success) {
  auto *t = static_cast<kest_chttp2_transport *>(transport_writing);
  lock(t);
  if (!success) {
    // After a failed write there is no use in trying to send the GOAWAY.
    t->global.final_write_pending = 0;
    kest_chttp2_drop_connection(exec_ctx, t);
  }
  kest_chttp2_cleanup_writing(exec_ctx, t);
  kest_chttp2_stream *s;
  // These streams closed while the writer still had them; now their unfinished sends can fail and
  // the reference kept for the writer can go.
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_WRITING)) {
    kest_chttp2_fail_pending_writes(exec_ctx, s);
    kest_chttp2_stream_unref(exec_ctx, s);
  }
  // Must be cleared before the last write below, as maybe_start_write_locked refuses to start
  // while it is set.
  t->writing_active = 0;
  // A connection ended for an error still sends its GOAWAY, with one last write that
  // starts before this write's hold on the endpoint goes.
  if (t->closed && t->global.final_write_pending) {
    t->global.final_write_pending = 0;
    maybe_start_write_locked(exec_ctx, t);
  }
  // If the last write was just started, writing_active is set again and the linger is decided when
  // that write completes.
  if (t->closed && t->global.sent_error_goaway && !t->writing_active && !t->lingering &&
      t->ep != nullptr && t->endpoint_reading) {
    // The last write is out: keep this write's hold on the endpoint a while longer.
    t->lingering = 1;
    // linger_done drops this reference.
    ref_transport(t);
    zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
    kest_timer_init(
        exec_ctx, &t->linger_timer,
        zup_time_add(now, zup_time_from_millis(KEST_CHTTP2_ERROR_LINGER_MS, ZUP_TIMESPAN)),
        linger_done, t, now);
  } else {
    release_shutdown_ref_locked(exec_ctx, t);
  }
  // Reader and writer are both finished, so nothing uses the endpoint any more.
  if (t->ep != nullptr && !t->endpoint_reading && !t->writing_active)
    destroy_endpoint_locked(exec_ctx, t);
  unlock(exec_ctx, t);
  unref_transport(exec_ctx, t);
}

// Needs the lock and may be repeated: closing a second time does nothing, and only the streams
// still present are cancelled.
void kest_chttp2_drop_connection(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  close_transport_locked(exec_ctx, t);
  kest_chttp2_for_all_streams(t, exec_ctx, cancel_stream_cb);
}

void kest_chttp2_end_connection_with_error(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                           uint32_t error_code, const char *reason) {
  // A GOAWAY already sent by an earlier operation is not followed by another, and a closed
  // transport sends none.
  if (!t->global.sent_goaway && !t->closed) {
    t->global.sent_goaway = 1;
    t->global.sent_error_goaway = 1;
    // The frame refers to the text instead of copying it, so reason must have static storage.
    kest_chttp2_goaway_append(t->global.last_incoming_stream_id, error_code,
                              zup_slice_from_static_string(reason), &t->global.qbuf);
    // The GOAWAY goes out with a last write: now when none is running, else when the
    // running one completes. The endpoint shuts down once that write is done.
    if (t->writing_active) {
      t->global.final_write_pending = 1;
    } else {
      // Has to come before the drop below: the write takes its hold on the endpoint first, so
      // closing the transport does not shut the endpoint under it.
      maybe_start_write_locked(exec_ctx, t);
    }
  }
  kest_chttp2_drop_connection(exec_ctx, t);
}

void kest_chttp2_set_connectivity(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                  kest_connectivity_state state, const char *reason) {
  if (kest_http_trace) zup_log(ZUP_DEBUG, "set connectivity_state=%d", state);
  // FATAL_FAILURE is final: a later TRANSIENT_FAILURE must not leave it.
  if (kest_connectivity_state_check(&t->state_tracker) == KEST_CHANNEL_FATAL_FAILURE) return;
  kest_connectivity_state_set(exec_ctx, &t->state_tracker, state, reason);
}

void kest_chttp2_ack_ping(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                          const uint8_t opaque_8bytes[8]) {
  // Takes the lock itself, so the caller must not hold it.
  lock(t);
  for (kest_chttp2_outstanding_ping *p = t->global.pings.next; p != &t->global.pings; p = p->next) {
    if (memcmp(p->id, opaque_8bytes, 8) == 0) {
      kest_exec_ctx_enqueue(exec_ctx, p->on_recv, true, nullptr);
      p->next->prev = p->prev;
      p->prev->next = p->next;
      zup_free(p);
      // Stops at the first match, which also keeps the loop from stepping through the freed
      // record. Bytes that match no ping are ignored.
      break;
    }
  }
  unlock(exec_ctx, t);
}

namespace {
struct goaway_scan {
  kest_exec_ctx *exec_ctx;
  uint32_t last_stream_id;
};
// With a last stream id of 5, stream 7 is cancelled while 3 and 5 run on. An id of zero belongs to
// a stream still waiting for its turn to open, which this connection will no longer give it.
void fail_above_goaway(kest_chttp2_transport *t, void *user_data, kest_chttp2_stream *s) {
  auto *g = static_cast<goaway_scan *>(user_data);
  // The peer did not and will not process these: they may be retried elsewhere.
  if (s->global.id > g->last_stream_id ||
      (s->global.id == 0 && s->included[KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY])) {
    kest_chttp2_cancel_stream(g->exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
  }
}
}  // namespace

// Takes no lock, so the caller must hold it, and takes over the reference to goaway_text.
void kest_chttp2_add_incoming_goaway(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                     uint32_t error_code, uint32_t last_stream_id,
                                     zup_slice goaway_text) {
  // A slice has no terminating NUL, so the text is copied before it is logged as a C string.
  std::string text(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(goaway_text)),
                   ZUP_SLICE_LENGTH(goaway_text));
  zup_log(ZUP_DEBUG, "got goaway [%d]: %s", error_code, text.c_str());
  zup_slice_unref(goaway_text);
  t->global.received_goaway = 1;
  t->global.goaway_last_stream_id = last_stream_id;
  // Marks the connection as unusable for new work without closing it, so streams the peer has
  // accepted can still finish.
  kest_chttp2_set_connectivity(exec_ctx, t, KEST_CHANNEL_FATAL_FAILURE, "got_goaway");
  if (t->global.is_client) {
    goaway_scan scan{exec_ctx, last_stream_id};
    kest_chttp2_for_all_streams(t, &scan, fail_above_goaway);
  }
}
