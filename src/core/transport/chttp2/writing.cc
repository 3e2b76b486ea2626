// The write pass: collect under the lock, frame outside it, report when the endpoint
// write completes. One endpoint write per pass.

#include <string.h>

#include <algorithm>

#include <kest/support/log.h>

#include "src/core/transport/chttp2/internal.h"
#include "src/core/transport/metadata_batch.h"
#include "src/core/transport/static_metadata.h"

// Moves due work from the global halves to the writing halves, so that kest_chttp2_perform_writes
// can frame it without the lock. Call it with the lock held and no pass running. A nonzero result
// means a pass must follow, since the work has already left the global side.
int kest_chttp2_unlocking_check_writes(kest_chttp2_transport *t) {
  kest_chttp2_transport_global *g = &t->global;
  kest_chttp2_transport_writing *w = &t->writing;

  // outbuf must be empty here, as kest_chttp2_cleanup_writing leaves it. Swapping puts the queued
  // control frames ahead of everything this pass adds.
  zup_slice_buffer_swap(&g->qbuf, &w->outbuf);
  ZUP_ASSERT(g->qbuf.count == 0);
  __atomic_store_n(&g->queued_control_frames, 0u, __ATOMIC_RELAXED);

  // Applied before the pass encodes any header, so the encoder keeps to the table size the peer
  // has set.
  kest_chttp2_hpack_compressor_set_max_table_size(
      &w->hpack_compressor,
      g->settings[KEST_PEER_SETTINGS][KEST_CHTTP2_SETTINGS_HEADER_TABLE_SIZE]);

  // While sent_local_settings is set, or a read pass is parsing, a changed setting stays dirty and
  // waits for a later pass.
  if (g->dirtied_local_settings && !g->sent_local_settings && !t->parsing_active) {
    zup_slice_buffer_add(
        &w->outbuf, kest_chttp2_settings_create(g->settings[KEST_SENT_SETTINGS],
                                                g->settings[KEST_LOCAL_SETTINGS],
                                                g->force_send_settings, KEST_CHTTP2_NUM_SETTINGS));
    g->force_send_settings = 0;
    g->dirtied_local_settings = 0;
    g->sent_local_settings = 1;
  }

  // The pass spends only the writing half. Credit that arrives meanwhile gathers in the global
  // half until the next collection.
  kest_chttp2_flow_move(KEST_CHTTP2_FLOW_SITE("write", g->is_client, 0), "transport_writing",
                        "outgoing_window", &w->outgoing_window, "transport_global",
                        "outgoing_window", &g->outgoing_window, KEST_CHTTP2_FLOW_CLAMPED);

  kest_chttp2_stream *s;
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WRITABLE)) {
    kest_chttp2_stream_global *sg = &s->global;
    kest_chttp2_stream_writing *sw = &s->writing;
    bool took_ref = false;
    // May be called several times for one stream (headers, message, trailers, window), yet takes a
    // single reference. kest_chttp2_cleanup_writing drops it.
    auto join_writing = [&]() {
      if (kest_chttp2_list_add_writing_stream(t, s) && !took_ref) {
        kest_chttp2_stream_ref(s);
        took_ref = true;
      }
    };
    sw->id = sg->id;
    sw->read_closed = sg->read_closed;
    kest_chttp2_flow_move(KEST_CHTTP2_FLOW_SITE("write", g->is_client, sg->id), "stream_writing",
                          "outgoing_window", &sw->outgoing_window, "stream_global",
                          "outgoing_window", &sg->outgoing_window, KEST_CHTTP2_FLOW_CLAMPED);

    // True once the headers are sent or in the writer's hands; message bytes and ordinary trailers
    // wait for it.
    bool headers_ready = sw->sent_initial_metadata || sw->send_initial_metadata != nullptr;
    if (!headers_ready && !sg->headers_handed_to_writer && sg->send_initial_metadata != nullptr) {
      sw->send_initial_metadata = sg->send_initial_metadata;
      sg->send_initial_metadata = nullptr;
      sg->headers_handed_to_writer = 1;
      headers_ready = true;
      join_writing();
    }
    // A server that answers with its status alone sends one header block that ends
    // the stream (trailers-only); otherwise its trailers would wait for headers that
    // never come.
    if (!headers_ready && !g->is_client && !sg->headers_handed_to_writer &&
        sg->send_message == nullptr && sg->send_trailing_metadata != nullptr) {
      sw->send_trailing_metadata = sg->send_trailing_metadata;
      sg->send_trailing_metadata = nullptr;
      // Blocks initial metadata that comes later: the block about to go out already ends the
      // stream. The write pass knows this case by sent_initial_metadata still being clear on a
      // server.
      sg->headers_handed_to_writer = 1;
      join_writing();
    }
    if (headers_ready) {
      // One message at a time: the previous one must be fully framed and its completion reported,
      // which is when cleanup clears sent_message.
      if (sg->send_message != nullptr && sw->send_message == nullptr &&
          sw->flow_controlled_buffer.length == 0 && !sw->sent_message) {
        // The prefix goes through the flow-controlled buffer because it counts against the windows
        // like the message bytes behind it.
        uint8_t *p =
            zup_slice_buffer_tiny_add(&sw->flow_controlled_buffer, KEST_CHTTP2_MESSAGE_PREFIX_SIZE);
        p[0] = (sg->send_message->flags & KEST_CHTTP2_MESSAGE_FLAG_COMPRESSED) ? 1 : 0;
        kest_chttp2_put_u32(p + 1, sg->send_message->length);
        // An empty message has no source to read, so message_pending alone records that its prefix
        // is still to be sent.
        sw->send_message = sg->send_message->length > 0 ? sg->send_message : nullptr;
        sw->stream_fetched = 0;
        sw->message_pending = 1;
        sg->send_message = nullptr;
      }
      if ((sw->send_message != nullptr || sw->flow_controlled_buffer.length > 0) &&
          sw->outgoing_window > 0) {
        // The stream has credit of its own but the connection has none, so it is parked until
        // connection credit returns.
        if (w->outgoing_window > 0) {
          join_writing();
        } else {
          kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_WRITING_STALLED_BY_TRANSPORT);
        }
      }
      // Trailers wait for the message to be fully framed.
      if (sg->send_trailing_metadata != nullptr && sg->send_message == nullptr) {
        // Handed over even if the writer still has message bytes left. The pass holds the trailers
        // back until those are framed, and having them early lets the last DATA frame end the
        // stream.
        sw->send_trailing_metadata = sg->send_trailing_metadata;
        sg->send_trailing_metadata = nullptr;
        join_writing();
      }
    }
    // Small grants are saved up until they exceed the minimum, and a stream whose reading side is
    // closed needs none.
    if (!sg->read_closed &&
        sg->unannounced_incoming_window_for_writing > KEST_CHTTP2_MIN_WINDOW_ANNOUNCE) {
      kest_chttp2_flow_move(KEST_CHTTP2_FLOW_SITE("write", g->is_client, sg->id), "stream_writing",
                            "announce_window", &sw->announce_window, "stream_global",
                            "unannounced_incoming_window_for_writing",
                            &sg->unannounced_incoming_window_for_writing, KEST_CHTTP2_FLOW_CLAMPED);
      join_writing();
    }
    // A stream that waits with pending work but could not join stays writable later
    // (a window update or settings change puts it back).
  }

  if (g->announce_incoming_window > 0) {
    // One WINDOW_UPDATE can carry only so much; whatever exceeds the limit stays in the counter
    // for the next pass.
    uint32_t announce = static_cast<uint32_t>(
        std::min<int64_t>(g->announce_incoming_window, KEST_CHTTP2_MAX_WINDOW));
    zup_slice_buffer_add(&w->outbuf, kest_chttp2_window_update_create(0, announce));
    kest_chttp2_flow_debit(KEST_CHTTP2_FLOW_SITE("write", g->is_client, 0), "transport_global",
                           "announce_incoming_window", &g->announce_incoming_window, "announced",
                           announce);
  }

  return w->outbuf.count > 0 || kest_chttp2_list_have_writing_streams(t);
}

namespace {

// Takes bytes of the message source into the flow-controlled buffer, up to `budget`.
void fetch_message_bytes(kest_exec_ctx *exec_ctx, kest_chttp2_stream_writing *sw, size_t budget) {
  // A budget of zero fetches nothing. The budget limits when a fetch starts; a slice may still
  // carry the buffer past it, and the rest waits there for a later turn.
  while (!sw->fetching && sw->send_message != nullptr &&
         sw->flow_controlled_buffer.length < budget &&
         sw->stream_fetched < sw->send_message->length) {
    zup_slice slice;
    if (kest_byte_stream_next(exec_ctx, sw->send_message, &slice, budget, nullptr)) {
      sw->stream_fetched += ZUP_SLICE_LENGTH(slice);
      // A null source with an empty buffer is how the write pass sees that the whole message is
      // framed.
      if (sw->stream_fetched >= sw->send_message->length) sw->send_message = nullptr;
      zup_slice_buffer_add(&sw->flow_controlled_buffer, slice);
    } else {
      // Every message source that reaches the transport answers at once.
      sw->fetching = 1;
    }
  }
}

// The response headers and the trailers in one block with END_STREAM. The trailing
// batch is only read: two cells on the stack lead into its list.
void encode_trailers_only(kest_chttp2_hpack_compressor *c, uint32_t id,
                          kest_metadata_batch *trailers, zup_slice_buffer *out) {
  // The chain runs from status to content_type to the trailers' own first cell, so the two added
  // fields lead the block. The cells live on the stack and must not be used after the encode call.
  kest_linked_mdelem content_type{KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST,
                                  trailers->list.head, nullptr, nullptr};
  kest_linked_mdelem status{KEST_MDELEM_STATUS_200, &content_type, nullptr, nullptr};
  kest_metadata_batch block;
  block.list.head = &status;
  // With no trailers, content_type is itself the last cell.
  block.list.tail = trailers->list.tail != nullptr ? trailers->list.tail : &content_type;
  block.deadline = trailers->deadline;
  kest_chttp2_encode_header(c, id, &block, 1, out);
}

}  // namespace

// Frames the collected streams using only the writing halves. Each turn gives a stream at most one
// budget of message bytes; a stream with more to send goes back on the list for another turn,
// within the same endpoint write.
void kest_chttp2_perform_writes(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                kest_endpoint *endpoint) {
  kest_chttp2_transport_writing *w = &t->writing;
  ZUP_ASSERT(w->outbuf.count > 0 || kest_chttp2_list_have_writing_streams(t));
  kest_chttp2_stream *s;
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WRITING)) {
    kest_chttp2_stream_writing *sw = &s->writing;
    // The smallest of the three limits: windows of 1000 for the stream and 300 for the connection
    // allow at most 300. A stream window can fall below zero when the peer lowers its initial
    // window size, hence the floor at zero.
    int64_t budget64 =
        std::min<int64_t>({KEST_CHTTP2_MAX_DATA_FRAME, sw->outgoing_window, w->outgoing_window});
    uint32_t budget = budget64 > 0 ? static_cast<uint32_t>(budget64) : 0;

    if (sw->send_initial_metadata != nullptr) {
      kest_chttp2_encode_header(&w->hpack_compressor, sw->id, sw->send_initial_metadata, 0,
                                &w->outbuf);
      sw->send_initial_metadata = nullptr;
      sw->sent_initial_metadata = 1;
    }
    if (sw->announce_window > 0) {
      zup_slice_buffer_add(&w->outbuf,
                           kest_chttp2_window_update_create(sw->id, sw->announce_window));
      kest_chttp2_flow_debit(KEST_CHTTP2_FLOW_SITE("write", w->is_client, sw->id), "stream_writing",
                             "announce_window", &sw->announce_window, "announce",
                             sw->announce_window);
    }
    fetch_message_bytes(exec_ctx, sw, budget);
    bool stalled_by_transport = false;
    while (sw->flow_controlled_buffer.length > 0 && budget > 0) {
      uint32_t n =
          static_cast<uint32_t>(std::min<size_t>(budget, sw->flow_controlled_buffer.length));
      bool last_of_message = sw->send_message == nullptr && n == sw->flow_controlled_buffer.length;
      // Empty trailers need no header block, so END_STREAM rides on the last DATA frame.
      bool is_eof = last_of_message && sw->send_trailing_metadata != nullptr &&
                    kest_metadata_batch_is_empty(sw->send_trailing_metadata);
      kest_chttp2_encode_data(sw->id, &sw->flow_controlled_buffer, n, is_eof, &w->outbuf);
      kest_chttp2_flow_debit(KEST_CHTTP2_FLOW_SITE("write", w->is_client, sw->id), "stream_writing",
                             "outgoing_window", &sw->outgoing_window, "send_bytes", n);
      kest_chttp2_flow_debit(KEST_CHTTP2_FLOW_SITE("write", w->is_client, 0), "transport_writing",
                             "outgoing_window", &w->outgoing_window, "send_bytes", n);
      budget -= n;
      if (is_eof) {
        sw->send_trailing_metadata = nullptr;
        sw->sent_trailing_metadata = 1;
      }
      if (last_of_message) {
        sw->sent_message = 1;
        sw->message_pending = 0;
      }
      if (budget == 0 && sw->flow_controlled_buffer.length == 0) break;
      fetch_message_bytes(exec_ctx, sw, budget);
    }
    if (sw->flow_controlled_buffer.length > 0 && budget == 0 && w->outgoing_window <= 0) {
      stalled_by_transport = true;
    }
    // A zero-length message whose prefix went out above is complete too.
    if (sw->message_pending && sw->send_message == nullptr &&
        sw->flow_controlled_buffer.length == 0) {
      sw->sent_message = 1;
      sw->message_pending = 0;
    }
    // Trailers go last, after every message byte and any pending prefix. They take one of three
    // forms: a combined block if a server sent no headers, an empty DATA frame with END_STREAM if
    // there are no fields, or a plain header block.
    if (sw->flow_controlled_buffer.length == 0 && sw->send_message == nullptr &&
        sw->send_trailing_metadata != nullptr && !sw->message_pending) {
      if (!w->is_client && !sw->sent_initial_metadata) {
        encode_trailers_only(&w->hpack_compressor, sw->id, sw->send_trailing_metadata, &w->outbuf);
      } else if (kest_metadata_batch_is_empty(sw->send_trailing_metadata)) {
        kest_chttp2_encode_data(sw->id, &sw->flow_controlled_buffer, 0, 1, &w->outbuf);
      } else {
        kest_chttp2_encode_header(&w->hpack_compressor, sw->id, sw->send_trailing_metadata, 1,
                                  &w->outbuf);
      }
      // The response is complete while the client may still be sending, so NO_ERROR asks it to
      // stop without marking the call as failed.
      if (!w->is_client && !sw->read_closed) {
        zup_slice_buffer_add(&w->outbuf,
                             kest_chttp2_rst_stream_create(sw->id, KEST_CHTTP2_NO_ERROR));
      }
      sw->send_trailing_metadata = nullptr;
      sw->sent_trailing_metadata = 1;
    }
    bool more =
        sw->flow_controlled_buffer.length > 0 || (sw->send_message != nullptr && !sw->fetching);
    if (more && sw->outgoing_window > 0 && !stalled_by_transport) {
      if (w->outgoing_window > 0) {
        // The reference from the collection still covers the stream, so none is added. It skips
        // the written list for now, which keeps its completion to one report per pass.
        kest_chttp2_list_add_writing_stream(t, s);
        continue;
      }
      stalled_by_transport = true;
    }
    if (stalled_by_transport)
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_WRITING_STALLED_BY_TRANSPORT);
    // A stalled stream goes on this list as well: the stalled list is for its remaining bytes,
    // this one for reporting what was sent and dropping the reference.
    kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_WRITTEN);
  }

  ZUP_ASSERT(endpoint);
  // With nothing to write the callback is still queued, so kest_chttp2_terminate_writing ends the
  // pass on both paths.
  if (w->outbuf.count > 0) {
    kest_endpoint_write(exec_ctx, endpoint, &w->outbuf, &w->done_cb);
  } else {
    kest_exec_ctx_enqueue(exec_ctx, &w->done_cb, true, nullptr);
  }
}

void kest_chttp2_cleanup_writing(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  // Credit that arrived during the pass waits in the global part.
  kest_chttp2_list_flush_writing_stalled_by_transport(
      t, t->writing.outgoing_window + t->global.outgoing_window > 0);
  kest_chttp2_stream *s;
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_WRITTEN)) {
    kest_chttp2_stream_global *sg = &s->global;
    kest_chttp2_stream_writing *sw = &s->writing;
    if (sw->sent_initial_metadata) {
      kest_chttp2_complete_closure_step(exec_ctx, &sg->send_initial_metadata_finished, 1);
    }
    // Reset after each report, as a stream can carry many messages. sent_initial_metadata stays
    // set because later passes read it to decide whether the headers are out.
    if (sw->sent_message) {
      ZUP_ASSERT(sw->send_message == nullptr);
      kest_chttp2_complete_closure_step(exec_ctx, &sg->send_message_finished, 1);
      sw->sent_message = 0;
      // The next message (if the call sent one meanwhile) may now be framed.
      if (sg->send_message != nullptr || sg->send_trailing_metadata != nullptr) {
        kest_chttp2_list_add_writable_stream(t, s);
      }
    }
    if (sw->sent_trailing_metadata) {
      kest_chttp2_complete_closure_step(exec_ctx, &sg->send_trailing_metadata_finished, 1);
      // Trailers from a server end both directions; those from a client end only its sending side.
      kest_chttp2_mark_stream_closed(exec_ctx, t, s, !t->global.is_client, 1);
    }
    kest_chttp2_stream_unref(exec_ctx, s);
  }
  // Leaves outbuf empty, as the swap in the next collection requires.
  zup_slice_buffer_reset_and_unref(&t->writing.outbuf);
}
