// Stream operations of the HTTP/2 transport: stream creation and teardown, the ops a
// call performs, cancelling and closing, stream ids and the waiting list of a client,
// and delivering what was received to the op that waits for it.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/support/mu_guard.h"
#include "src/core/transport/chttp2/internal.h"
#include "src/core/transport/chttp2/trailers_only.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/static_metadata.h"

namespace {

// HTTP/2 stream ids have 31 bits, so this is the highest one a client can use.
constexpr uint32_t kMaxClientStreamId = 0x7fffffff;

kest_chttp2_transport *as_transport(kest_transport *gt) {
  return reinterpret_cast<kest_chttp2_transport *>(gt);
}
kest_chttp2_stream *as_stream(kest_stream *gs) {
  return reinterpret_cast<kest_chttp2_stream *>(gs);
}

// Elements are compared by pointer, which relies on keys and elements being interned. A status
// other than the shared element for 0 counts as an error.
bool batch_has_error_status(kest_metadata_batch *b) {
  for (kest_linked_mdelem *l = b->list.head; l != nullptr; l = l->next) {
    if (l->md->key == KEST_MDSTR_KEST_STATUS && l->md != KEST_MDELEM_KEST_STATUS_0) return true;
  }
  return false;
}

// While an op is pending, the closure's next field is a step counter. Each open step adds 2, which
// leaves bit 0 free to record a failure.
void add_step(kest_closure *barrier) { barrier->next += 2; }

}  // namespace

// Ends both directions at once. The status has to be recorded before the close: closing marks the
// trailing metadata as published, and from then on kest_chttp2_fake_status adds a status only if
// an op is still waiting for it.
void kest_chttp2_cancel_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                               kest_chttp2_stream *s, kest_status_code status, int send_rst) {
  // A RST_STREAM for a stream whose HEADERS never went out is a protocol error for
  // the peer: the stream does not exist there.
  if (send_rst && s->global.id != 0 && !s->global.write_closed &&
      (s->global.headers_handed_to_writer || !t->global.is_client)) {
    zup_slice_buffer_add(&t->global.qbuf,
                         kest_chttp2_rst_stream_create(
                             s->global.id, kest_chttp2_kest_status_to_http2_error(status)));
  }
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY);
  kest_chttp2_fake_status(exec_ctx, t, s, status, nullptr);
  kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 1);
}

namespace {

// Closes the stream with a status that the peer is told as well, where a cancel sends only
// RST_STREAM. The caller keeps its own reference to optional_message. Since
// kest_chttp2_fake_status releases one, an extra reference is taken before calling it.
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
  // A server that has not yet handed its headers to the writer must send them along with the
  // trailers, which then form the whole response.
  bool with_headers = !t->global.is_client && !sg->headers_handed_to_writer;
  kest_chttp2_encode_trailers_only(
      sg->id, static_cast<int>(status), msg, msg_len, with_headers, "application/kest",
      t->global.settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_MAX_FRAME_SIZE], &frames);
  zup_slice_buffer_add(
      &t->global.qbuf,
      zup_slice_from_copied_buffer(reinterpret_cast<const char *>(frames.data()), frames.size()));
  // The peer may still be sending. A reset with NO_ERROR, queued after the trailers, tells it to
  // stop without signalling a failure.
  if (!sg->read_closed) {
    zup_slice_buffer_add(&t->global.qbuf,
                         kest_chttp2_rst_stream_create(sg->id, KEST_CHTTP2_NO_ERROR));
  }
  zup_slice copy = optional_message ? zup_slice_ref(*optional_message) : zup_empty_slice();
  kest_chttp2_fake_status(exec_ctx, t, s, status, optional_message ? &copy : nullptr);
  kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 1);
}

// Takes a closed stream out of the transport's maps and lets waiting streams use its place. It
// changes the parser's map and state, so kest_chttp2_mark_stream_closed calls it only while no
// parse is active.
void remove_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_stream *s) {
  void *found = kest_chttp2_stream_map_delete(&t->parsing_stream_map, s->global.id);
  // Streams started by a client are added to new_stream_map and accepted ones to
  // parsing_stream_map, so both are tried. The stream must be in one of them.
  if (found == nullptr) found = kest_chttp2_stream_map_delete(&t->new_stream_map, s->global.id);
  ZUP_ASSERT(found == s);
  kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WRITABLE);
  s->global.in_stream_map = 0;
  // The parser may have stopped in the middle of a frame for this stream. It must not keep the
  // pointer, so it switches to skipping.
  if (t->parsing.stream_parsing == s) {
    t->parsing.stream_parsing = nullptr;
    kest_chttp2_parsing_become_skip_parser(exec_ctx, t);
  }
  if (s->parsing.current_message != nullptr) {
    kest_chttp2_incoming_byte_stream_finished(exec_ctx, s->parsing.current_message, 0, 0);
    s->parsing.current_message = nullptr;
  }
  // The test of closed keeps the transport from being closed a second time.
  if (kest_chttp2_unregister_stream(t, s) && t->global.sent_goaway && !t->closed) {
    kest_chttp2_close_transport_locked(exec_ctx, t);
  }
  // The count is taken afresh from both maps rather than decremented. It must be stored before the
  // call below, which compares it with the peer's limit.
  size_t count = kest_chttp2_stream_map_size(&t->parsing_stream_map) +
                 kest_chttp2_stream_map_size(&t->new_stream_map);
  ZUP_ASSERT(count <= UINT32_MAX);
  t->global.concurrent_stream_count = static_cast<uint32_t>(count);
  kest_chttp2_maybe_start_some_streams(exec_ctx, t);
}

}  // namespace

// Hands received data to the ops waiting for it, for each stream on the check list. Code that
// changes something such an op waits for must put the stream on that list, or the op is not looked
// at again. Trailing metadata comes last, so a message taken in this pass can empty the queue and
// let the trailers complete in the same pass.
void kest_chttp2_check_read_ops(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_stream *s;
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_CHECK_READ_OPS)) {
    kest_chttp2_stream_global *sg = &s->global;
    if (sg->recv_initial_metadata_finished != nullptr && sg->published_initial_metadata) {
      kest_chttp2_incoming_metadata_buffer_publish(&sg->received_initial_metadata,
                                                   sg->recv_initial_metadata);
      kest_chttp2_complete_closure_step(exec_ctx, &sg->recv_initial_metadata_finished, 1);
    }
    // Queued messages go before the end of the stream. A null message, meaning that no more will
    // come, is given only when the queue is empty and trailing metadata is published. Otherwise
    // the op stays pending.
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
      // After an error, unread messages are dropped so that they cannot hold back the status.
      // Without one, the trailers wait until the queue has been read, and each further
      // recv_message op puts the stream back on the check list.
      if (sg->seen_error) {
        while (kest_chttp2_incoming_byte_stream *bs =
                   kest_chttp2_incoming_frame_queue_pop(&sg->incoming_frames)) {
          kest_byte_stream_destroy(exec_ctx, &bs->base);
        }
      }
      if (sg->incoming_frames.head == nullptr) {
        kest_chttp2_incoming_metadata_buffer_publish(&sg->received_trailing_metadata,
                                                     sg->recv_trailing_metadata);
        kest_chttp2_complete_closure_step(exec_ctx, &sg->recv_trailing_metadata_finished, 1);
      }
    }
  }
}

namespace {

void do_nothing(kest_exec_ctx *, void *, bool) {}

// Starts the parts of one op with the transport locked. Each send or receive part except
// recv_message adds a step to on_complete and stores the closure in a field that stays non-null
// while the part is pending; the asserts permit one pending part of each kind. Cancel and close
// come first, so that sends in the same op already find write_closed set.
void perform_stream_op_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                              kest_chttp2_stream *s, kest_transport_stream_op *op) {
  kest_chttp2_stream_global *sg = &s->global;
  kest_closure *on_complete = op->on_complete;
  // A null closure field means that nothing is pending, so an op without a callback still needs a
  // real closure to store.
  if (on_complete == nullptr) on_complete = kest_closure_create(do_nothing, nullptr);
  on_complete->next = 2;  // the op's own step

  if (op->cancel_with_status != KEST_STATUS_OK)
    kest_chttp2_cancel_stream(exec_ctx, t, s, op->cancel_with_status, 1);
  if (op->close_with_status != KEST_STATUS_OK) {
    close_from_api(exec_ctx, t, s, op->close_with_status, op->optional_close_message);
  }
  if (op->send_initial_metadata != nullptr) {
    ZUP_ASSERT(sg->send_initial_metadata_finished == nullptr);
    add_step(on_complete);
    sg->send_initial_metadata_finished = on_complete;
    sg->send_initial_metadata = op->send_initial_metadata;
    // Sending an error status marks the stream as failed, which lets kest_chttp2_check_read_ops
    // discard unread messages once both sides are closed.
    if (batch_has_error_status(op->send_initial_metadata)) {
      sg->seen_error = 1;
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    }
    if (sg->write_closed) {
      sg->send_initial_metadata = nullptr;
      kest_chttp2_complete_closure_step(exec_ctx, &sg->send_initial_metadata_finished, 0);
    } else if (t->global.is_client) {
      ZUP_ASSERT(sg->id == 0);
      // No stream can be opened on a connection that is going away. The send step fails first,
      // then the cancel gives the call its status. No reset is asked for, as the stream has no id.
      if (t->global.received_goaway || t->closed) {
        sg->send_initial_metadata = nullptr;
        kest_chttp2_complete_closure_step(exec_ctx, &sg->send_initial_metadata_finished, 0);
        kest_chttp2_cancel_stream(exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
      } else {
        // A client stream gets its id only when the peer's limit permits. If that happens within
        // this call, the parts below already see a nonzero id.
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
      // Without an id the message simply stays in send_message. The stream becomes writable when
      // kest_chttp2_maybe_start_some_streams gives it an id.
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
      // With the write side closed, an empty batch loses nothing and counts as success, while one
      // with content fails.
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
    // This part reports through its own closure and adds no step, so on_complete can run before a
    // message arrives.
    ZUP_ASSERT(sg->recv_message_ready == nullptr);
    sg->recv_message_ready = op->recv_message_ready;
    sg->recv_message = op->recv_message;
    // A stream without an id is passed over here, since its windows are set when it starts.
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
  // The op's own step is taken off last. Until now it kept the counter at 2 or more, so the
  // closure could not run while parts were still being added. An op with no counted parts
  // completes here.
  kest_closure *own = on_complete;
  kest_chttp2_complete_closure_step(exec_ctx, &own, 1);
}

}  // namespace

// Serves both roles. For a client stream server_data is null and the id comes later; for an
// accepted stream it carries the id passed by kest_chttp2_parsing_accept_stream.
int kest_chttp2_init_stream(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs,
                            kest_stream_refcount *refcount, const void *server_data) {
  kest_chttp2_transport *t = as_transport(gt);
  kest_chttp2_stream *s = as_stream(gs);
  // Must come before the other setup. It makes the id 0, which means not started, and leaves the
  // pending closures null and the list flags clear.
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
  kest_chttp2_ref_transport(t);
  lock(t);
  kest_chttp2_register_stream(t, s);
  if (server_data != nullptr) {
    // Accepted streams are created from within the parser, which is why this one may be added to
    // the parser's own map during a parse.
    ZUP_ASSERT(t->parsing_active);
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server_data));
    s->global.id = id;
    s->parsing.id = id;
    s->global.outgoing_window =
        t->global.settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->global.max_recv_bytes =
        t->global.settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->parsing.incoming_window = s->global.max_recv_bytes;
    // The map refuses an id that is not above its last key, for example 5 after 7. The accepting
    // pointer then stays null and in_stream_map stays 0, as kest_chttp2_destroy_stream requires of
    // a stream that is in no map.
    if (t->accepting_stream != nullptr &&
        kest_chttp2_stream_map_add(&t->parsing_stream_map, id, s)) {
      *t->accepting_stream = s;
      s->global.in_stream_map = 1;
    }
  }
  unlock(exec_ctx, t);
  return 0;
}

void kest_chttp2_perform_stream_op(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs,
                                   kest_transport_stream_op *op) {
  kest_chttp2_transport *t = as_transport(gt);
  lock(t);
  perform_stream_op_locked(exec_ctx, t, as_stream(gs), op);
  unlock(exec_ctx, t);
}

// Releases what the stream holds. Leaving the lists and the registration touches state shared with
// the transport and needs the mutex. The stream's own queues and buffers are released after it is
// let go.
void kest_chttp2_destroy_stream(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs) {
  kest_chttp2_transport *t = as_transport(gt);
  kest_chttp2_stream *s = as_stream(gs);
  {
    zup_mu_guard guard(&t->mu);
    // Either both directions were closed, or the stream never got an id and the peer never heard
    // of it.
    ZUP_ASSERT((s->global.write_closed && s->global.read_closed) || s->global.id == 0);
    ZUP_ASSERT(!s->global.in_stream_map);
    if (kest_chttp2_unregister_stream(t, s) && t->global.sent_goaway && !t->closed) {
      kest_chttp2_close_transport_locked(exec_ctx, t);
    }
    // A running parse may be using this map, so it is searched only when none is active.
    if (!t->parsing_active && s->global.id != 0) {
      ZUP_ASSERT(kest_chttp2_stream_map_find(&t->parsing_stream_map, s->global.id) == nullptr);
    }
    kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WRITABLE);
    kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_UNANNOUNCED_INCOMING_WINDOW_AVAILABLE);
    kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_STALLED_BY_TRANSPORT);
    kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY);
  }
  // A list that still named this stream would be left with a dangling pointer, so the process
  // stops instead.
  for (int i = 0; i < STREAM_LIST_COUNT; i++) {
    if (s->included[i]) {
      zup_log(ZUP_ERROR, "%s stream %d still included in list %d",
              t->global.is_client ? "client" : "server", s->global.id, i);
      abort();
    }
  }
  while (kest_chttp2_incoming_byte_stream *bs =
             kest_chttp2_incoming_frame_queue_pop(&s->global.incoming_frames)) {
    kest_byte_stream_destroy(exec_ctx, &bs->base);
  }
  // An op still pending at this point would never have its closure run.
  ZUP_ASSERT(s->global.send_initial_metadata_finished == nullptr);
  ZUP_ASSERT(s->global.send_message_finished == nullptr);
  ZUP_ASSERT(s->global.send_trailing_metadata_finished == nullptr);
  ZUP_ASSERT(s->global.recv_initial_metadata_finished == nullptr);
  ZUP_ASSERT(s->global.recv_message_ready == nullptr);
  ZUP_ASSERT(s->global.recv_trailing_metadata_finished == nullptr);
  while (kest_chttp2_incoming_byte_stream *bs =
             kest_chttp2_incoming_frame_queue_pop(&s->parsing.data_frames)) {
    kest_byte_stream_destroy(exec_ctx, &bs->base);
  }
  kest_chttp2_incoming_metadata_buffer_destroy(&s->parsing.metadata_buffer[0]);
  kest_chttp2_incoming_metadata_buffer_destroy(&s->parsing.metadata_buffer[1]);
  kest_chttp2_incoming_metadata_buffer_destroy(&s->global.received_initial_metadata);
  kest_chttp2_incoming_metadata_buffer_destroy(&s->global.received_trailing_metadata);
  zup_slice_buffer_destroy(&s->writing.flow_controlled_buffer);
  // Gives back the reference taken in kest_chttp2_init_stream. It comes last because t may not
  // outlive it.
  kest_chttp2_unref_transport(exec_ctx, t);
}

// Counts off one step and queues the closure after the last one. An op with one part starts at 2 +
// 2 = 4. If that part fails the counter becomes 3, and the op's own step then makes it 1, which is
// below 2, so the closure runs with ok false. Bit 0 survives later successes. The caller's pointer
// is cleared, so completing the same step twice does nothing.
void kest_chttp2_complete_closure_step(kest_exec_ctx *exec_ctx, kest_closure **pclosure,
                                       int success) {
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

// Puts a locally made status into the received trailing metadata, so that the call ends with one
// even if the peer sent none. The metadata is left alone if it was already published and no op
// waits for it.
void kest_chttp2_fake_status(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                             kest_chttp2_stream *s, kest_status_code status, zup_slice *message) {
  (void)exec_ctx;
  kest_chttp2_stream_global *sg = &s->global;
  if (status != KEST_STATUS_OK) {
    sg->seen_error = 1;
    kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  }
  if (!sg->published_trailing_metadata || sg->recv_trailing_metadata_finished != nullptr) {
    if (!sg->received_trailing_metadata.published) {
      // An int prints as at most 11 characters, so 16 bytes also hold the terminator.
      char status_text[16];
      snprintf(status_text, sizeof(status_text), "%d", static_cast<int>(status));
      kest_chttp2_incoming_metadata_buffer_add(
          &sg->received_trailing_metadata,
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
  // Releases the caller's reference on every path, including those where the message was not used.
  if (message != nullptr) zup_slice_unref(*message);
}

// Closes one or both directions; closing a direction twice has no effect. Once both are closed,
// the reference taken in kest_chttp2_init_stream may be dropped here, so a caller that goes on
// using s needs one of its own.
void kest_chttp2_mark_stream_closed(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                    kest_chttp2_stream *s, int close_reads, int close_writes) {
  kest_chttp2_stream_global *sg = &s->global;
  if (sg->read_closed && sg->write_closed) return;
  kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
  if (close_reads && !sg->read_closed) {
    sg->read_closed = 1;
    // No more metadata will come, so what has arrived, even if it is nothing, counts as published
    // and waiting reads can finish.
    sg->published_initial_metadata = 1;
    sg->published_trailing_metadata = 1;
  }
  if (close_writes && !sg->write_closed) {
    sg->write_closed = 1;
    // The writer may still be using the pending sends, so they are not failed during a write. The
    // extra reference keeps the stream alive while it is on that list.
    if (t->writing_active) {
      kest_chttp2_stream_ref(s);
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_WRITING);
    } else {
      kest_chttp2_fail_pending_writes(exec_ctx, s);
    }
  }
  if (sg->read_closed && sg->write_closed) {
    kest_chttp2_list_remove(t, s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY);
    if (sg->id != 0 && sg->in_stream_map) {
      // The parser may be using the map and the stream, so removal is put off. Returning here also
      // skips the unref, and the stream keeps its reference while it waits.
      if (t->parsing_active) {
        kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_PARSING);
        return;
      }
      remove_stream(exec_ctx, t, s);
    }
    kest_stream_unref(exec_ctx, s->refcount);
  }
}

// Meant for a stream whose removal was put off during a parse. It does not drop the stream
// reference that was kept in that case.
void kest_chttp2_remove_closed_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                      kest_chttp2_stream *s) {
  remove_stream(exec_ctx, t, s);
}

// Gives ids to waiting client streams for as long as ids and the peer's concurrency limit permit.
// It is called when a stream is queued and again when one is removed.
void kest_chttp2_maybe_start_some_streams(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_transport_global *g = &t->global;
  if (!g->is_client) return;
  if (g->received_goaway || t->closed) {
    kest_chttp2_stream *s;
    while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY)) {
      kest_chttp2_cancel_stream(exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
    }
    return;
  }
  // The peer's limit is not known before its settings arrive, so streams stay on the list.
  if (!g->peer_settings_received) return;
  kest_chttp2_stream *s;
  // The pop must be the last condition. Tried earlier, it could take a stream off the list with no
  // id or place to give it.
  while (g->next_stream_id <= kMaxClientStreamId &&
         g->concurrent_stream_count <
             g->settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS] &&
         kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY)) {
    if (kest_http_trace) {
      zup_log(ZUP_DEBUG, "HTTP:%s: Allocating new kest_chttp2_stream %p to id %d",
              g->is_client ? "CLI" : "SVR", static_cast<void *>(s), g->next_stream_id);
    }
    ZUP_ASSERT(s->global.id == 0);
    s->global.id = s->parsing.id = g->next_stream_id;
    // Client ids are odd in HTTP/2, hence the step of 2.
    g->next_stream_id += 2;
    // Giving out 0x7ffffffd leaves next_stream_id at 0x7fffffff and reports the failure already,
    // although the loop can still hand out that last id.
    if (g->next_stream_id >= kMaxClientStreamId) {
      kest_chttp2_set_connectivity(exec_ctx, t, KEST_CHANNEL_TRANSIENT_FAILURE,
                                   "no_more_stream_ids");
    }
    s->global.outgoing_window =
        g->settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->parsing.incoming_window =
        g->settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE];
    s->global.max_recv_bytes =
        std::max(s->global.max_recv_bytes,
                 g->settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE]);
    // A parse may be reading parsing_stream_map, so new streams go into a map of their own. Ids
    // only go up here, which is the order the map demands.
    kest_chttp2_stream_map_add(&t->new_stream_map, s->global.id, s);
    s->global.in_stream_map = 1;
    g->concurrent_stream_count++;
    kest_chttp2_list_add_writable_stream(t, s);
  }
  // With the ids used up, streams still waiting can never start. If only the concurrency limit
  // ended the loop above, this test is false and they go on waiting.
  while (g->next_stream_id >= kMaxClientStreamId &&
         kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY)) {
    kest_chttp2_cancel_stream(exec_ctx, t, s, KEST_STATUS_UNAVAILABLE, 0);
  }
}

// Asks the accept callback to create a stream for an id. The callback has to reach
// kest_chttp2_init_stream before it returns, since that call fills in accepting. The result is
// null when no callback is set, no stream is created or the map refuses the id.
kest_chttp2_stream *kest_chttp2_parsing_accept_stream(kest_exec_ctx *exec_ctx,
                                                      kest_chttp2_transport *t, uint32_t id) {
  kest_chttp2_stream *accepting = nullptr;
  if (t->accept_stream == nullptr) return nullptr;
  ZUP_ASSERT(t->accepting_stream == nullptr);
  // This points to a local variable, so it is cleared again before returning.
  t->accepting_stream = &accepting;
  t->accept_stream(exec_ctx, t->accept_stream_user_data, &t->base,
                   reinterpret_cast<const void *>(static_cast<uintptr_t>(id)));
  t->accepting_stream = nullptr;
  return accepting;
}

// Finds only streams in the parser's map; one that is still in new_stream_map gives null.
kest_chttp2_stream *kest_chttp2_parsing_lookup_stream(kest_chttp2_transport *t, uint32_t id) {
  return static_cast<kest_chttp2_stream *>(kest_chttp2_stream_map_find(&t->parsing_stream_map, id));
}

void kest_chttp2_stream_ref(kest_chttp2_stream *s) { kest_stream_ref(s->refcount); }

void kest_chttp2_stream_unref(kest_exec_ctx *exec_ctx, kest_chttp2_stream *s) {
  kest_stream_unref(exec_ctx, s->refcount);
}

// A send that is not pending is skipped. Sends from the same op share one closure, so each takes
// off its own step and the closure runs once, as failed.
void kest_chttp2_fail_pending_writes(kest_exec_ctx *exec_ctx, kest_chttp2_stream *s) {
  kest_chttp2_complete_closure_step(exec_ctx, &s->global.send_initial_metadata_finished, 0);
  kest_chttp2_complete_closure_step(exec_ctx, &s->global.send_trailing_metadata_finished, 0);
  kest_chttp2_complete_closure_step(exec_ctx, &s->global.send_message_finished, 0);
}
