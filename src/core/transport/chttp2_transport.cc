#include "src/core/transport/chttp2_transport.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/transport/chttp2/internal.h"
#include "src/core/transport/chttp2/trailers_only.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/static_metadata.h"

int kest_http_trace = 0;
int kest_flowctl_trace = 0;

namespace {

constexpr char kClientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint32_t kMaxClientStreamId = 0x7fffffff;

kest_chttp2_transport *as_transport(kest_transport *gt) { return reinterpret_cast<kest_chttp2_transport *>(gt); }
kest_chttp2_stream *as_stream(kest_stream *gs) { return reinterpret_cast<kest_chttp2_stream *>(gs); }

void unlock(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
void lock(kest_chttp2_transport *t) { zup_mu_lock(&t->mu); }

void ref_transport(kest_chttp2_transport *t) { zup_ref(&t->refs); }
void unref_transport(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);

// --- connection lifecycle -------------------------------------------------------------

void shutdown_endpoint_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (t->ep != nullptr) kest_endpoint_shutdown(exec_ctx, t->ep);
}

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
  if (t->closed) return;
  t->closed = 1;
  kest_chttp2_set_connectivity(exec_ctx, t, KEST_CHANNEL_FATAL_FAILURE, "close_transport");
  if (t->ep != nullptr) release_shutdown_ref_locked(exec_ctx, t);
}

void cancel_from_api(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s,
                     kest_status_code status, int send_rst);

void cancel_stream_cb(kest_chttp2_transport *t, void *user_data, kest_chttp2_stream *s) {
  cancel_from_api(static_cast<kest_exec_ctx *>(user_data), t, s, KEST_STATUS_UNAVAILABLE, 0);
}

// Starts a write pass now, under the lock, when one can run.
void maybe_start_write_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (t->writing_active || t->ep == nullptr) return;
  if (!kest_chttp2_unlocking_check_writes(t)) return;
  t->writing_active = 1;
  ref_transport(t);
  zup_ref(&t->shutdown_ep_refs);
  kest_exec_ctx_enqueue(exec_ctx, &t->writing_action, true, nullptr);
}

// --- the lock and the unlock step -----------------------------------------------------

void check_read_ops(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);

void unlock(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (!t->closed) maybe_start_write_locked(exec_ctx, t);
  check_read_ops(exec_ctx, t);
  zup_mu_unlock(&t->mu);
}

void writing_action(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *t = static_cast<kest_chttp2_transport *>(arg);
  kest_chttp2_perform_writes(exec_ctx, t, t->ep);
}

void fail_pending_writes(kest_exec_ctx *exec_ctx, kest_chttp2_stream *s) {
  kest_chttp2_complete_closure_step(exec_ctx, &s->global.send_initial_metadata_finished, 0);
  kest_chttp2_complete_closure_step(exec_ctx, &s->global.send_trailing_metadata_finished, 0);
  kest_chttp2_complete_closure_step(exec_ctx, &s->global.send_message_finished, 0);
}

void destruct_transport(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  lock(t);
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
    ZUP_ASSERT(t->lists[i].head == nullptr);
    ZUP_ASSERT(t->lists[i].tail == nullptr);
  }
  ZUP_ASSERT(kest_chttp2_stream_map_size(&t->parsing_stream_map) == 0);
  ZUP_ASSERT(kest_chttp2_stream_map_size(&t->new_stream_map) == 0);
  kest_chttp2_stream_map_destroy(&t->parsing_stream_map);
  kest_chttp2_stream_map_destroy(&t->new_stream_map);
  kest_connectivity_state_destroy(exec_ctx, &t->state_tracker);
  zup_mu_unlock(&t->mu);
  zup_mu_destroy(&t->mu);
  kest_chttp2_outstanding_ping *ping = t->global.pings.next;
  while (ping != &t->global.pings) {
    kest_chttp2_outstanding_ping *next = ping->next;
    kest_exec_ctx_enqueue(exec_ctx, ping->on_recv, false, nullptr);
    zup_free(ping);
    ping = next;
  }
  zup_free(t->peer_string);
  zup_free(t);
}

void unref_transport(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  if (zup_unref(&t->refs)) destruct_transport(exec_ctx, t);
}

// --- settings and channel arguments ----------------------------------------------------

void push_setting(kest_chttp2_transport *t, kest_chttp2_setting_id id, uint32_t value) {
  const kest_chttp2_setting_parameters *sp = &kest_chttp2_settings_parameters[id];
  uint32_t use = std::min(std::max(value, sp->min_value), sp->max_value);
  if (use != value) {
    zup_log(ZUP_INFO, "Requested parameter %s clamped from %d to %d", sp->name, static_cast<int>(value),
            static_cast<int>(use));
  }
  if (use != t->global.settings[KEST_LOCAL_SETTINGS][id]) {
    t->global.settings[KEST_LOCAL_SETTINGS][id] = use;
    t->global.dirtied_local_settings = 1;
  }
}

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
      kest_chttp2_hpack_compressor_set_max_usable_size(&t->writing.hpack_compressor,
                                                       static_cast<uint32_t>(value));
    }
  }
}

// --- read pass ------------------------------------------------------------------------

void initial_window_cb(void *user_data, uint32_t, void *value) {
  auto *t = static_cast<kest_chttp2_transport *>(user_data);
  auto *s = static_cast<kest_chttp2_stream *>(value);
  int64_t delta = t->parsing.initial_window_update;
  KEST_CHTTP2_FLOWCTL_TRACE("settings", KEST_CHTTP2_FLOWCTL_CREDIT, "stream_global", "outgoing_window", nullptr,
                            "initial_window_update", t->global.is_client, s->global.id, s->global.outgoing_window,
                            delta);
  s->global.outgoing_window = std::min<int64_t>(s->global.outgoing_window + delta, KEST_CHTTP2_MAX_WINDOW);
  if (delta > 0 && s->global.id != 0) kest_chttp2_list_add_writable_stream(t, s);
}

void recv_data(kest_exec_ctx *exec_ctx, void *tp, bool success) {
  auto *t = static_cast<kest_chttp2_transport *>(tp);
  size_t i = 0;
  int keep_reading = 0;
  lock(t);
  ZUP_ASSERT(!t->parsing_active);
  if (!t->closed) {
    t->parsing_active = 1;
    kest_chttp2_stream_map_move_into(&t->new_stream_map, &t->parsing_stream_map);
    kest_chttp2_prepare_to_read(t);
    zup_mu_unlock(&t->mu);
    for (; i < t->read_buffer.count && kest_chttp2_perform_read(exec_ctx, t, t->read_buffer.slices[i]); i++) {
    }
    lock(t);
    __atomic_fetch_add(&t->global.queued_control_frames, t->parsing.queued_control_frames,
                       __ATOMIC_RELAXED);
    t->parsing.queued_control_frames = 0;
    zup_slice_buffer_move_into(&t->parsing.qbuf, &t->global.qbuf);
    kest_chttp2_stream_map_move_into(&t->new_stream_map, &t->parsing_stream_map);
    t->global.concurrent_stream_count = static_cast<uint32_t>(kest_chttp2_stream_map_size(&t->parsing_stream_map));
    if (t->parsing.initial_window_update != 0) {
      kest_chttp2_stream_map_for_each(&t->parsing_stream_map, initial_window_cb, t);
      t->parsing.initial_window_update = 0;
    }
    kest_chttp2_publish_reads(exec_ctx, t);
    t->parsing_active = 0;
    if (i != t->read_buffer.count) {
      uint32_t code = t->parsing.connection_error_code;
      const char *text = t->parsing.connection_error_text;
      kest_chttp2_end_connection_with_error(exec_ctx, t, code != 0 ? code : static_cast<uint32_t>(KEST_CHTTP2_PROTOCOL_ERROR),
                                            text != nullptr ? text : "parse error");
    }
    kest_chttp2_stream *s;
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
  if (success && (draining || (i == t->read_buffer.count && !t->closed))) {
    keep_reading = 1;
    ref_transport(t);
    ZUP_ASSERT(t->ep);
    zup_ref(&t->shutdown_ep_refs);
    zup_slice_buffer_reset_and_unref(&t->read_buffer);
    unlock(exec_ctx, t);
    kest_endpoint_read(exec_ctx, t->ep, &t->read_buffer, &t->recv_data);
    if (zup_unref(&t->shutdown_ep_refs)) {
      lock(t);
      shutdown_endpoint_locked(exec_ctx, t);
      zup_mu_unlock(&t->mu);
    }
  } else {
    kest_chttp2_drop_connection(exec_ctx, t);
    t->endpoint_reading = 0;
    if (!t->writing_active && t->ep != nullptr) {
      // The peer went away while we lingered: the linger timer's hold is moot.
      if (t->lingering) kest_endpoint_shutdown(exec_ctx, t->ep);
      destroy_endpoint_locked(exec_ctx, t);
    }
    zup_slice_buffer_reset_and_unref(&t->read_buffer);
    unlock(exec_ctx, t);
  }
  (void)keep_reading;
  unref_transport(exec_ctx, t);
}

// --- stream operations ----------------------------------------------------------------

bool batch_has_error_status(kest_metadata_batch *b) {
  for (kest_linked_mdelem *l = b->list.head; l != nullptr; l = l->next) {
    if (l->md->key == KEST_MDSTR_KEST_STATUS && l->md != KEST_MDELEM_KEST_STATUS_0) return true;
  }
  return false;
}

void add_step(kest_closure *barrier) { barrier->next += 2; }

void cancel_from_api(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s,
                     kest_status_code status, int send_rst) {
  // A RST_STREAM for a stream whose HEADERS never went out is a protocol error for
  // the peer: the stream does not exist there.
  if (send_rst && s->global.id != 0 && !s->global.write_closed &&
      (s->global.headers_handed_to_writer || !t->global.is_client)) {
    zup_slice_buffer_add(&t->global.qbuf,
                         kest_chttp2_rst_stream_create(s->global.id, kest_chttp2_kest_status_to_http2_error(status)));
  }
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY);
  kest_chttp2_fake_status(exec_ctx, t, s, status, nullptr);
  kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 1);
}

void close_from_api(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s,
                    kest_status_code status, zup_slice *optional_message) {
  kest_chttp2_stream_global *sg = &s->global;
  if (sg->id == 0 || sg->write_closed) {
    // Nothing reached the peer, or our side already ended: only the call learns it.
    zup_slice msg = optional_message ? zup_slice_ref(*optional_message) : zup_empty_slice();
    kest_chttp2_fake_status(exec_ctx, t, s, status, optional_message ? &msg : nullptr);
    kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 1);
    return;
  }
  std::vector<uint8_t> frames;
  const uint8_t *msg = optional_message ? ZUP_SLICE_START_PTR(*optional_message) : nullptr;
  size_t msg_len = optional_message ? ZUP_SLICE_LENGTH(*optional_message) : 0;
  bool with_headers = !t->global.is_client && !sg->headers_handed_to_writer;
  kest_chttp2_encode_trailers_only(sg->id, static_cast<int>(status), msg, msg_len, with_headers, "application/kest",
                                   t->global.settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_MAX_FRAME_SIZE],
                                   &frames);
  zup_slice_buffer_add(&t->global.qbuf,
                       zup_slice_from_copied_buffer(reinterpret_cast<const char *>(frames.data()), frames.size()));
  if (!sg->read_closed) {
    zup_slice_buffer_add(&t->global.qbuf, kest_chttp2_rst_stream_create(sg->id, KEST_CHTTP2_NO_ERROR));
  }
  zup_slice copy = optional_message ? zup_slice_ref(*optional_message) : zup_empty_slice();
  kest_chttp2_fake_status(exec_ctx, t, s, status, optional_message ? &copy : nullptr);
  kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 1);
}

void remove_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s) {
  void *found = kest_chttp2_stream_map_delete(&t->parsing_stream_map, s->global.id);
  if (found == nullptr) found = kest_chttp2_stream_map_delete(&t->new_stream_map, s->global.id);
  ZUP_ASSERT(found == s);
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WRITABLE);
  s->global.in_stream_map = 0;
  if (t->parsing.stream_parsing == s) {
    t->parsing.stream_parsing = nullptr;
    kest_chttp2_parsing_become_skip_parser(exec_ctx, t);
  }
  if (s->parsing.current_message != nullptr) {
    kest_chttp2_incoming_byte_stream_finished(exec_ctx, s->parsing.current_message, 0, 0);
    s->parsing.current_message = nullptr;
  }
  if (kest_chttp2_unregister_stream(t, s) && t->global.sent_goaway && !t->closed) {
    close_transport_locked(exec_ctx, t);
  }
  size_t count = kest_chttp2_stream_map_size(&t->parsing_stream_map) + kest_chttp2_stream_map_size(&t->new_stream_map);
  ZUP_ASSERT(count <= UINT32_MAX);
  t->global.concurrent_stream_count = static_cast<uint32_t>(count);
  kest_chttp2_maybe_start_some_streams(exec_ctx, t);
}

void check_read_ops(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_stream *s;
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_CHECK_READ_OPS)) {
    kest_chttp2_stream_global *sg = &s->global;
    if (sg->recv_initial_metadata_finished != nullptr && sg->published_initial_metadata) {
      kest_chttp2_incoming_metadata_buffer_publish(&sg->received_initial_metadata, sg->recv_initial_metadata);
      kest_chttp2_complete_closure_step(exec_ctx, &sg->recv_initial_metadata_finished, 1);
    }
    if (sg->recv_message_ready != nullptr) {
      if (sg->incoming_frames.head != nullptr) {
        *sg->recv_message = &kest_chttp2_incoming_frame_queue_pop(&sg->incoming_frames)->base;
        ZUP_ASSERT(*sg->recv_message != nullptr);
        kest_exec_ctx_enqueue(exec_ctx, sg->recv_message_ready, true, nullptr);
        sg->recv_message_ready = nullptr;
      } else if (sg->published_trailing_metadata) {
        *sg->recv_message = nullptr;
        kest_exec_ctx_enqueue(exec_ctx, sg->recv_message_ready, true, nullptr);
        sg->recv_message_ready = nullptr;
      }
    }
    if (sg->recv_trailing_metadata_finished != nullptr && sg->read_closed && sg->write_closed) {
      if (sg->seen_error) {
        while (kest_chttp2_incoming_byte_stream *bs = kest_chttp2_incoming_frame_queue_pop(&sg->incoming_frames)) {
          kest_byte_stream_destroy(exec_ctx, &bs->base);
        }
      }
      if (sg->incoming_frames.head == nullptr) {
        kest_chttp2_incoming_metadata_buffer_publish(&sg->received_trailing_metadata, sg->recv_trailing_metadata);
        kest_chttp2_complete_closure_step(exec_ctx, &sg->recv_trailing_metadata_finished, 1);
      }
    }
  }
}

void do_nothing(kest_exec_ctx *, void *, bool) {}

void perform_stream_op_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s,
                              kest_transport_stream_op *op) {
  kest_chttp2_stream_global *sg = &s->global;
  kest_closure *on_complete = op->on_complete;
  if (on_complete == nullptr) on_complete = kest_closure_create(do_nothing, nullptr);
  on_complete->next = 2;  // the op's own step

  if (op->cancel_with_status != KEST_STATUS_OK) cancel_from_api(exec_ctx, t, s, op->cancel_with_status, 1);
  if (op->close_with_status != KEST_STATUS_OK) {
    close_from_api(exec_ctx, t, s, op->close_with_status, op->optional_close_message);
  }
  if (op->send_initial_metadata != nullptr) {
    ZUP_ASSERT(sg->send_initial_metadata_finished == nullptr);
    add_step(on_complete);
    sg->send_initial_metadata_finished = on_complete;
    sg->send_initial_metadata = op->send_initial_metadata;
    if (batch_has_error_status(op->send_initial_metadata)) {
      sg->seen_error = 1;
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    }
    if (sg->write_closed) {
      sg->send_initial_metadata = nullptr;
      kest_chttp2_complete_closure_step(exec_ctx, &sg->send_initial_metadata_finished, 0);
    } else if (t->global.is_client) {
      ZUP_ASSERT(sg->id == 0);
      if (t->global.received_goaway || t->closed) {
        sg->send_initial_metadata = nullptr;
        kest_chttp2_complete_closure_step(exec_ctx, &sg->send_initial_metadata_finished, 0);
        cancel_from_api(exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
      } else {
        kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY);
        kest_chttp2_maybe_start_some_streams(exec_ctx, t);
      }
    } else {
      ZUP_ASSERT(sg->id != 0);
      kest_chttp2_list_add_writable_stream(t, s);
    }
  }
  if (op->send_message != nullptr) {
    ZUP_ASSERT(sg->send_message_finished == nullptr);
    ZUP_ASSERT(sg->send_message == nullptr);
    add_step(on_complete);
    sg->send_message_finished = on_complete;
    if (sg->write_closed) {
      kest_chttp2_complete_closure_step(exec_ctx, &sg->send_message_finished, 0);
    } else {
      sg->send_message = op->send_message;
      if (sg->id != 0) kest_chttp2_list_add_writable_stream(t, s);
    }
  }
  if (op->send_trailing_metadata != nullptr) {
    ZUP_ASSERT(sg->send_trailing_metadata_finished == nullptr);
    add_step(on_complete);
    sg->send_trailing_metadata_finished = on_complete;
    sg->send_trailing_metadata = op->send_trailing_metadata;
    if (batch_has_error_status(op->send_trailing_metadata)) {
      sg->seen_error = 1;
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    }
    if (sg->write_closed) {
      bool empty = kest_metadata_batch_is_empty(op->send_trailing_metadata);
      sg->send_trailing_metadata = nullptr;
      kest_chttp2_complete_closure_step(exec_ctx, &sg->send_trailing_metadata_finished, empty);
    } else if (sg->id != 0) {
      kest_chttp2_list_add_writable_stream(t, s);
    }
  }
  if (op->recv_initial_metadata != nullptr) {
    ZUP_ASSERT(sg->recv_initial_metadata_finished == nullptr);
    add_step(on_complete);
    sg->recv_initial_metadata_finished = on_complete;
    sg->recv_initial_metadata = op->recv_initial_metadata;
    kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  }
  if (op->recv_message != nullptr) {
    ZUP_ASSERT(sg->recv_message_ready == nullptr);
    sg->recv_message_ready = op->recv_message_ready;
    sg->recv_message = op->recv_message;
    if (sg->id != 0 && (sg->incoming_frames.head == nullptr || sg->incoming_frames.head->is_tail)) {
      kest_chttp2_update_max_recv_bytes(t, s, t->global.stream_lookahead, 0);
    }
    kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  }
  if (op->recv_trailing_metadata != nullptr) {
    ZUP_ASSERT(sg->recv_trailing_metadata_finished == nullptr);
    add_step(on_complete);
    sg->recv_trailing_metadata_finished = on_complete;
    sg->recv_trailing_metadata = op->recv_trailing_metadata;
    kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  }
  kest_closure *own = on_complete;
  kest_chttp2_complete_closure_step(exec_ctx, &own, 1);
}

// --- the vtable -----------------------------------------------------------------------

int init_stream(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs, kest_stream_refcount *refcount,
                const void *server_data) {
  kest_chttp2_transport *t = as_transport(gt);
  kest_chttp2_stream *s = as_stream(gs);
  memset(s, 0, sizeof(*s));
  s->refcount = refcount;
  s->t = t;
  kest_stream_ref(refcount);  // the transport's hold until both sides closed
  kest_chttp2_incoming_metadata_buffer_init(&s->parsing.metadata_buffer[0]);
  kest_chttp2_incoming_metadata_buffer_init(&s->parsing.metadata_buffer[1]);
  kest_chttp2_incoming_metadata_buffer_init(&s->global.received_initial_metadata);
  kest_chttp2_incoming_metadata_buffer_init(&s->global.received_trailing_metadata);
  kest_chttp2_data_parser_init(&s->parsing.data_parser);
  zup_slice_buffer_init(&s->writing.flow_controlled_buffer);
  ref_transport(t);
  lock(t);
  kest_chttp2_register_stream(t, s);
  if (server_data != nullptr) {
    ZUP_ASSERT(t->parsing_active);
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server_data));
    s->global.id = id;
    s->parsing.id = id;
    s->global.outgoing_window = t->global.settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->global.max_recv_bytes = t->global.settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->parsing.incoming_window = s->global.max_recv_bytes;
    if (t->accepting_stream != nullptr && kest_chttp2_stream_map_add(&t->parsing_stream_map, id, s)) {
      *t->accepting_stream = s;
      s->global.in_stream_map = 1;
    }
  }
  unlock(exec_ctx, t);
  return 0;
}

void set_pollset(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *, kest_pollset *pollset) {
  kest_chttp2_transport *t = as_transport(gt);
  lock(t);
  if (t->ep != nullptr) kest_endpoint_add_to_pollset(exec_ctx, t->ep, pollset);
  unlock(exec_ctx, t);
}

void perform_stream_op(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs, kest_transport_stream_op *op) {
  kest_chttp2_transport *t = as_transport(gt);
  lock(t);
  perform_stream_op_locked(exec_ctx, t, as_stream(gs), op);
  unlock(exec_ctx, t);
}

void send_ping_locked(kest_chttp2_transport *t, kest_closure *on_recv) {
  auto *p = static_cast<kest_chttp2_outstanding_ping *>(zup_malloc(sizeof(kest_chttp2_outstanding_ping)));
  uint64_t id = t->global.ping_id;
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
  kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
  if (op->on_connectivity_state_change != nullptr) {
    kest_connectivity_state_notify_on_state_change(exec_ctx, &t->state_tracker, op->connectivity_state,
                                                   op->on_connectivity_state_change);
  }
  if (op->send_goaway) {
    t->global.sent_goaway = 1;
    zup_slice debug = op->goaway_message ? zup_slice_ref(*op->goaway_message) : zup_empty_slice();
    kest_chttp2_goaway_append(t->global.last_incoming_stream_id,
                              kest_chttp2_kest_status_to_http2_error(op->goaway_status), debug, &t->global.qbuf);
    close_after = !kest_chttp2_has_streams(t);
  }
  if (op->set_accept_stream != nullptr) {
    t->accept_stream = op->set_accept_stream;
    t->accept_stream_user_data = op->set_accept_stream_user_data;
  }
  if (op->bind_pollset != nullptr && t->ep != nullptr) kest_endpoint_add_to_pollset(exec_ctx, t->ep, op->bind_pollset);
  if (op->bind_pollset_set != nullptr && t->ep != nullptr) {
    kest_endpoint_add_to_pollset_set(exec_ctx, t->ep, op->bind_pollset_set);
  }
  if (op->send_ping != nullptr) send_ping_locked(t, op->send_ping);
  if (op->disconnect) close_transport_locked(exec_ctx, t);
  unlock(exec_ctx, t);
  if (close_after) {
    lock(t);
    close_transport_locked(exec_ctx, t);
    unlock(exec_ctx, t);
  }
}

void destroy_stream(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs) {
  kest_chttp2_transport *t = as_transport(gt);
  kest_chttp2_stream *s = as_stream(gs);
  lock(t);
  ZUP_ASSERT((s->global.write_closed && s->global.read_closed) || s->global.id == 0);
  ZUP_ASSERT(!s->global.in_stream_map);
  if (kest_chttp2_unregister_stream(t, s) && t->global.sent_goaway && !t->closed) close_transport_locked(exec_ctx, t);
  if (!t->parsing_active && s->global.id != 0) {
    ZUP_ASSERT(kest_chttp2_stream_map_find(&t->parsing_stream_map, s->global.id) == nullptr);
  }
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WRITABLE);
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_UNANNOUNCED_INCOMING_WINDOW_AVAILABLE);
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_STALLED_BY_TRANSPORT);
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY);
  zup_mu_unlock(&t->mu);
  for (int i = 0; i < STREAM_LIST_COUNT; i++) {
    if (s->included[i]) {
      zup_log(ZUP_ERROR, "%s stream %d still included in list %d", t->global.is_client ? "client" : "server",
              s->global.id, i);
      abort();
    }
  }
  while (kest_chttp2_incoming_byte_stream *bs = kest_chttp2_incoming_frame_queue_pop(&s->global.incoming_frames)) {
    kest_byte_stream_destroy(exec_ctx, &bs->base);
  }
  ZUP_ASSERT(s->global.send_initial_metadata_finished == nullptr);
  ZUP_ASSERT(s->global.send_message_finished == nullptr);
  ZUP_ASSERT(s->global.send_trailing_metadata_finished == nullptr);
  ZUP_ASSERT(s->global.recv_initial_metadata_finished == nullptr);
  ZUP_ASSERT(s->global.recv_message_ready == nullptr);
  ZUP_ASSERT(s->global.recv_trailing_metadata_finished == nullptr);
  while (kest_chttp2_incoming_byte_stream *bs = kest_chttp2_incoming_frame_queue_pop(&s->parsing.data_frames)) {
    kest_byte_stream_destroy(exec_ctx, &bs->base);
  }
  kest_chttp2_incoming_metadata_buffer_destroy(&s->parsing.metadata_buffer[0]);
  kest_chttp2_incoming_metadata_buffer_destroy(&s->parsing.metadata_buffer[1]);
  kest_chttp2_incoming_metadata_buffer_destroy(&s->global.received_initial_metadata);
  kest_chttp2_incoming_metadata_buffer_destroy(&s->global.received_trailing_metadata);
  zup_slice_buffer_destroy(&s->writing.flow_controlled_buffer);
  unref_transport(exec_ctx, t);
}

void destroy(kest_exec_ctx *exec_ctx, kest_transport *gt) {
  kest_chttp2_transport *t = as_transport(gt);
  lock(t);
  kest_chttp2_drop_connection(exec_ctx, t);
  unlock(exec_ctx, t);
  unref_transport(exec_ctx, t);
}

char *get_peer(kest_exec_ctx *, kest_transport *gt) {
  const char *p = as_transport(gt)->peer_string;
  size_t n = strlen(p) + 1;
  char *out = static_cast<char *>(zup_malloc(n));
  memcpy(out, p, n);
  return out;
}

const kest_transport_vtable vtable = {sizeof(kest_chttp2_stream), init_stream, set_pollset, perform_stream_op,
                                      perform_op, destroy_stream, destroy, get_peer};

// --- incoming byte stream ---------------------------------------------------------------

void incoming_byte_stream_unref(kest_chttp2_incoming_byte_stream *bs) {
  if (zup_unref(&bs->refs)) {
    zup_slice_buffer_destroy(&bs->slices);
    zup_free(bs);
  }
}

int incoming_byte_stream_next(kest_exec_ctx *exec_ctx, kest_byte_stream *byte_stream, zup_slice *slice,
                              size_t max_size_hint, kest_closure *on_complete) {
  auto *bs = reinterpret_cast<kest_chttp2_incoming_byte_stream *>(byte_stream);
  kest_chttp2_transport *t = bs->transport;
  kest_chttp2_stream *s = bs->stream;
  lock(t);
  if (bs->is_tail && s->global.id != 0) kest_chttp2_update_max_recv_bytes(t, s, max_size_hint, bs->slices.length);
  if (bs->slices.count > 0) {
    *slice = zup_slice_buffer_take_first(&bs->slices);
    unlock(exec_ctx, t);
    return 1;
  }
  if (bs->failed) {
    kest_exec_ctx_enqueue(exec_ctx, on_complete, false, nullptr);
  } else {
    bs->on_next = on_complete;
    bs->pending_out = slice;
  }
  unlock(exec_ctx, t);
  return 0;
}

void incoming_byte_stream_destroy(kest_exec_ctx *, kest_byte_stream *byte_stream) {
  incoming_byte_stream_unref(reinterpret_cast<kest_chttp2_incoming_byte_stream *>(byte_stream));
}

}  // namespace

// --- exported to the other halves --------------------------------------------------------

kest_transport *kest_create_chttp2_transport(kest_exec_ctx *exec_ctx, const kest_channel_args *args,
                                            kest_endpoint *ep, int is_client) {
  (void)exec_ctx;
  auto *t = static_cast<kest_chttp2_transport *>(zup_malloc(sizeof(kest_chttp2_transport)));
  memset(t, 0, sizeof(*t));
  t->base.vtable = &vtable;
  t->ep = ep;
  zup_ref_init(&t->refs, 2);
  zup_ref_init(&t->shutdown_ep_refs, 1);
  zup_mu_init(&t->mu);
  char *peer = kest_endpoint_get_peer(ep);
  if (peer == nullptr) {
    peer = static_cast<char *>(zup_malloc(1));
    peer[0] = 0;
  }
  t->peer_string = peer;
  t->endpoint_reading = 1;
  t->global.is_client = t->writing.is_client = t->parsing.is_client = is_client ? 1 : 0;
  t->global.next_stream_id = is_client ? 1 : 2;
  t->parsing.deframe_state = is_client ? 24 : 0;
  t->writing.outgoing_window = 65535;
  t->parsing.incoming_window = 65535;
  t->global.stream_lookahead = KEST_CHTTP2_DEFAULT_LOOKAHEAD;
  t->global.connection_window_target = KEST_CHTTP2_CONNECTION_WINDOW_TARGET;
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
    zup_slice_buffer_add(&t->global.qbuf, zup_slice_from_copied_string(kClientPreface));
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
  t->global.force_send_settings = 1u << KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE;
  t->global.sent_local_settings = 0;
  if (is_client) {
    push_setting(t, KEST_CHTTP2_SETTINGS_ENABLE_PUSH, 0);
    push_setting(t, KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0);
  }
  push_setting(t, KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535);
  if (args != nullptr) {
    for (size_t i = 0; i < args->num_args; i++) apply_arg(t, args->args[i]);
  }
  // Our first SETTINGS goes right behind the preface (a client's first frame must be
  // SETTINGS), ahead of anything an operation queues before the first write.
  zup_slice_buffer_add(&t->global.qbuf,
                       kest_chttp2_settings_create(t->global.settings[KEST_SENT_SETTINGS],
                                                   t->global.settings[KEST_LOCAL_SETTINGS],
                                                   t->global.force_send_settings, KEST_CHTTP2_NUM_SETTINGS));
  t->global.force_send_settings = 0;
  t->global.dirtied_local_settings = 0;
  t->global.sent_local_settings = 1;
  return &t->base;
}

void kest_chttp2_transport_start_reading(kest_exec_ctx *exec_ctx, kest_transport *gt, zup_slice *slices,
                                         size_t nslices) {
  kest_chttp2_transport *t = as_transport(gt);
  ref_transport(t);  // the read pass's
  zup_slice_buffer_addn(&t->read_buffer, slices, nslices);
  recv_data(exec_ctx, t, true);
}

namespace {
void linger_done(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *t = static_cast<kest_chttp2_transport *>(arg);
  lock(t);
  t->lingering = 0;
  release_shutdown_ref_locked(exec_ctx, t);
  zup_mu_unlock(&t->mu);
  unref_transport(exec_ctx, t);
}
}  // namespace

void kest_chttp2_terminate_writing(kest_exec_ctx *exec_ctx, void *transport_writing, bool success) {
  auto *t = static_cast<kest_chttp2_transport *>(transport_writing);
  lock(t);
  if (!success) {
    t->global.final_write_pending = 0;
    kest_chttp2_drop_connection(exec_ctx, t);
  }
  kest_chttp2_cleanup_writing(exec_ctx, t);
  kest_chttp2_stream *s;
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_WRITING)) {
    fail_pending_writes(exec_ctx, s);
    kest_chttp2_stream_unref(exec_ctx, s);
  }
  t->writing_active = 0;
  // A connection ended for an error still sends its GOAWAY, with one last write that
  // starts before this write's hold on the endpoint goes.
  if (t->closed && t->global.final_write_pending) {
    t->global.final_write_pending = 0;
    maybe_start_write_locked(exec_ctx, t);
  }
  if (t->closed && t->global.sent_error_goaway && !t->writing_active && !t->lingering && t->ep != nullptr &&
      t->endpoint_reading) {
    // The last write is out: keep this write's hold on the endpoint a while longer.
    t->lingering = 1;
    ref_transport(t);
    zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
    kest_timer_init(exec_ctx, &t->linger_timer,
                    zup_time_add(now, zup_time_from_millis(KEST_CHTTP2_ERROR_LINGER_MS, ZUP_TIMESPAN)), linger_done,
                    t, now);
  } else {
    release_shutdown_ref_locked(exec_ctx, t);
  }
  if (t->ep != nullptr && !t->endpoint_reading && !t->writing_active) destroy_endpoint_locked(exec_ctx, t);
  unlock(exec_ctx, t);
  unref_transport(exec_ctx, t);
}

void kest_chttp2_drop_connection(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  close_transport_locked(exec_ctx, t);
  kest_chttp2_for_all_streams(t, exec_ctx, cancel_stream_cb);
}

void kest_chttp2_end_connection_with_error(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, uint32_t error_code,
                                           const char *reason) {
  if (!t->global.sent_goaway && !t->closed) {
    t->global.sent_goaway = 1;
    t->global.sent_error_goaway = 1;
    kest_chttp2_goaway_append(t->global.last_incoming_stream_id, error_code, zup_slice_from_static_string(reason),
                              &t->global.qbuf);
    // The GOAWAY goes out with a last write: now when none is running, else when the
    // running one completes. The endpoint shuts down once that write is done.
    if (t->writing_active) {
      t->global.final_write_pending = 1;
    } else {
      maybe_start_write_locked(exec_ctx, t);
    }
  }
  kest_chttp2_drop_connection(exec_ctx, t);
}

void kest_chttp2_set_connectivity(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_connectivity_state state,
                                  const char *reason) {
  if (kest_http_trace) zup_log(ZUP_DEBUG, "set connectivity_state=%d", state);
  // FATAL_FAILURE is final: a later TRANSIENT_FAILURE must not leave it.
  if (kest_connectivity_state_check(&t->state_tracker) == KEST_CHANNEL_FATAL_FAILURE) return;
  kest_connectivity_state_set(exec_ctx, &t->state_tracker, state, reason);
}

void kest_chttp2_ack_ping(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, const uint8_t opaque_8bytes[8]) {
  lock(t);
  for (kest_chttp2_outstanding_ping *p = t->global.pings.next; p != &t->global.pings; p = p->next) {
    if (memcmp(p->id, opaque_8bytes, 8) == 0) {
      kest_exec_ctx_enqueue(exec_ctx, p->on_recv, true, nullptr);
      p->next->prev = p->prev;
      p->prev->next = p->next;
      zup_free(p);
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
void fail_above_goaway(kest_chttp2_transport *t, void *user_data, kest_chttp2_stream *s) {
  auto *g = static_cast<goaway_scan *>(user_data);
  // The peer did not and will not process these: they may be retried elsewhere.
  if (s->global.id > g->last_stream_id || (s->global.id == 0 && s->included[KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY])) {
    cancel_from_api(g->exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
  }
}
}  // namespace

void kest_chttp2_add_incoming_goaway(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, uint32_t error_code,
                                     uint32_t last_stream_id, zup_slice goaway_text) {
  std::string text(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(goaway_text)), ZUP_SLICE_LENGTH(goaway_text));
  zup_log(ZUP_DEBUG, "got goaway [%d]: %s", error_code, text.c_str());
  zup_slice_unref(goaway_text);
  t->global.received_goaway = 1;
  t->global.goaway_last_stream_id = last_stream_id;
  kest_chttp2_set_connectivity(exec_ctx, t, KEST_CHANNEL_FATAL_FAILURE, "got_goaway");
  if (t->global.is_client) {
    goaway_scan scan{exec_ctx, last_stream_id};
    kest_chttp2_for_all_streams(t, &scan, fail_above_goaway);
  }
}

void kest_chttp2_complete_closure_step(kest_exec_ctx *exec_ctx, kest_closure **pclosure, int success) {
  kest_closure *c = *pclosure;
  if (c == nullptr) return;
  c->next -= 2;
  if (!success) c->next |= 1;
  if (c->next < 2) {
    bool ok = (c->next & 1) == 0;
    c->next = 0;
    kest_exec_ctx_enqueue(exec_ctx, c, ok, nullptr);
  }
  *pclosure = nullptr;
}

void kest_chttp2_fake_status(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s,
                             kest_status_code status, zup_slice *message) {
  (void)exec_ctx;
  kest_chttp2_stream_global *sg = &s->global;
  if (status != KEST_STATUS_OK) {
    sg->seen_error = 1;
    kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  }
  if (!sg->published_trailing_metadata || sg->recv_trailing_metadata_finished != nullptr) {
    if (!sg->received_trailing_metadata.published) {
      char status_text[16];
      snprintf(status_text, sizeof(status_text), "%d", static_cast<int>(status));
      kest_chttp2_incoming_metadata_buffer_add(&sg->received_trailing_metadata,
                                               kest_mdelem_from_metadata_strings(kest_mdstr_ref(KEST_MDSTR_KEST_STATUS),
                                                                                 kest_mdstr_from_string(status_text)));
      if (message != nullptr) {
        kest_chttp2_incoming_metadata_buffer_add(
            &sg->received_trailing_metadata,
            kest_mdelem_from_metadata_strings(kest_mdstr_ref(KEST_MDSTR_KEST_MESSAGE),
                                              kest_mdstr_from_slice(zup_slice_ref(*message))));
      }
    }
    sg->published_trailing_metadata = 1;
    kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  }
  if (message != nullptr) zup_slice_unref(*message);
}

void kest_chttp2_mark_stream_closed(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s,
                                    int close_reads, int close_writes) {
  kest_chttp2_stream_global *sg = &s->global;
  if (sg->read_closed && sg->write_closed) return;
  kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  if (close_reads && !sg->read_closed) {
    sg->read_closed = 1;
    sg->published_initial_metadata = 1;
    sg->published_trailing_metadata = 1;
  }
  if (close_writes && !sg->write_closed) {
    sg->write_closed = 1;
    if (t->writing_active) {
      kest_chttp2_stream_ref(s);
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_WRITING);
    } else {
      fail_pending_writes(exec_ctx, s);
    }
  }
  if (sg->read_closed && sg->write_closed) {
    kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY);
    if (sg->id != 0 && sg->in_stream_map) {
      if (t->parsing_active) {
        kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_PARSING);
        return;
      }
      remove_stream(exec_ctx, t, s);
    }
    kest_stream_unref(exec_ctx, s->refcount);
  }
}

void kest_chttp2_remove_closed_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s) {
  remove_stream(exec_ctx, t, s);
}

void kest_chttp2_maybe_start_some_streams(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_transport_global *g = &t->global;
  if (!g->is_client) return;
  if (g->received_goaway || t->closed) {
    kest_chttp2_stream *s;
    while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY)) {
      cancel_from_api(exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
    }
    return;
  }
  kest_chttp2_stream *s;
  while (g->next_stream_id <= kMaxClientStreamId &&
         g->concurrent_stream_count < g->settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS] &&
         kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY)) {
    if (kest_http_trace) {
      zup_log(ZUP_DEBUG, "HTTP:%s: Allocating new kest_chttp2_stream %p to id %d", g->is_client ? "CLI" : "SVR",
              static_cast<void *>(s), g->next_stream_id);
    }
    ZUP_ASSERT(s->global.id == 0);
    s->global.id = s->parsing.id = g->next_stream_id;
    g->next_stream_id += 2;
    if (g->next_stream_id >= kMaxClientStreamId) {
      kest_chttp2_set_connectivity(exec_ctx, t, KEST_CHANNEL_TRANSIENT_FAILURE, "no_more_stream_ids");
    }
    s->global.outgoing_window = g->settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->parsing.incoming_window = g->settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->global.max_recv_bytes =
        std::max(s->global.max_recv_bytes, g->settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE]);
    kest_chttp2_stream_map_add(&t->new_stream_map, s->global.id, s);
    s->global.in_stream_map = 1;
    g->concurrent_stream_count++;
    kest_chttp2_list_add_writable_stream(t, s);
  }
  while (g->next_stream_id >= kMaxClientStreamId && kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY)) {
    cancel_from_api(exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
  }
}

kest_chttp2_stream *kest_chttp2_parsing_accept_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, uint32_t id) {
  kest_chttp2_stream *accepting = nullptr;
  if (t->accept_stream == nullptr) return nullptr;
  ZUP_ASSERT(t->accepting_stream == nullptr);
  t->accepting_stream = &accepting;
  t->accept_stream(exec_ctx, t->accept_stream_user_data, &t->base,
                   reinterpret_cast<const void *>(static_cast<uintptr_t>(id)));
  t->accepting_stream = nullptr;
  return accepting;
}

kest_chttp2_stream *kest_chttp2_parsing_lookup_stream(kest_chttp2_transport *t, uint32_t id) {
  return static_cast<kest_chttp2_stream *>(kest_chttp2_stream_map_find(&t->parsing_stream_map, id));
}

void kest_chttp2_stream_ref(kest_chttp2_stream *s) { kest_stream_ref(s->refcount); }

void kest_chttp2_stream_unref(kest_exec_ctx *exec_ctx, kest_chttp2_stream *s) {
  kest_stream_unref(exec_ctx, s->refcount);
}

void kest_chttp2_update_max_recv_bytes(kest_chttp2_transport *t, kest_chttp2_stream *s, size_t max_size_hint,
                                       size_t have_already) {
  uint64_t lookahead = t->global.stream_lookahead;
  // Receive credit never exceeds what a WINDOW_UPDATE and the peer's window can carry.
  uint64_t limit = std::min<uint64_t>(max_size_hint, KEST_CHTTP2_MAX_WINDOW - lookahead);
  uint64_t target = lookahead + (limit >= have_already ? limit - have_already : 0);
  target = std::min<uint64_t>(target, KEST_CHTTP2_MAX_WINDOW);
  kest_chttp2_stream_global *sg = &s->global;
  if (target > sg->max_recv_bytes) {
    uint32_t d = static_cast<uint32_t>(target - sg->max_recv_bytes);
    KEST_CHTTP2_FLOWCTL_TRACE("op", KEST_CHTTP2_FLOWCTL_CREDIT, "stream_global", "max_recv_bytes", nullptr,
                              "add_max_recv_bytes", t->global.is_client, sg->id, sg->max_recv_bytes, d);
    KEST_CHTTP2_FLOWCTL_TRACE("op", KEST_CHTTP2_FLOWCTL_CREDIT, "stream_global", "unannounced_incoming_window_for_parse",
                              nullptr, "add_max_recv_bytes", t->global.is_client, sg->id,
                              sg->unannounced_incoming_window_for_parse, d);
    KEST_CHTTP2_FLOWCTL_TRACE("op", KEST_CHTTP2_FLOWCTL_CREDIT, "stream_global",
                              "unannounced_incoming_window_for_writing", nullptr, "add_max_recv_bytes",
                              t->global.is_client, sg->id, sg->unannounced_incoming_window_for_writing, d);
    sg->max_recv_bytes += d;
    sg->unannounced_incoming_window_for_parse =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sg->unannounced_incoming_window_for_parse} + d, KEST_CHTTP2_MAX_WINDOW));
    sg->unannounced_incoming_window_for_writing =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sg->unannounced_incoming_window_for_writing} + d, KEST_CHTTP2_MAX_WINDOW));
    kest_chttp2_list_add_unannounced_incoming_window_available(t, s);
    kest_chttp2_list_add_writable_stream(t, s);
  }
}

kest_chttp2_incoming_byte_stream *kest_chttp2_incoming_byte_stream_create(kest_chttp2_transport *t,
                                                                          kest_chttp2_stream *s,
                                                                          uint32_t frame_size, uint32_t flags,
                                                                          kest_chttp2_incoming_frame_queue *add_to) {
  auto *bs = static_cast<kest_chttp2_incoming_byte_stream *>(zup_malloc(sizeof(kest_chttp2_incoming_byte_stream)));
  memset(bs, 0, sizeof(*bs));
  bs->base.length = frame_size;
  bs->base.flags = flags;
  bs->base.next = incoming_byte_stream_next;
  bs->base.destroy = incoming_byte_stream_destroy;
  zup_ref_init(&bs->refs, 2);
  bs->transport = t;
  bs->stream = s;
  bs->is_tail = 1;
  zup_slice_buffer_init(&bs->slices);
  if (add_to->head == nullptr) {
    add_to->head = bs;
  } else {
    add_to->tail->is_tail = 0;
    add_to->tail->next_message = bs;
  }
  add_to->tail = bs;
  return bs;
}

void kest_chttp2_incoming_byte_stream_push(kest_exec_ctx *exec_ctx, kest_chttp2_incoming_byte_stream *bs,
                                           zup_slice slice) {
  kest_chttp2_transport *t = bs->transport;
  lock(t);
  if (bs->on_next != nullptr) {
    *bs->pending_out = slice;
    kest_exec_ctx_enqueue(exec_ctx, bs->on_next, true, nullptr);
    bs->on_next = nullptr;
  } else {
    zup_slice_buffer_add(&bs->slices, slice);
  }
  zup_mu_unlock(&t->mu);
}

void kest_chttp2_incoming_byte_stream_finished(kest_exec_ctx *exec_ctx, kest_chttp2_incoming_byte_stream *bs,
                                               int success, int from_parsing_thread) {
  if (!success) {
    if (from_parsing_thread) lock(bs->transport);
    kest_exec_ctx_enqueue(exec_ctx, bs->on_next, false, nullptr);
    bs->on_next = nullptr;
    bs->failed = 1;
    if (from_parsing_thread) zup_mu_unlock(&bs->transport->mu);
  }
  incoming_byte_stream_unref(bs);
}

void kest_chttp2_incoming_frame_queue_merge(kest_chttp2_incoming_frame_queue *queue,
                                            kest_chttp2_incoming_frame_queue *other) {
  if (other->head == nullptr) return;
  if (queue->head == nullptr) {
    *queue = *other;
  } else {
    queue->tail->next_message = other->head;
    queue->tail = other->tail;
  }
  other->head = other->tail = nullptr;
}

kest_chttp2_incoming_byte_stream *kest_chttp2_incoming_frame_queue_pop(kest_chttp2_incoming_frame_queue *queue) {
  kest_chttp2_incoming_byte_stream *out = queue->head;
  if (out == nullptr) return nullptr;
  queue->head = out->next_message;
  if (queue->head == nullptr) queue->tail = nullptr;
  out->next_message = nullptr;
  return out;
}


namespace {

// Splits "stream_global" into the object ("stream", with "[id]" for a stream) and the
// label "global.var(value)".
void flowctl_side(const char *scope, const char *var, int64_t val, uint32_t stream_id, std::string *object,
                  std::string *label) {
  char buf[256];
  if (scope == nullptr) {
    object->clear();
    snprintf(buf, sizeof(buf), "%s(%lld)", var, static_cast<long long>(val));
    *label = buf;
    return;
  }
  const char *underscore = strchr(scope, '_');
  size_t obj_len = underscore ? static_cast<size_t>(underscore - scope) : strlen(scope);
  object->assign(scope, obj_len);
  if (stream_id != 0) {
    snprintf(buf, sizeof(buf), "[%u]", stream_id);
    *object += buf;
  }
  snprintf(buf, sizeof(buf), "%s.%s(%lld)", underscore ? underscore + 1 : "", var, static_cast<long long>(val));
  *label = buf;
}

}  // namespace

void kest_chttp2_flowctl_trace(const char *file, int line, const char *phase, kest_chttp2_flowctl_op op,
                               const char *scope1, const char *var1, const char *scope2, const char *var2,
                               int is_client, uint32_t stream_id, int64_t val1, int64_t val2) {
  if (val2 == 0) return;
  if (op != KEST_CHTTP2_FLOWCTL_MOVE && val2 < 0) {
    op = op == KEST_CHTTP2_FLOWCTL_CREDIT ? KEST_CHTTP2_FLOWCTL_DEBIT : KEST_CHTTP2_FLOWCTL_CREDIT;
    val2 = -val2;
  }
  std::string obj1, label1, obj2, label2;
  flowctl_side(scope1, var1, val1, stream_id, &obj1, &label1);
  flowctl_side(scope2, var2, val2, stream_id, &obj2, &label2);
  if (op == KEST_CHTTP2_FLOWCTL_MOVE) ZUP_ASSERT(obj1 == obj2);
  char prefix[256];
  // The space flag of the documented "FLOW % 8s: %s % 11s " has no effect on %s.
  snprintf(prefix, sizeof(prefix), "FLOW %8s: %s %11s ", phase, is_client ? "client" : "server", obj1.c_str());
  switch (op) {
    case KEST_CHTTP2_FLOWCTL_MOVE:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sMOVE   %40s <- %40s giving %lld", prefix, label1.c_str(),
              label2.c_str(), static_cast<long long>(val1 + val2));
      break;
    case KEST_CHTTP2_FLOWCTL_CREDIT:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sCREDIT %40s by %40s giving %lld", prefix, label1.c_str(),
              label2.c_str(), static_cast<long long>(val1 + val2));
      break;
    case KEST_CHTTP2_FLOWCTL_DEBIT:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sDEBIT  %40s by %40s giving %lld", prefix, label1.c_str(),
              label2.c_str(), static_cast<long long>(val1 - val2));
      break;
  }
}
