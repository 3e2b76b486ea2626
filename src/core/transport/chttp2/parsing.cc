// The read pass: the deframer, header-block setup, and publishing what a pass learned.

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include "src/core/transport/chttp2/internal.h"
#include "src/core/transport/chttp2/timeout_encoding.h"
#include "src/core/transport/header_redaction.h"
#include "src/core/transport/metadata.h"
#include "src/core/transport/static_metadata.h"

namespace {

// Turns the bytes of a chttp2 connection into frames, hands each payload to the parser for its
// type, and then publishes the results. kest_chttp2_prepare_to_read copies the settings and
// windows a pass needs into t->parsing, kest_chttp2_perform_read consumes one slice, and
// kest_chttp2_publish_reads moves what was learned into t->global and the streams. Parsers return
// a verdict that apply_verdict turns into a stream reset or a connection error. Streams touched on
// the way sit on the PARSING_SEEN list, which is how publishing finds them.
constexpr char kPreface[] = KEST_CHTTP2_CLIENT_PREFACE;
// The minus one drops the string's terminating NUL, which is not sent on the wire.
constexpr uint32_t kPrefaceLength = sizeof(kPreface) - 1;
// deframe_state is one running byte count. Below kPrefaceLength it indexes the preface, from 24 to
// 32 it selects header_bytes[0] to header_bytes[8], and at 33 the nine-byte frame header is
// complete.
constexpr uint32_t kFrameHeaderStart = 24;
constexpr uint32_t kFrameHeaderEnd = 33;  // state 33: payload

kest_chttp2_parse_error protocol_error(const char *reason) {
  return kest_chttp2_connection_error(KEST_CHTTP2_PROTOCOL_ERROR, reason);
}

// kest_chttp2_publish_reads visits only streams on this list, so code that changes s->parsing must
// see to it that the stream gets here, or the change stays unpublished.
void add_parsing_seen(kest_chttp2_transport *t, kest_chttp2_stream *s) {
  kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_PARSING_SEEN);
}

void become_skip(kest_chttp2_transport *t);

// The one place where a parser's verdict becomes a frame for the peer. A stream error
// resets the frame's stream (RST_STREAM with the code) and skips the rest of the
// frame; a connection error is kept, the first of the pass, for the GOAWAY that ends
// the connection after the pass. Returns 0 when the connection ends.
int apply_verdict(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, kest_chttp2_parse_error err) {
  if (!kest_chttp2_parse_failed(err)) return 1;
  kest_chttp2_transport_parsing *p = &t->parsing;
  if (err.stream_only) {
    // Read before the parser is swapped: for a header frame the swap goes through
    // skip_header_frame, which clears stream_parsing.
    kest_chttp2_stream *s = p->stream_parsing;
    kest_chttp2_parsing_become_skip_parser(exec_ctx, t);
    if (s != nullptr) {
      // A reset of our own is recorded like one from the peer, except that peer_reset stays unset.
      // Publishing then closes the stream, and received_close makes init_data_frame_parser skip
      // DATA still in flight.
      s->parsing.saw_rst_stream = 1;
      s->parsing.received_close = 1;
      s->parsing.rst_stream_reason = err.code;
      add_parsing_seen(t, s);
    }
    // The id comes from the frame header, so the reset goes out even when no stream object was
    // found.
    if (p->incoming_stream_id != 0) {
      kest_chttp2_parsing_queue_control(
          t, kest_chttp2_rst_stream_create(p->incoming_stream_id, err.code));
    }
    return 1;
  }
  if (p->connection_error_code == KEST_CHTTP2_NO_ERROR) {
    p->connection_error_code = err.code;
    p->connection_error_text = err.reason != nullptr ? err.reason : "parse error";
  }
  return 0;
}

// --- frame parser adapters ----------------------------------------------------------

kest_chttp2_parse_error skip_parser(kest_exec_ctx *, void *, kest_chttp2_transport *,
                                    kest_chttp2_stream *, zup_slice, int) {
  // Nothing needs counting here: kest_chttp2_perform_read tracks the remaining frame size, so
  // ignored bytes still lead to the next frame header.
  return KEST_CHTTP2_PARSE_OK;
}

// Context for the three data callbacks below. It lives on the stack of one data_parser call, so
// nothing may keep a pointer to it.
struct data_event_target {
  kest_exec_ctx *exec_ctx;
  kest_chttp2_transport *t;
  kest_chttp2_stream *s;
  zup_slice piece;
};

// Starts a message whose length is already known from its prefix. The new byte stream is given
// sp->data_frames, the queue that kest_chttp2_publish_reads merges into the stream's incoming
// frames. current_message lives in the stream, so a message can continue in a later slice or DATA
// frame.
void data_begin_message(void *user_data, uint32_t length, uint32_t flags) {
  auto *d = static_cast<data_event_target *>(user_data);
  kest_chttp2_stream_parsing *sp = &d->s->parsing;
  sp->current_message =
      kest_chttp2_incoming_byte_stream_create(d->t, d->s, length, flags, &sp->data_frames);
  add_parsing_seen(d->t, d->s);
}

void data_message_bytes(void *user_data, const uint8_t *begin, const uint8_t *end) {
  auto *d = static_cast<data_event_target *>(user_data);
  const uint8_t *start = ZUP_SLICE_START_PTR(d->piece);
  // The pointers are turned back into offsets within the piece. If message bytes start 5 bytes
  // into a 100-byte piece and run to its end, the sub-slice is 5 to 100.
  zup_slice sub =
      zup_slice_sub(d->piece, static_cast<size_t>(begin - start), static_cast<size_t>(end - start));
  kest_chttp2_incoming_byte_stream_push(d->exec_ctx, d->s->parsing.current_message, sub);
  add_parsing_seen(d->t, d->s);
}

// Clears current_message after finishing it, so the stream's parsing state no longer points at a
// completed message.
void data_end_message(void *user_data) {
  auto *d = static_cast<data_event_target *>(user_data);
  kest_chttp2_incoming_byte_stream_finished(d->exec_ctx, d->s->parsing.current_message, 1, 1);
  d->s->parsing.current_message = nullptr;
}

kest_chttp2_parse_error data_parser(kest_exec_ctx *exec_ctx, void *parser_data,
                                    kest_chttp2_transport *t, kest_chttp2_stream *s,
                                    zup_slice slice, int is_last) {
  auto *p = static_cast<kest_chttp2_data_parser *>(parser_data);
  // END_STREAM counts only with the last piece of the frame. The stream needs no listing here,
  // because parse_frame_slice lists it on success and apply_verdict does so on a stream error.
  if (is_last && p->frame_ends_stream) s->parsing.received_close = 1;
  // The parser's byte ranges must point into target.piece itself: an inline slice
  // carries its bytes, so every copy of it has its own.
  data_event_target target{exec_ctx, t, s, slice};
  kest_chttp2_data_events events{&target, data_begin_message, data_message_bytes, data_end_message};
  return kest_chttp2_data_parser_parse(p, &events, ZUP_SLICE_START_PTR(target.piece),
                                       ZUP_SLICE_END_PTR(target.piece), is_last);
}

kest_chttp2_parse_error settings_parser(kest_exec_ctx *, void *, kest_chttp2_transport *t,
                                        kest_chttp2_stream *, zup_slice slice, int is_last) {
  // The values were given their destination, t->parsing.settings, when init_frame_parser began the
  // frame. They reach the global settings only in kest_chttp2_publish_reads.
  kest_chttp2_settings_parser *p = &t->parsing.simple.settings;
  kest_chttp2_parse_error err = kest_chttp2_settings_parser_parse(
      p, ZUP_SLICE_START_PTR(slice), ZUP_SLICE_END_PTR(slice), is_last);
  if (kest_chttp2_parse_failed(err)) return err;
  if (is_last) {
    // Added rather than assigned, since one pass can hold several SETTINGS frames. Zeroing the
    // parser's own figure keeps it from being added twice.
    t->parsing.initial_window_update += p->initial_window_update;
    p->initial_window_update = 0;
    if (p->complete) {
      t->parsing.settings_updated = 1;
      kest_chttp2_parsing_queue_control(t, kest_chttp2_settings_ack_create());
    }
  }
  return KEST_CHTTP2_PARSE_OK;
}

// Waits for the last piece, because the 8 opaque bytes may be split between slices. A ping from
// the peer is answered with the same bytes and the ACK argument set, while an ACK is matched to a
// ping of ours. Each answer counts toward the control frame limit in parse_frame_slice.
kest_chttp2_parse_error ping_parser(kest_exec_ctx *exec_ctx, void *, kest_chttp2_transport *t,
                                    kest_chttp2_stream *, zup_slice slice, int is_last) {
  kest_chttp2_ping_parser *p = &t->parsing.simple.ping;
  kest_chttp2_ping_parser_parse(p, ZUP_SLICE_START_PTR(slice), ZUP_SLICE_END_PTR(slice), is_last);
  if (is_last) {
    if (p->is_ack) {
      kest_chttp2_ack_ping(exec_ctx, t, p->opaque_8bytes);
    } else {
      kest_chttp2_parsing_queue_control(t, kest_chttp2_ping_create(1, p->opaque_8bytes));
    }
  }
  return KEST_CHTTP2_PARSE_OK;
}

kest_chttp2_parse_error rst_stream_parser(kest_exec_ctx *, void *, kest_chttp2_transport *t,
                                          kest_chttp2_stream *s, zup_slice slice, int is_last) {
  kest_chttp2_rst_stream_parser *p = &t->parsing.simple.rst_stream;
  kest_chttp2_rst_stream_parser_parse(p, ZUP_SLICE_START_PTR(slice), ZUP_SLICE_END_PTR(slice),
                                      is_last);
  // The error code is complete only with the last piece, so no stream state changes before that.
  if (is_last && s != nullptr) {
    s->parsing.received_close = 1;
    s->parsing.saw_rst_stream = 1;
    // Set only here, which lets kest_chttp2_publish_reads charge the peer for its own resets and
    // not for those apply_verdict makes.
    s->parsing.peer_reset = 1;
    s->parsing.rst_stream_reason = kest_chttp2_rst_stream_parser_reason(p);
    add_parsing_seen(t, s);
  }
  return KEST_CHTTP2_PARSE_OK;
}

// Credits the parsing copy of a send window: the connection's for stream 0, otherwise the
// stream's. The sum is not limited here. kest_chttp2_publish_reads compares it with the maximum
// once it can add the global part. An update for a stream that is already gone is parsed and then
// dropped.
kest_chttp2_parse_error window_update_parser(kest_exec_ctx *, void *, kest_chttp2_transport *t,
                                             kest_chttp2_stream *s, zup_slice slice, int is_last) {
  kest_chttp2_window_update_parser *p = &t->parsing.simple.window_update;
  kest_chttp2_parse_error err = kest_chttp2_window_update_parser_parse(
      p, ZUP_SLICE_START_PTR(slice), ZUP_SLICE_END_PTR(slice), is_last);
  if (kest_chttp2_parse_failed(err)) return err;
  if (is_last) {
    if (t->parsing.incoming_stream_id == 0) {
      kest_chttp2_flow_credit(KEST_CHTTP2_FLOW_SITE("parse", t->parsing.is_client, 0),
                              "transport_parsing", "outgoing_window", &t->parsing.outgoing_window,
                              "received_update", p->amount, KEST_CHTTP2_FLOW_UNCLAMPED);
    } else if (s != nullptr) {
      kest_chttp2_flow_credit(KEST_CHTTP2_FLOW_SITE("parse", t->parsing.is_client, s->parsing.id),
                              "stream_parsing", "outgoing_window", &s->parsing.outgoing_window,
                              "received_update", p->amount, KEST_CHTTP2_FLOW_UNCLAMPED);
      add_parsing_seen(t, s);
    }
  }
  return KEST_CHTTP2_PARSE_OK;
}

kest_chttp2_parse_error goaway_parser(kest_exec_ctx *, void *, kest_chttp2_transport *t,
                                      kest_chttp2_stream *, zup_slice slice, int is_last) {
  kest_chttp2_goaway_parser *p = &t->parsing.goaway_parser;
  kest_chttp2_goaway_parser_parse(p, ZUP_SLICE_START_PTR(slice), ZUP_SLICE_END_PTR(slice), is_last);
  if (is_last) {
    uint32_t len;
    // The debug text leaves the parser here and its ownership passes to goaway_text, whose slice
    // releases it with zup_free.
    uint8_t *debug = kest_chttp2_goaway_parser_take_debug(p, &len);
    t->parsing.goaway_received = 1;
    t->parsing.goaway_error = p->error_code;
    t->parsing.goaway_last_stream_id = p->last_stream_id;
    // A second GOAWAY in the same pass replaces the first, so the text held until now must be
    // released.
    zup_slice_unref(t->parsing.goaway_text);
    t->parsing.goaway_text =
        debug == nullptr ? zup_empty_slice() : zup_slice_new(debug, len, zup_free);
  }
  return KEST_CHTTP2_PARSE_OK;
}

// --- header blocks ------------------------------------------------------------------

void on_header_not_needed(void *, kest_mdelem *md) { kest_mdelem_unref(md); }

// Also serves as the key under which on_initial_header stores and finds the decoded timeout on a
// metadata element, so both calls must pass this same function.
void free_timeout(void *p) { zup_free(p); }

// Does nothing unless tracing is on. The value goes to the log by way of
// kest_header_value_for_trace, which gets the key too and so can treat headers differently.
void trace_header(kest_chttp2_transport *t, kest_chttp2_stream *s, const char *kind,
                  kest_mdelem *md) {
  if (!kest_http_trace) return;
  const char *key = kest_mdstr_as_c_string(md->key);
  zup_log(ZUP_INFO, "HTTP:%d:%s:%s: %s: %s", s->parsing.id, kind,
          t->parsing.is_client ? "CLI" : "SVR", key,
          kest_header_value_for_trace(key, kest_mdstr_as_c_string(md->value)));
}

// Receives each decoded field of a first header block and takes over the reference to md: the
// timeout branch releases it, the other hands it to metadata_buffer[0].
void on_initial_header(void *tp, kest_mdelem *md) {
  auto *t = static_cast<kest_chttp2_transport *>(tp);
  kest_chttp2_stream *s = t->parsing.stream_parsing;
  ZUP_ASSERT(s != nullptr);
  trace_header(t, s, "HDR", md);
  // Keys and elements are compared by pointer, which works only because equal ones are the same
  // object. A status element other than the shared one for status 0 marks the stream as failed.
  if (md->key == KEST_MDSTR_KEST_STATUS && md != KEST_MDELEM_KEST_STATUS_0)
    s->parsing.seen_error = 1;
  if (md->key == KEST_MDSTR_KEST_TIMEOUT) {
    // The decoded duration is kept on the element, so an element that turns up again need not have
    // its text parsed again.
    auto *cached = static_cast<zup_timespec *>(kest_mdelem_get_user_data(md, free_timeout));
    if (cached == nullptr) {
      zup_timespec value;
      const char *text = kest_mdstr_as_c_string(md->value);
      if (!kest_chttp2_decode_timeout(text, &value)) {
        zup_log(ZUP_ERROR, "Ignoring bad timeout value '%s'", text);
        // An unreadable timeout does not fail the request: an infinite span takes its place, so
        // the header sets no effective limit.
        value = zup_inf_future(ZUP_TIMESPAN);
      }
      cached = static_cast<zup_timespec *>(zup_malloc(sizeof(zup_timespec)));
      *cached = value;
      kest_mdelem_set_user_data(md, free_timeout, cached);
      // Read back after storing, so that the pointer used below is the one the element really
      // holds and not merely the one offered to it.
      cached = static_cast<zup_timespec *>(kest_mdelem_get_user_data(md, free_timeout));
    }
    // The header carries a span, not a point in time. The cached span is added to the present
    // clock for each request: 5 seconds received at time 100 gives a deadline of 105, and the same
    // element at time 200 gives 205.
    kest_chttp2_incoming_metadata_buffer_set_deadline(
        &s->parsing.metadata_buffer[0], zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), *cached));
    kest_mdelem_unref(md);
  } else {
    kest_chttp2_incoming_metadata_buffer_add(&s->parsing.metadata_buffer[0], md);
  }
  add_parsing_seen(t, s);
}

// Counterpart of on_initial_header for trailers. Fields go to metadata_buffer[1], and a timeout
// key gets no special treatment.
void on_trailing_header(void *tp, kest_mdelem *md) {
  auto *t = static_cast<kest_chttp2_transport *>(tp);
  kest_chttp2_stream *s = t->parsing.stream_parsing;
  ZUP_ASSERT(s != nullptr);
  trace_header(t, s, "TRL", md);
  if (md->key == KEST_MDSTR_KEST_STATUS && md != KEST_MDELEM_KEST_STATUS_0)
    s->parsing.seen_error = 1;
  kest_chttp2_incoming_metadata_buffer_add(&s->parsing.metadata_buffer[1], md);
  add_parsing_seen(t, s);
}

// A response whose first header block ends the stream carries no initial metadata: that
// block is its trailers (with the status), whatever the call asked to receive.
bool is_trailers_only(const kest_chttp2_transport *t, const kest_chttp2_stream *s) {
  // header_eof holds the END_STREAM flag of the current HEADERS frame, so it must be set before
  // this is asked. init_header_frame_parser does that before it picks a callback.
  return t->parsing.is_client && s->parsing.header_frames_received == 0 && t->parsing.header_eof;
}

// HEADERS and CONTINUATION payloads, after padding and priority are stripped.
kest_chttp2_parse_error header_parser(kest_exec_ctx *, void *parser_data, kest_chttp2_transport *t,
                                      kest_chttp2_stream *s, zup_slice slice, int is_last) {
  auto *hp = static_cast<kest_chttp2_hpack_parser *>(parser_data);
  const uint8_t *cur = ZUP_SLICE_START_PTR(slice);
  const uint8_t *end = ZUP_SLICE_END_PTR(slice);
  // Runs for every piece, since padding and priority bytes can be split between slices.
  // header_payload remembers the position, and cur and end come back covering only HPACK data.
  kest_chttp2_parse_error err =
      kest_chttp2_frame_payload_next(&t->parsing.header_payload, &cur, &end);
  if (kest_chttp2_parse_failed(err)) return err;
  err = kest_chttp2_hpack_parser_parse(hp, cur, end);
  if (kest_chttp2_parse_failed(err)) return err;
  // The steps below belong to the end of the frame, and most of them also wait for END_HEADERS.
  // Until then, fields only gather in the metadata buffers.
  if (!is_last) return KEST_CHTTP2_PARSE_OK;
  if (hp->ends_header_block) {
    err = kest_chttp2_hpack_parser_end_header_block(hp);
    if (kest_chttp2_parse_failed(err)) return err;
    // Moves a trailers-only response past the initial slot. The count goes from 0 to 1, so n below
    // is 1, got_metadata_on_parse[1] is set, and the count ends at 2. This agrees with
    // init_header_frame_parser, which chose on_trailing_header for the same case.
    if (s != nullptr && is_trailers_only(t, s)) s->parsing.header_frames_received = 1;
    // A second header block is the trailers: only END_STREAM may follow them.
    if (s != nullptr && s->parsing.header_frames_received == 1 && !hp->ends_stream) {
      zup_log(ZUP_ERROR, "trailers without END_STREAM on stream %u", s->parsing.id);
      // The HPACK parser's frame is ended on this exit as well, so its state is ready for the next
      // header frame although the stream is being reset.
      kest_chttp2_hpack_parser_end_frame(hp);
      return kest_chttp2_stream_error(KEST_CHTTP2_PROTOCOL_ERROR, "trailers without END_STREAM");
    }
    if (s != nullptr) {
      uint8_t n = s->parsing.header_frames_received;
      // Slot 0 stands for initial metadata and slot 1 for trailers. The test keeps the index
      // within those two.
      if (n < 2) s->parsing.got_metadata_on_parse[n] = 1;
      s->parsing.header_frames_received++;
      add_parsing_seen(t, s);
    }
  }
  // ends_stream is set only along with END_HEADERS, so a block that goes on in CONTINUATION frames
  // does not close the stream early.
  if (hp->ends_stream && s != nullptr) s->parsing.received_close = 1;
  kest_chttp2_hpack_parser_end_frame(hp);
  return KEST_CHTTP2_PARSE_OK;
}

void set_header_flags(kest_chttp2_transport *t) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  uint8_t ends_block = (p->incoming_frame_flags & KEST_CHTTP2_DATA_FLAG_END_HEADERS) != 0;
  p->hpack_parser.ends_header_block = ends_block;
  // END_STREAM arrives on HEADERS but takes effect when the block ends. HEADERS with END_STREAM
  // and no END_HEADERS gives 0 here; a later CONTINUATION with END_HEADERS then gives the
  // remembered header_eof, 1.
  p->hpack_parser.ends_stream = ends_block ? p->header_eof : 0;
}

// The header block is decoded (to keep the HPACK table in step with the peer) and its
// fields dropped.
void skip_header_frame(kest_chttp2_transport *t) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  p->parser = header_parser;
  p->parser_data = &p->hpack_parser;
  // With no stream set, header_parser gets a null s and changes no stream state. The same parser
  // still runs, so the dynamic table sees every entry.
  p->stream_parsing = nullptr;
  p->hpack_parser.header_callback = on_header_not_needed;
  p->hpack_parser.header_callback_arg = nullptr;
  set_header_flags(t);
}

// Answers a stream the peer may not open with RST_STREAM and skips its headers.
void refuse_stream(kest_chttp2_transport *t, uint32_t id) {
  // The id is not in the stream map at this point, so CONTINUATION frames of the same block take
  // the null-stream path in init_header_frame_parser and are skipped too.
  kest_chttp2_parsing_queue_control(t,
                                    kest_chttp2_rst_stream_create(id, KEST_CHTTP2_REFUSED_STREAM));
  skip_header_frame(t);
}

// Picks the stream and the callback for a HEADERS or CONTINUATION frame, and on a server opens the
// stream. Each exit without an error leaves header_parser installed, even when the fields are
// unwanted, because the HPACK state is shared by the whole connection and a block left undecoded
// would corrupt later ones.
kest_chttp2_parse_error init_header_frame_parser(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                                 int is_continuation) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  uint8_t flags = p->incoming_frame_flags;
  uint32_t id = p->incoming_stream_id;
  if (id == 0) {
    zup_log(ZUP_ERROR, "HEADERS on stream 0");
    return protocol_error("HEADERS on stream 0");
  }
  if (is_continuation) {
    // Bounds the frames of one block. With a limit of N, CONTINUATION number N+1 ends the
    // connection; the next HEADERS frame starts again from 0.
    if (++p->continuation_frames > KEST_CHTTP2_MAX_CONTINUATION_FRAMES) {
      zup_log(ZUP_ERROR, "more than %d CONTINUATION frames in one header block",
              KEST_CHTTP2_MAX_CONTINUATION_FRAMES);
      return kest_chttp2_connection_error(KEST_CHTTP2_ENHANCE_YOUR_CALM,
                                          "too many CONTINUATION frames");
    }
  } else {
    p->continuation_frames = 0;
  }
  // While this is nonzero, init_frame_parser accepts nothing but CONTINUATION on this stream. The
  // frame that carries END_HEADERS resets it to 0.
  p->expect_continuation_stream_id = (flags & KEST_CHTTP2_DATA_FLAG_END_HEADERS) ? 0 : id;
  if (!is_continuation) {
    // Only HEADERS sets this. CONTINUATION has no END_STREAM flag, so the value must last to the
    // end of the block.
    p->header_eof = (flags & KEST_CHTTP2_DATA_FLAG_END_STREAM) != 0;
    // The priority fields are a 4-byte stream dependency and a 1-byte weight.
    uint32_t skip = (flags & KEST_CHTTP2_FLAG_HAS_PRIORITY) ? 5 : 0;
    kest_chttp2_parse_error err = kest_chttp2_frame_payload_begin(
        &p->header_payload, p->incoming_frame_size, (flags & KEST_CHTTP2_FLAG_PADDED) != 0, skip);
    if (kest_chttp2_parse_failed(err)) return err;
  } else {
    kest_chttp2_frame_payload_begin(&p->header_payload, p->incoming_frame_size, 0, 0);
  }

  kest_chttp2_stream *s = kest_chttp2_parsing_lookup_stream(t, id);
  if (s == nullptr) {
    if (is_continuation) {
      zup_log(ZUP_ERROR, "kest_chttp2_stream disbanded before CONTINUATION received");
      skip_header_frame(t);
      return KEST_CHTTP2_PARSE_OK;
    }
    if (p->is_client) {
      // An odd id below next_stream_id is one of our own streams that has since gone away, which
      // is normal and not logged.
      if (!((id & 1) && id < p->next_stream_id)) {
        zup_log(ZUP_ERROR, "ignoring new kest_chttp2_stream creation on client");
      }
      skip_header_frame(t);
      return KEST_CHTTP2_PARSE_OK;
    }
    // HTTP/2 gives odd ids to clients and even ids to servers.
    if ((id & 1) == 0) {
      zup_log(ZUP_ERROR, "ignoring kest_chttp2_stream with non-client generated index %d", id);
      return protocol_error("client stream with an even id");
    }
    if (id <= p->last_incoming_stream_id) {
      // A stream that was open (and is now closed or reset), or a peer reusing ids:
      // decoded and dropped either way.
      zup_log(ZUP_ERROR,
              "ignoring out of order new kest_chttp2_stream request on server; last "
              "kest_chttp2_stream id=%d, "
              "new kest_chttp2_stream id=%d",
              p->last_incoming_stream_id, id);
      skip_header_frame(t);
      return KEST_CHTTP2_PARSE_OK;
    }
    // Recorded before the stream can be refused. A refused id is thereby used up: a later HEADERS
    // on it is out of order, and other frames on it are not treated as being on an idle stream.
    // last_accepted_stream_id advances separately, only after acceptance.
    p->last_incoming_stream_id = id;
    if (p->sent_goaway) {
      refuse_stream(t, id);
      return KEST_CHTTP2_PARSE_OK;
    }
    // Refuses once the map is full: with a limit of 100 and 100 streams in the map, the next one
    // gets REFUSED_STREAM.
    if (kest_chttp2_stream_map_size(&t->parsing_stream_map) >= p->max_concurrent_streams) {
      refuse_stream(t, id);
      return KEST_CHTTP2_PARSE_OK;
    }
    s = kest_chttp2_parsing_accept_stream(exec_ctx, t, id);
    if (s == nullptr) {
      zup_log(ZUP_ERROR, "kest_chttp2_stream not accepted");
      skip_header_frame(t);
      return KEST_CHTTP2_PARSE_OK;
    }
    p->last_accepted_stream_id = id;
  }
  // Set before the closed check, but skip_header_frame clears it again, so a late block cannot
  // alter a closed stream.
  p->stream_parsing = s;
  if (s->parsing.received_close) {
    zup_log(ZUP_ERROR, "skipping already closed kest_chttp2_stream header");
    skip_header_frame(t);
    return KEST_CHTTP2_PARSE_OK;
  }
  p->parser = header_parser;
  p->parser_data = &p->hpack_parser;
  switch (s->parsing.header_frames_received) {
    case 0:
      // The first block normally holds initial metadata. On a client, a first block with
      // END_STREAM is already the trailers and must fill the other buffer.
      p->hpack_parser.header_callback =
          is_trailers_only(t, s) ? on_trailing_header : on_initial_header;
      break;
    case 1: p->hpack_parser.header_callback = on_trailing_header; break;
    // Both slots are used once the count is 2, so a further block is decoded and its fields
    // dropped.
    default:
      zup_log(ZUP_ERROR, "too many header frames received");
      skip_header_frame(t);
      return KEST_CHTTP2_PARSE_OK;
  }
  // The callbacks receive the transport and find their stream through stream_parsing, which
  // therefore has to stay set while the block is parsed.
  p->hpack_parser.header_callback_arg = t;
  set_header_flags(t);
  return KEST_CHTTP2_PARSE_OK;
}

// --- the deframer -------------------------------------------------------------------

void become_skip(kest_chttp2_transport *t) {
  t->parsing.parser = skip_parser;
  t->parsing.parser_data = nullptr;
}

// A stream the peer could not have opened yet (server: above the highest it opened, or
// even; client: one of ours without an id yet, or even: push is off).
bool is_idle_stream(const kest_chttp2_transport_parsing *p, uint32_t id) {
  // Tells a protocol error from a late frame for a finished stream. On a server whose highest peer
  // id is 7, id 9 is idle but 5 is not, and any even id counts as idle.
  if ((id & 1) == 0) return true;
  return p->is_client ? id >= p->next_stream_id : id > p->last_incoming_stream_id;
}

kest_chttp2_parse_error init_data_frame_parser(kest_chttp2_transport *t) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  uint32_t n = p->incoming_frame_size;
  if (p->incoming_stream_id == 0) return protocol_error("DATA on stream 0");
  // Every DATA frame counts against the connection window, also the ones we skip:
  // the peer has debited its side, so must we (the window is then re-announced).
  if (n > p->incoming_window) {
    zup_log(ZUP_ERROR, "frame of size %d overflows incoming window of %d", n,
            static_cast<int>(p->incoming_window));
    return kest_chttp2_connection_error(KEST_CHTTP2_FLOW_CONTROL_ERROR,
                                        "connection window exceeded");
  }
  // Done before the stream lookup, so the early returns below cannot leave the connection window
  // out of step with the peer.
  kest_chttp2_flow_debit(KEST_CHTTP2_FLOW_SITE("parse", p->is_client, 0), "transport_parsing",
                         "incoming_window", &p->incoming_window, "incoming_frame_size", n);
  kest_chttp2_stream *s = kest_chttp2_parsing_lookup_stream(t, p->incoming_stream_id);
  if (s == nullptr && is_idle_stream(p, p->incoming_stream_id))
    return protocol_error("DATA on an idle stream");
  if (s == nullptr || s->parsing.received_close) {
    become_skip(t);
    // The peer ended the stream (a reset one may still have DATA in flight).
    if (s != nullptr && !s->parsing.saw_rst_stream) {
      p->stream_parsing = s;
      return kest_chttp2_stream_error(KEST_CHTTP2_STREAM_CLOSED, "DATA after END_STREAM");
    }
    return KEST_CHTTP2_PARSE_OK;
  }
  if (n > s->parsing.incoming_window) {
    zup_log(ZUP_ERROR, "frame of size %d overflows incoming window of %d", n,
            static_cast<int>(s->parsing.incoming_window));
    return kest_chttp2_connection_error(KEST_CHTTP2_FLOW_CONTROL_ERROR, "stream window exceeded");
  }
  kest_chttp2_flow_debit(KEST_CHTTP2_FLOW_SITE("parse", p->is_client, s->parsing.id),
                         "stream_parsing", "incoming_window", &s->parsing.incoming_window,
                         "incoming_frame_size", n);
  // kest_chttp2_publish_reads takes this sum off max_recv_bytes and then zeroes it.
  s->parsing.received_bytes += n;
  add_parsing_seen(t, s);
  p->stream_parsing = s;
  p->parser = data_parser;
  // This parser belongs to the stream, unlike those in p->simple, because a message may run over
  // several DATA frames with other streams' frames between them.
  p->parser_data = &s->parsing.data_parser;
  return kest_chttp2_data_parser_begin_frame(&s->parsing.data_parser, p->incoming_frame_flags, n);
}

// Installs the parser for the frame whose header was just decoded. Each successful exit must leave
// p->parser set, because kest_chttp2_perform_read takes a null parser to mean that this setup has
// not yet run.
kest_chttp2_parse_error init_frame_parser(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  p->stream_parsing = nullptr;
  // HTTP/2 lets no other frame, on any stream, come between the parts of a header block.
  if (p->expect_continuation_stream_id != 0) {
    if (p->incoming_frame_type != KEST_CHTTP2_FRAME_CONTINUATION) {
      zup_log(ZUP_ERROR, "Expected CONTINUATION frame, got frame type %02x",
              p->incoming_frame_type);
      return protocol_error("expected CONTINUATION");
    }
    if (p->expect_continuation_stream_id != p->incoming_stream_id) {
      zup_log(
          ZUP_ERROR,
          "Expected CONTINUATION frame for kest_chttp2_stream %08x, got kest_chttp2_stream %08x",
          p->expect_continuation_stream_id, p->incoming_stream_id);
      return protocol_error("CONTINUATION for another stream");
    }
    return init_header_frame_parser(exec_ctx, t, 1);
  }
  switch (p->incoming_frame_type) {
    case KEST_CHTTP2_FRAME_DATA: return init_data_frame_parser(t);
    case KEST_CHTTP2_FRAME_HEADER: return init_header_frame_parser(exec_ctx, t, 0);
    case KEST_CHTTP2_FRAME_CONTINUATION:
      zup_log(ZUP_ERROR, "Unexpected CONTINUATION frame");
      return protocol_error("unexpected CONTINUATION");
    case KEST_CHTTP2_FRAME_RST_STREAM: {
      if (p->incoming_stream_id == 0) return protocol_error("RST_STREAM on stream 0");
      kest_chttp2_stream *s = kest_chttp2_parsing_lookup_stream(t, p->incoming_stream_id);
      if (s == nullptr && is_idle_stream(p, p->incoming_stream_id)) {
        return protocol_error("RST_STREAM on an idle stream");
      }
      // The stream is already gone, so there is nothing left to reset.
      if (s == nullptr) {
        become_skip(t);
        return KEST_CHTTP2_PARSE_OK;
      }
      p->parser = rst_stream_parser;
      p->stream_parsing = s;
      return kest_chttp2_rst_stream_parser_begin_frame(
          &p->simple.rst_stream, p->incoming_frame_size, p->incoming_frame_flags);
    }
    case KEST_CHTTP2_FRAME_SETTINGS: {
      if (p->incoming_stream_id != 0) {
        zup_log(ZUP_ERROR, "settings frame received for kest_chttp2_stream %d",
                p->incoming_stream_id);
        return protocol_error("SETTINGS on a stream");
      }
      p->simple.settings.is_client = p->is_client;
      kest_chttp2_parse_error err = kest_chttp2_settings_parser_begin_frame(
          &p->simple.settings, p->incoming_frame_size, p->incoming_frame_flags, p->settings);
      if (kest_chttp2_parse_failed(err)) return err;
      // The new table limit is applied at the ACK's place in the frame sequence. The peer encodes
      // header blocks after its ACK under the acknowledged settings, so waiting for publishing
      // would be too late for blocks in the same pass.
      if (p->incoming_frame_flags & KEST_CHTTP2_FLAG_ACK) {
        p->settings_ack_received = 1;
        kest_chttp2_hptbl_set_max_bytes(&p->hpack_parser.table, p->last_sent_max_table_size);
      }
      p->parser = settings_parser;
      return KEST_CHTTP2_PARSE_OK;
    }
    case KEST_CHTTP2_FRAME_PING:
      if (p->incoming_stream_id != 0) return protocol_error("PING on a stream");
      p->parser = ping_parser;
      return kest_chttp2_ping_parser_begin_frame(&p->simple.ping, p->incoming_frame_size,
                                                 p->incoming_frame_flags);
    case KEST_CHTTP2_FRAME_GOAWAY:
      if (p->incoming_stream_id != 0) return protocol_error("GOAWAY on a stream");
      p->parser = goaway_parser;
      return kest_chttp2_goaway_parser_begin_frame(&p->goaway_parser, p->incoming_frame_size,
                                                   p->incoming_frame_flags);
    case KEST_CHTTP2_FRAME_WINDOW_UPDATE:
      if (p->incoming_stream_id != 0) {
        // A stream that has closed gives null here without being an error. The frame is still
        // parsed and checked, and window_update_parser drops the credit.
        p->stream_parsing = kest_chttp2_parsing_lookup_stream(t, p->incoming_stream_id);
        if (p->stream_parsing == nullptr && is_idle_stream(p, p->incoming_stream_id)) {
          return protocol_error("WINDOW_UPDATE on an idle stream");
        }
      }
      p->parser = window_update_parser;
      return kest_chttp2_window_update_parser_begin_frame(
          &p->simple.window_update, p->incoming_frame_size, p->incoming_frame_flags);
    case KEST_CHTTP2_FRAME_PRIORITY:
      if (p->incoming_stream_id == 0) return protocol_error("PRIORITY on stream 0");
      // Priorities are not used here, so the payload is dropped.
      become_skip(t);
      return KEST_CHTTP2_PARSE_OK;
    default:
      // PUSH_PROMISE and types this transport does not know.
      if (p->incoming_frame_type != KEST_CHTTP2_FRAME_PRIORITY) {
        zup_log(ZUP_ERROR, "Unknown frame type %02x", p->incoming_frame_type);
      }
      // HTTP/2 requires unknown frame types to be ignored, so this is not an error.
      become_skip(t);
      return KEST_CHTTP2_PARSE_OK;
  }
}

// Feeds one piece of payload to the installed parser and applies its verdict. is_last is 1 for the
// piece that completes the frame. Returns 0 when the connection must end.
int parse_frame_slice(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, zup_slice slice,
                      int is_last) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  kest_chttp2_stream *s = p->stream_parsing;
  kest_chttp2_parse_error err = p->parser(exec_ctx, p->parser_data, t, s, slice, is_last);
  // Lists the stream on behalf of parsers that changed it without doing so themselves, such as
  // header_parser when it sets received_close.
  if (!kest_chttp2_parse_failed(err) && s != nullptr) add_parsing_seen(t, s);
  // A peer that sends us replies faster than it reads them.
  // The global count changes under the transport lock, which parsing does not hold.
  if (!kest_chttp2_parse_failed(err) &&
      p->queued_control_frames +
              __atomic_load_n(&t->global.queued_control_frames, __ATOMIC_RELAXED) >
          KEST_CHTTP2_MAX_QUEUED_CONTROL_FRAMES) {
    zup_log(ZUP_ERROR, "too many queued control frames: the peer does not read");
    err = kest_chttp2_connection_error(KEST_CHTTP2_ENHANCE_YOUR_CALM,
                                       "too many queued control frames");
  }
  return apply_verdict(exec_ctx, t, err);
}

}  // namespace

// Control frames made while parsing collect in the parsing half's own buffer. The counter must
// grow with it, since parse_frame_slice tests the counter and not the buffer.
void kest_chttp2_parsing_queue_control(kest_chttp2_transport *t, zup_slice frame) {
  zup_slice_buffer_add(&t->parsing.qbuf, frame);
  t->parsing.queued_control_frames++;
}

// Drops the rest of the current frame. A header frame keeps header_parser and loses only its
// stream and callback, because its bytes must still pass through HPACK.
void kest_chttp2_parsing_become_skip_parser(kest_exec_ctx *, kest_chttp2_transport *t) {
  if (t->parsing.parser == header_parser) {
    skip_header_frame(t);
  } else {
    become_skip(t);
  }
}

// Must run before the bytes of a pass are parsed. Parsing does not hold the transport lock, so it
// works on these copies of the global values instead of reading them as it goes.
void kest_chttp2_prepare_to_read(kest_chttp2_transport *t) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  kest_chttp2_transport_global *g = &t->global;
  p->next_stream_id = g->next_stream_id;
  p->last_sent_max_table_size =
      g->settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_HEADER_TABLE_SIZE];
  p->sent_goaway = g->sent_goaway;
  p->max_concurrent_streams =
      g->settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS];
  p->max_frame_size = g->settings[KEST_SENT_SETTINGS][KEST_CHTTP2_SETTINGS_MAX_FRAME_SIZE];
  kest_chttp2_stream *s;
  // Hands over receive credit gathered for these streams. Without it, init_data_frame_parser would
  // compare incoming DATA with too small a window and end the connection.
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_UNANNOUNCED_INCOMING_WINDOW_AVAILABLE)) {
    kest_chttp2_flow_move(KEST_CHTTP2_FLOW_SITE("parse", p->is_client, s->global.id),
                          "stream_parsing", "incoming_window", &s->parsing.incoming_window,
                          "stream_global", "unannounced_incoming_window_for_parse",
                          &s->global.unannounced_incoming_window_for_parse,
                          KEST_CHTTP2_FLOW_UNCLAMPED);
  }
}

// Consumes the whole slice and returns 1, or returns 0 when the connection must end. The position
// is kept in deframe_state, header_bytes, parser and incoming_frame_size, so input may be cut at
// any byte, even inside the preface or a frame header.
int kest_chttp2_perform_read(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, zup_slice slice) {
  kest_chttp2_transport_parsing *p = &t->parsing;
  const uint8_t *beg = ZUP_SLICE_START_PTR(slice);
  const uint8_t *end = ZUP_SLICE_END_PTR(slice);
  const uint8_t *cur = beg;
  if (cur == end) return 1;
  for (;;) {
    if (p->deframe_state < kPrefaceLength) {
      while (cur != end && p->deframe_state < kPrefaceLength) {
        // Checked byte by byte, so a peer speaking another protocol is turned away at its first
        // wrong byte instead of after a full preface.
        if (*cur != static_cast<uint8_t>(kPreface[p->deframe_state])) {
          zup_log(ZUP_INFO, "Connect string mismatch: expected '%c' (%d) got '%c' (%d) at byte %d",
                  kPreface[p->deframe_state],
                  static_cast<int>(static_cast<uint8_t>(kPreface[p->deframe_state])), *cur,
                  static_cast<int>(*cur), p->deframe_state);
          return apply_verdict(exec_ctx, t, protocol_error("bad client preface"));
        }
        cur++;
        p->deframe_state++;
      }
      if (cur == end) return 1;
    }
    while (p->deframe_state < kFrameHeaderEnd) {
      if (cur == end) return 1;
      p->header_bytes[p->deframe_state - kFrameHeaderStart] = *cur++;
      p->deframe_state++;
    }
    // A null parser means the header has only now been completed. When a payload continues from an
    // earlier slice, the state is also 33 but the parser is set, and setup must not run twice.
    if (p->deframe_state == kFrameHeaderEnd && p->parser == nullptr) {
      kest_chttp2_frame_header h = kest_chttp2_frame_header_decode(p->header_bytes);
      p->incoming_frame_size = h.length;
      p->incoming_frame_type = h.type;
      p->incoming_frame_flags = h.flags;
      p->incoming_stream_id = h.stream_id;
      // Tested before any parser is set up, so the stated length of an oversized frame is never
      // acted on.
      if (h.length > p->max_frame_size) {
        zup_log(ZUP_ERROR, "frame of %u bytes exceeds our SETTINGS_MAX_FRAME_SIZE of %u", h.length,
                p->max_frame_size);
        return apply_verdict(
            exec_ctx, t,
            kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR, "frame too large"));
      }
      if (!apply_verdict(exec_ctx, t, init_frame_parser(exec_ctx, t))) return 0;
      if (p->incoming_frame_size == 0) {
        // An empty frame has no payload bytes to trigger its parser, so it gets one empty final
        // piece. An empty DATA frame with END_STREAM closes its stream this way.
        if (!parse_frame_slice(exec_ctx, t, zup_empty_slice(), 1)) return 0;
        p->stream_parsing = nullptr;
        p->parser = nullptr;
        p->deframe_state = kFrameHeaderStart;
        if (cur == end) return 1;
        continue;
      }
    }
    ZUP_ASSERT(p->deframe_state == kFrameHeaderEnd);
    if (cur == end) return 1;
    size_t offset = static_cast<size_t>(cur - beg);
    size_t avail = static_cast<size_t>(end - cur);
    // The payload goes on beyond this slice. With 100 bytes due and 40 at hand, the parser gets 40
    // with is_last 0 and 60 stay due; the piece that supplies the last of those is passed with
    // is_last 1.
    if (avail < p->incoming_frame_size) {
      if (!parse_frame_slice(exec_ctx, t, zup_slice_sub_no_ref(slice, offset, offset + avail), 0))
        return 0;
      p->incoming_frame_size -= static_cast<uint32_t>(avail);
      return 1;
    }
    size_t frame_end = offset + p->incoming_frame_size;
    if (!parse_frame_slice(exec_ctx, t, zup_slice_sub_no_ref(slice, offset, frame_end), 1))
      return 0;
    // Returns to the state for reading a frame header. The null parser is what lets setup run for
    // the next frame.
    p->stream_parsing = nullptr;
    p->parser = nullptr;
    p->deframe_state = kFrameHeaderStart;
    cur = beg + frame_end;
    if (cur == end) return 1;
  }
}

namespace {

// A stream the peer reset before anything of our response went out takes a token; the
// bucket refills over time. When it runs dry the peer is resetting faster than any
// client that waits for answers, and the connection ends.
void charge_early_reset(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_transport_global *g = &t->global;
  zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
  // The nanosecond part may be negative and still gives the right sum: from 5.9 s to 7.1 s is 2 -
  // 0.8 = 1.2 seconds.
  double elapsed = static_cast<double>(now.tv_sec - g->reset_tokens_at.tv_sec) +
                   static_cast<double>(now.tv_nsec - g->reset_tokens_at.tv_nsec) / 1e9;
  g->reset_tokens_at = now;
  // Tokens are fractional, so short gaps count too. With 0.4 left and 0.8 refilled, the 1.2 pays
  // for this reset and leaves 0.2; with only 0.5 refilled, 0.9 is too little and the connection
  // ends. The burst limit caps what a quiet peer can save up.
  g->reset_tokens = std::min<double>(
      KEST_CHTTP2_RESET_BURST, g->reset_tokens + elapsed * KEST_CHTTP2_RESET_REFILL_PER_SECOND);
  if (g->reset_tokens >= 1) {
    g->reset_tokens -= 1;
    return;
  }
  if (!g->sent_goaway) zup_log(ZUP_ERROR, "the peer resets streams faster than it lets them start");
  kest_chttp2_end_connection_with_error(exec_ctx, t, KEST_CHTTP2_ENHANCE_YOUR_CALM,
                                        "too many streams reset");
}

}  // namespace

// Moves the results of a pass into the global state: connection-wide matters first, then each
// stream on the PARSING_SEEN list. Flags are cleared as they are consumed, so a later pass does
// not publish them again.
void kest_chttp2_publish_reads(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t) {
  kest_chttp2_transport_global *g = &t->global;
  kest_chttp2_transport_parsing *p = &t->parsing;

  // Our GOAWAY names the highest stream we accepted: a refused one was not processed
  // and may be retried by the peer.
  if (!g->is_client) g->last_incoming_stream_id = p->last_accepted_stream_id;
  if (p->settings_updated) {
    // The first settings from the peer stop the timer that was waiting for them.
    if (g->awaiting_first_settings) {
      g->awaiting_first_settings = 0;
      kest_timer_cancel(exec_ctx, &t->settings_timer);
    }
    memcpy(g->settings[KEST_PEER_SETTINGS], p->settings, sizeof(p->settings));
    p->settings_updated = 0;
    g->peer_settings_received = 1;
    // A raised MAX_CONCURRENT_STREAMS may let waiting streams start.
    kest_chttp2_maybe_start_some_streams(exec_ctx, t);
  }
  if (p->settings_ack_received) {
    // The ACK confirms what we sent, so the sent settings become the acknowledged ones.
    memcpy(g->settings[KEST_ACKED_SETTINGS], g->settings[KEST_SENT_SETTINGS], sizeof(p->settings));
    p->settings_ack_received = 0;
    g->sent_local_settings = 0;
  }
  if (p->goaway_received) {
    kest_chttp2_add_incoming_goaway(exec_ctx, t, p->goaway_error, p->goaway_last_stream_id,
                                    p->goaway_text);
    // The text has been handed on. An empty slice takes its place, so the release in goaway_parser
    // at the next GOAWAY does not touch it.
    p->goaway_text = zup_empty_slice();
    p->goaway_received = 0;
  }

  // The send window a WINDOW_UPDATE took past the maximum (the writing half counts
  // only while no write pass owns it: never a false alarm).
  int64_t send_window = g->outgoing_window + p->outgoing_window +
                        (t->writing_active ? 0 : t->writing.outgoing_window);
  // Checked before the move below, which is clamped and would hide the overflow. It is tested only
  // when this pass brought credit.
  if (p->outgoing_window > 0 && send_window > KEST_CHTTP2_MAX_WINDOW) {
    zup_log(ZUP_ERROR, "WINDOW_UPDATE takes the connection window to %lld",
            static_cast<long long>(send_window));
    kest_chttp2_end_connection_with_error(exec_ctx, t, KEST_CHTTP2_FLOW_CONTROL_ERROR,
                                          "connection window overflow");
  }
  kest_chttp2_flow_move(KEST_CHTTP2_FLOW_SITE("parsed", g->is_client, 0), "transport_global",
                        "outgoing_window", &g->outgoing_window, "transport_parsing",
                        "outgoing_window", &p->outgoing_window, KEST_CHTTP2_FLOW_CLAMPED);
  // Streams wait on the connection window whenever credit exists that the writer has
  // not seen: also when it arrived while a write pass ran (the pass may have parked
  // streams since), not only on a change from none to some.
  if (g->outgoing_window > 0) {
    kest_chttp2_stream *s;
    while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_STALLED_BY_TRANSPORT)) {
      kest_chttp2_list_add_writable_stream(t, s);
    }
  }

  uint32_t target = g->connection_window_target;
  // Tops the window up once it falls below three quarters of the target. With a target of 65536
  // the threshold is 49152, so a window of 40000 gets 25536 more. The 3ull makes the product
  // 64-bit, so a large target cannot overflow it.
  if (p->incoming_window < static_cast<int64_t>((3ull * target) >> 2)) {
    int64_t add = static_cast<int64_t>(target) - p->incoming_window;
    const kest_chttp2_flow_site site = KEST_CHTTP2_FLOW_SITE("parsed", g->is_client, 0);
    kest_chttp2_flow_credit(site, "transport_global", "announce_incoming_window",
                            &g->announce_incoming_window, "announce_bytes", add,
                            KEST_CHTTP2_FLOW_UNCLAMPED);
    // The same amount goes to the announcement and to the window that incoming DATA is checked
    // against, which keeps the two in agreement.
    kest_chttp2_flow_credit(site, "transport_parsing", "incoming_window", &p->incoming_window,
                            "announce_bytes", add, KEST_CHTTP2_FLOW_UNCLAMPED);
  }

  kest_chttp2_stream *s;
  while (kest_chttp2_list_pop(t, &s, KEST_CHTTP2_LIST_PARSING_SEEN)) {
    kest_chttp2_stream_global *sg = &s->global;
    kest_chttp2_stream_parsing *sp = &s->parsing;
    if (sp->seen_error) {
      sg->seen_error = 1;
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    }
    // Noted before the move below takes the credit out of sp->outgoing_window.
    bool got_credit = sp->outgoing_window > 0;
    // The order of the tests matters: the writing half's window is read only after writing_active
    // is known to be 0.
    bool stream_overflow = got_credit && !t->writing_active && !sg->write_closed &&
                           sg->outgoing_window + sp->outgoing_window + s->writing.outgoing_window >
                               KEST_CHTTP2_MAX_WINDOW;
    kest_chttp2_flow_move(KEST_CHTTP2_FLOW_SITE("parsed", g->is_client, sg->id), "stream_global",
                          "outgoing_window", &sg->outgoing_window, "stream_parsing",
                          "outgoing_window", &sp->outgoing_window, KEST_CHTTP2_FLOW_CLAMPED);
    // Any new credit makes the stream writable: the write pass may be spending the old.
    if (got_credit && sg->outgoing_window > 0 && sg->id != 0)
      kest_chttp2_list_add_writable_stream(t, s);
    int64_t recv = sp->received_bytes;
    // Stops at 0 instead of wrapping: with 100 left, 40 received bytes leave 60, and 150 leave 0.
    sg->max_recv_bytes =
        recv >= sg->max_recv_bytes ? 0 : sg->max_recv_bytes - static_cast<uint32_t>(recv);
    sp->received_bytes = 0;

    // Exactly one frame may carry is_tail. The old tail loses the mark before the queues are
    // joined, and whatever ends the merged queue gets it.
    if (sg->incoming_frames.tail != nullptr) sg->incoming_frames.tail->is_tail = 0;
    if (sp->data_frames.head != nullptr)
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    kest_chttp2_incoming_frame_queue_merge(&sg->incoming_frames, &sp->data_frames);
    if (sg->incoming_frames.tail != nullptr) sg->incoming_frames.tail->is_tail = 1;

    // Each kind of metadata is published once. The swap passes the filled buffer to the global
    // side without copying its elements.
    if (!sg->published_initial_metadata && sp->got_metadata_on_parse[0]) {
      sp->got_metadata_on_parse[0] = 0;
      sg->published_initial_metadata = 1;
      std::swap(sp->metadata_buffer[0], sg->received_initial_metadata);
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    }
    if (!sg->published_trailing_metadata && sp->got_metadata_on_parse[1]) {
      sp->got_metadata_on_parse[1] = 0;
      sg->published_trailing_metadata = 1;
      std::swap(sp->metadata_buffer[1], sg->received_trailing_metadata);
      kest_chttp2_list_add(t, s, KEST_CHTTP2_LIST_CHECK_READ_OPS);
    }
    // Handled after the data and metadata above are published, so what arrived before the overflow
    // still reaches the reader. The reset goes straight into the global buffer, since the parsing
    // pass is over.
    if (stream_overflow) {
      zup_log(ZUP_ERROR, "WINDOW_UPDATE takes the window of stream %u past the maximum", sg->id);
      zup_slice_buffer_add(&g->qbuf,
                           kest_chttp2_rst_stream_create(sg->id, KEST_CHTTP2_FLOW_CONTROL_ERROR));
      zup_slice text = zup_slice_from_static_string("stream window overflow");
      kest_chttp2_fake_status(
          exec_ctx, t, s, kest_chttp2_http2_error_to_kest_status(KEST_CHTTP2_FLOW_CONTROL_ERROR),
          &text);
      kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 1);
      // The stream is already closed in both directions, so the reset and close handling below is
      // passed over.
      continue;
    }
    // Only a server charges, only for resets the peer sent, and only while no response headers
    // have been handed to the writer.
    if (sp->peer_reset && !g->is_client && !sg->headers_handed_to_writer)
      charge_early_reset(exec_ctx, t);
    if (sp->saw_rst_stream) {
      // A reset with NO_ERROR closes the stream without making up a status. Any other code is
      // translated into one, before the close.
      if (sp->rst_stream_reason != KEST_CHTTP2_NO_ERROR) {
        char msg[64];
        snprintf(msg, sizeof(msg), "Received RST_STREAM err=%d", sp->rst_stream_reason);
        zup_slice text = zup_slice_from_copied_string(msg);
        kest_chttp2_fake_status(
            exec_ctx, t, s, kest_chttp2_http2_error_to_kest_status(sp->rst_stream_reason), &text);
      }
      kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 1);
    }
    // END_STREAM ends only the peer's sending direction, so our own side may go on writing.
    if (sp->received_close) kest_chttp2_mark_stream_closed(exec_ctx, t, s, 1, 0);
  }
}
