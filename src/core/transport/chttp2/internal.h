#ifndef KEST_CORE_TRANSPORT_CHTTP2_INTERNAL_H
#define KEST_CORE_TRANSPORT_CHTTP2_INTERNAL_H

// The records of the HTTP/2 transport and the functions its halves share. The state is
// split so that parsing and writing run outside the lock: `global` parts are touched
// only under `mu`, `writing` parts by the write pass between its start and its
// completion, `parsing` parts by the read pass while `parsing_active` is set.
//
// The path of a received frame:
//   1. socket read: the endpoint read completes into `read_buffer` and `recv_data`
//      (chttp2_transport.cc) runs the read pass with the lock released;
//   2. deframing: `kest_chttp2_perform_read` (parsing.cc) checks the preface, cuts the
//      bytes into frames and picks a parser per frame header (`init_frame_parser`);
//   3. per-frame parser: the frame_*.cc and HPACK parsers consume the payload and
//      return a wire error code; parsing.cc turns a code into GOAWAY or RST_STREAM;
//   4. stream: what a frame means for a stream lands in its `parsing` part (messages
//      through incoming_byte_stream.cc, credit through flow_control.cc);
//   5. publish to the op: back under the lock, `kest_chttp2_publish_reads` moves the
//      parsing parts into the `global` ones and the unlock step (`unlock`) completes
//      the ops waiting for them (`kest_chttp2_check_read_ops`, stream_ops.cc).

#include <stdint.h>

#include <kest/status.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/timer.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/chttp2/frame.h"
#include "src/core/transport/chttp2/frame_data.h"
#include "src/core/transport/chttp2/frame_goaway.h"
#include "src/core/transport/chttp2/frame_ping.h"
#include "src/core/transport/chttp2/frame_rst_stream.h"
#include "src/core/transport/chttp2/frame_settings.h"
#include "src/core/transport/chttp2/frame_window_update.h"
#include "src/core/transport/chttp2/hpack_encoder.h"
#include "src/core/transport/chttp2/hpack_parser.h"
#include "src/core/transport/chttp2/stream_lists.h"
#include "src/core/transport/chttp2/stream_map.h"
#include "src/core/transport/chttp2_transport.h"
#include "src/core/transport/connectivity_state.h"
#include "src/core/transport/metadata_batch.h"
#include "src/core/transport/transport.h"

struct kest_chttp2_stream;
struct kest_chttp2_transport;

// Settings arrays of the global part.
typedef enum {
  KEST_PEER_SETTINGS = 0,  // what the peer announced; applied by us
  KEST_LOCAL_SETTINGS,     // what we want
  KEST_SENT_SETTINGS,      // what we last sent
  KEST_ACKED_SETTINGS,     // what the peer acknowledged
  KEST_NUM_SETTING_SETS
} kest_chttp2_setting_set;

// Receive credit granted to a stream beyond what its reader asked for.
#define KEST_CHTTP2_DEFAULT_LOOKAHEAD 65535
// The connection receive window we keep offering.
#define KEST_CHTTP2_CONNECTION_WINDOW_TARGET (1024 * 1024)
// Stream receive credit of this size or less waits before a WINDOW_UPDATE is sent.
#define KEST_CHTTP2_MIN_WINDOW_ANNOUNCE 1024
// Frames we send per write-pass visit of one stream; below the 16384 every peer accepts.
#define KEST_CHTTP2_MAX_DATA_FRAME 16383
// Replies (SETTINGS ACK, PING ACK, RST_STREAM) queued for a peer that does not read
// beyond this end the connection: otherwise a peer could grow our queue without bound.
#define KEST_CHTTP2_MAX_QUEUED_CONTROL_FRAMES 1000
// CONTINUATION frames one header block may have: real blocks need one or two, and the
// byte cap of the HPACK parser does not stop a flood of empty ones.
#define KEST_CHTTP2_MAX_CONTINUATION_FRAMES 8
// Servers that are given no "kest.max_concurrent_streams" announce and enforce this
// (the minimum RFC 9113 suggests): without a limit one connection can hold any number
// of streams.
#define KEST_CHTTP2_DEFAULT_MAX_CONCURRENT_STREAMS 100
// Streams the peer may reset before any of our response went out (rapid reset): a
// bucket of this many tokens, refilled at the rate below. Cancels after a response
// started cost nothing: RPC clients cancel on deadlines all the time.
#define KEST_CHTTP2_RESET_BURST 10000
#define KEST_CHTTP2_RESET_REFILL_PER_SECOND 1000
// A server connection whose client preface and first SETTINGS do not arrive within
// this is closed; established idle connections stay open.
#define KEST_CHTTP2_SETTINGS_WAIT_MS 20000
// Receive credit granted to a stream beyond its lookahead, ahead of what its reader
// has taken: a huge announced message gets no huge window. At a 100 ms round trip this
// bounds one stream near 10 MB/s.
#define KEST_CHTTP2_MAX_CREDIT_AHEAD (1024 * 1024)
// Queued received messages of one stream, each charged at least the size of its
// record: past this no more credit is granted until the reader catches up.
#define KEST_CHTTP2_MAX_QUEUED_MESSAGE_BYTES (256 * 1024)
// After an error GOAWAY is written the connection stays open this long, reading and
// dropping input, so that the GOAWAY reaches a slow reader instead of being lost to the
// reset that closing with unread input causes.
#define KEST_CHTTP2_ERROR_LINGER_MS 2000

typedef struct kest_chttp2_incoming_metadata_buffer {
  kest_linked_mdelem *elems;
  size_t count;
  size_t capacity;
  zup_timespec deadline;
  int published;
} kest_chttp2_incoming_metadata_buffer;

void kest_chttp2_incoming_metadata_buffer_init(kest_chttp2_incoming_metadata_buffer *buffer);
void kest_chttp2_incoming_metadata_buffer_destroy(kest_chttp2_incoming_metadata_buffer *buffer);
void kest_chttp2_incoming_metadata_buffer_add(kest_chttp2_incoming_metadata_buffer *buffer,
                                              kest_mdelem *elem);
void kest_chttp2_incoming_metadata_buffer_set_deadline(kest_chttp2_incoming_metadata_buffer *buffer,
                                                       zup_timespec deadline);
void kest_chttp2_incoming_metadata_buffer_publish(kest_chttp2_incoming_metadata_buffer *buffer,
                                                  kest_metadata_batch *batch);

// One received message of a stream.
typedef struct kest_chttp2_incoming_byte_stream {
  kest_byte_stream base;
  zup_refcount refs;  // the reader's and the parser's
  struct kest_chttp2_incoming_byte_stream *next_message;
  int failed;
  struct kest_chttp2_transport *transport;
  struct kest_chttp2_stream *stream;
  int is_tail;
  zup_slice_buffer slices;
  kest_closure *on_next;
  zup_slice *pending_out;
} kest_chttp2_incoming_byte_stream;

typedef struct kest_chttp2_incoming_frame_queue {
  kest_chttp2_incoming_byte_stream *head;
  kest_chttp2_incoming_byte_stream *tail;
  size_t count;  // messages in the queue
} kest_chttp2_incoming_frame_queue;

void kest_chttp2_incoming_frame_queue_merge(kest_chttp2_incoming_frame_queue *queue,
                                            kest_chttp2_incoming_frame_queue *other);
kest_chttp2_incoming_byte_stream *kest_chttp2_incoming_frame_queue_pop(
    kest_chttp2_incoming_frame_queue *queue);

typedef struct kest_chttp2_outstanding_ping {
  uint8_t id[8];
  kest_closure *on_recv;
  struct kest_chttp2_outstanding_ping *next;
  struct kest_chttp2_outstanding_ping *prev;
} kest_chttp2_outstanding_ping;

typedef struct kest_chttp2_stream_link {
  struct kest_chttp2_stream *next;
  struct kest_chttp2_stream *prev;
} kest_chttp2_stream_link;

typedef struct kest_chttp2_stream_list {
  struct kest_chttp2_stream *head;
  struct kest_chttp2_stream *tail;
} kest_chttp2_stream_list;

typedef struct kest_chttp2_transport_global {
  zup_slice_buffer qbuf;
  // Control replies in qbuf (and in the parsing qbuf) not yet handed to a write.
  uint32_t queued_control_frames;
  int64_t outgoing_window;
  int64_t announce_incoming_window;
  uint32_t connection_window_target;
  uint8_t sent_goaway;
  uint8_t received_goaway;
  uint8_t final_write_pending;  // our error GOAWAY waits for the running write
  uint8_t sent_error_goaway;    // the connection ends for an error; input is drained
  uint8_t is_client;
  uint8_t dirtied_local_settings;
  uint8_t sent_local_settings;
  uint32_t force_send_settings;
  uint32_t settings[KEST_NUM_SETTING_SETS][KEST_CHTTP2_NUM_SETTINGS];
  uint32_t next_stream_id;
  uint32_t stream_lookahead;
  // Server: the highest stream id accepted (the last stream id of our GOAWAY).
  uint32_t last_incoming_stream_id;
  // Client: streams above this id were not processed by the peer (its GOAWAY).
  uint32_t goaway_last_stream_id;
  kest_chttp2_outstanding_ping pings;
  uint64_t ping_id;
  uint32_t concurrent_stream_count;
  // Server: tokens left for streams the peer resets before our response (rapid reset).
  double reset_tokens;
  zup_timespec reset_tokens_at;
  // Server: the client preface and first SETTINGS have not arrived; settings_timer runs.
  uint8_t awaiting_first_settings;
  // The peer's first SETTINGS was applied. A client opens no stream before: its
  // MAX_CONCURRENT_STREAMS may be lower than the streams the calls want, and HEADERS
  // that follow our acknowledgement must respect it.
  uint8_t peer_settings_received;
} kest_chttp2_transport_global;

typedef struct kest_chttp2_transport_writing {
  zup_slice_buffer outbuf;
  kest_chttp2_hpack_compressor hpack_compressor;
  int64_t outgoing_window;
  uint8_t is_client;
  kest_closure done_cb;
} kest_chttp2_transport_writing;

typedef kest_chttp2_parse_error (*kest_chttp2_frame_parser)(kest_exec_ctx *exec_ctx,
                                                            void *parser_data,
                                                            struct kest_chttp2_transport *t,
                                                            struct kest_chttp2_stream *s,
                                                            zup_slice slice, int is_last);

typedef struct kest_chttp2_transport_parsing {
  uint8_t is_client;
  uint8_t settings_updated;
  uint8_t settings_ack_received;
  uint8_t goaway_received;
  uint8_t sent_goaway;  // copy for the read pass: new streams are refused
  uint32_t last_sent_max_table_size;
  int64_t initial_window_update;
  zup_slice_buffer qbuf;
  uint32_t queued_control_frames;
  kest_chttp2_hpack_parser hpack_parser;
  union {
    kest_chttp2_window_update_parser window_update;
    kest_chttp2_settings_parser settings;
    kest_chttp2_ping_parser ping;
    kest_chttp2_rst_stream_parser rst_stream;
  } simple;
  kest_chttp2_goaway_parser goaway_parser;
  kest_chttp2_frame_payload header_payload;  // padding and priority of a header frame
  int64_t incoming_window;
  int64_t announce_incoming_window;  // credit of DATA we skipped, to give back
  uint32_t next_stream_id;
  // The highest stream id the peer opened (server) and whether it may open more.
  uint32_t last_incoming_stream_id;
  uint32_t last_accepted_stream_id;  // the highest stream we took on (our GOAWAY's id)
  uint32_t max_concurrent_streams;   // what we announced (server)
  uint32_t deframe_state;
  uint8_t incoming_frame_type;
  uint8_t incoming_frame_flags;
  uint8_t header_eof;
  uint8_t header_bytes[KEST_CHTTP2_FRAME_HEADER_SIZE];
  uint32_t expect_continuation_stream_id;
  uint32_t continuation_frames;  // of the header block being read
  uint32_t max_frame_size;       // what we announced (copy for the read pass)
  uint32_t incoming_frame_size;
  uint32_t incoming_stream_id;
  kest_chttp2_frame_parser parser;
  void *parser_data;
  struct kest_chttp2_stream *stream_parsing;
  uint32_t settings[KEST_CHTTP2_NUM_SETTINGS];
  uint32_t goaway_error;
  uint32_t goaway_last_stream_id;
  zup_slice goaway_text;
  int64_t outgoing_window;
  // A connection error found while parsing: the code and debug text (static)
  // our GOAWAY carries.
  uint32_t connection_error_code;
  const char *connection_error_text;
} kest_chttp2_transport_parsing;

typedef struct kest_chttp2_transport {
  kest_transport base;
  kest_endpoint *ep;
  zup_refcount refs;
  char *peer_string;
  zup_refcount shutdown_ep_refs;
  zup_mu mu;
  uint8_t closed;
  uint8_t writing_active;
  uint8_t parsing_active;
  uint8_t endpoint_reading;
  uint8_t lingering;  // the linger timer holds the endpoint open
  kest_timer linger_timer;
  kest_timer settings_timer;  // server: closes a connection that never sends SETTINGS
  kest_chttp2_stream_list lists[STREAM_LIST_COUNT];
  kest_chttp2_transport_global global;
  kest_chttp2_transport_writing writing;
  kest_chttp2_transport_parsing parsing;
  kest_chttp2_stream_map parsing_stream_map;
  kest_chttp2_stream_map new_stream_map;
  kest_closure writing_action;
  kest_closure recv_data;
  zup_slice_buffer read_buffer;
  struct kest_chttp2_stream **accepting_stream;
  void (*accept_stream)(kest_exec_ctx *exec_ctx, void *user_data, kest_transport *transport,
                        const void *server_data);
  void *accept_stream_user_data;
  kest_connectivity_state_tracker state_tracker;
} kest_chttp2_transport;

typedef struct kest_chttp2_stream_global {
  uint32_t id;
  int64_t outgoing_window;
  uint32_t max_recv_bytes;
  uint32_t unannounced_incoming_window_for_parse;
  uint32_t unannounced_incoming_window_for_writing;
  kest_metadata_batch *send_initial_metadata;
  kest_closure *send_initial_metadata_finished;
  kest_byte_stream *send_message;
  kest_closure *send_message_finished;
  kest_metadata_batch *send_trailing_metadata;
  kest_closure *send_trailing_metadata_finished;
  kest_metadata_batch *recv_initial_metadata;
  kest_closure *recv_initial_metadata_finished;
  kest_byte_stream **recv_message;
  kest_closure *recv_message_ready;
  kest_metadata_batch *recv_trailing_metadata;
  kest_closure *recv_trailing_metadata_finished;
  uint8_t write_closed;
  uint8_t read_closed;
  uint8_t in_stream_map;
  uint8_t seen_error;
  uint8_t published_initial_metadata;
  uint8_t published_trailing_metadata;
  // Our HEADERS were handed to a write pass: the peer knows the stream.
  uint8_t headers_handed_to_writer;
  kest_chttp2_incoming_metadata_buffer received_initial_metadata;
  kest_chttp2_incoming_metadata_buffer received_trailing_metadata;
  kest_chttp2_incoming_frame_queue incoming_frames;
} kest_chttp2_stream_global;

typedef struct kest_chttp2_stream_writing {
  uint32_t id;
  uint8_t fetching;
  uint8_t sent_initial_metadata;
  uint8_t sent_message;
  uint8_t sent_trailing_metadata;
  uint8_t read_closed;
  uint8_t message_pending;  // a message's prefix was taken and its last byte not yet framed
  kest_metadata_batch *send_initial_metadata;
  kest_byte_stream *send_message;
  kest_metadata_batch *send_trailing_metadata;
  int64_t outgoing_window;
  uint32_t announce_window;
  zup_slice_buffer flow_controlled_buffer;
  zup_slice fetching_slice;
  uint64_t stream_fetched;
} kest_chttp2_stream_writing;

typedef struct kest_chttp2_stream_parsing {
  uint32_t id;
  uint8_t received_close;
  uint8_t saw_rst_stream;
  uint8_t peer_reset;  // the RST_STREAM came from the peer (not one of our stream errors)
  uint8_t header_frames_received;
  uint8_t got_metadata_on_parse[2];
  uint8_t seen_error;
  int64_t incoming_window;
  kest_chttp2_data_parser data_parser;
  kest_chttp2_incoming_frame_queue data_frames;  // messages of this pass
  kest_chttp2_incoming_byte_stream *current_message;
  uint32_t rst_stream_reason;
  int64_t outgoing_window;
  int64_t received_bytes;
  kest_chttp2_incoming_metadata_buffer metadata_buffer[2];
} kest_chttp2_stream_parsing;

typedef struct kest_chttp2_stream {
  kest_stream_refcount *refcount;
  kest_chttp2_transport *t;
  kest_chttp2_stream_global global;
  kest_chttp2_stream_writing writing;
  kest_chttp2_stream_parsing parsing;
  kest_chttp2_stream_link links[STREAM_LIST_COUNT];
  uint8_t included[STREAM_LIST_COUNT];
} kest_chttp2_stream;

// --- stream lists (stream_lists.cc) -------------------------------------------------
void kest_chttp2_register_stream(kest_chttp2_transport *t, kest_chttp2_stream *s);
int kest_chttp2_unregister_stream(kest_chttp2_transport *t, kest_chttp2_stream *s);
int kest_chttp2_has_streams(kest_chttp2_transport *t);
void kest_chttp2_for_all_streams(kest_chttp2_transport *t, void *user_data,
                                 void (*cb)(kest_chttp2_transport *t, void *user_data,
                                            kest_chttp2_stream *s));
// add_* add when absent; pop_* return 1 and the stream, or 0 when the list is empty.
void kest_chttp2_list_add(kest_chttp2_transport *t, kest_chttp2_stream *s,
                          kest_chttp2_stream_list_id id);
int kest_chttp2_list_pop(kest_chttp2_transport *t, kest_chttp2_stream **s,
                         kest_chttp2_stream_list_id id);
void kest_chttp2_list_remove(kest_chttp2_transport *t, kest_chttp2_stream *s,
                             kest_chttp2_stream_list_id id);
int kest_chttp2_list_add_writing_stream(kest_chttp2_transport *t, kest_chttp2_stream *s);
int kest_chttp2_list_have_writing_streams(kest_chttp2_transport *t);
void kest_chttp2_list_add_writable_stream(kest_chttp2_transport *t, kest_chttp2_stream *s);
void kest_chttp2_list_add_unannounced_incoming_window_available(kest_chttp2_transport *t,
                                                                kest_chttp2_stream *s);
void kest_chttp2_list_flush_writing_stalled_by_transport(kest_chttp2_transport *t,
                                                         int is_window_available);

// --- write pass (writing.cc) --------------------------------------------------------
int kest_chttp2_unlocking_check_writes(kest_chttp2_transport *t);
void kest_chttp2_perform_writes(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                kest_endpoint *endpoint);
void kest_chttp2_cleanup_writing(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);

// --- read pass (parsing.cc) ---------------------------------------------------------
void kest_chttp2_prepare_to_read(kest_chttp2_transport *t);
int kest_chttp2_perform_read(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t, zup_slice slice);
void kest_chttp2_publish_reads(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
void kest_chttp2_parsing_become_skip_parser(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
// Queues a control reply from the read pass, counting it against the reply limit.
void kest_chttp2_parsing_queue_control(kest_chttp2_transport *t, zup_slice frame);

// --- engine (chttp2_transport.cc) --------------------------------------------------
// Takes `mu`. Every entry point starts with it.
void lock(kest_chttp2_transport *t);
// The unlock step: starts a write pass when one is due, delivers what arrived to the
// waiting ops, then releases `mu`. A plain release uses zup_mu_guard instead.
void unlock(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
void kest_chttp2_ref_transport(kest_chttp2_transport *t);
void kest_chttp2_unref_transport(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
// Closes the connection for new work (under the lock).
void kest_chttp2_close_transport_locked(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
void kest_chttp2_ack_ping(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                          const uint8_t opaque_8bytes[8]);
void kest_chttp2_add_incoming_goaway(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                     uint32_t error_code, uint32_t last_stream_id,
                                     zup_slice goaway_text);
void kest_chttp2_terminate_writing(kest_exec_ctx *exec_ctx, void *transport_writing, bool success);
void kest_chttp2_drop_connection(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
// Queues GOAWAY with the code (once) and closes: the transport ends for a protocol or
// resource error.
void kest_chttp2_end_connection_with_error(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                           uint32_t error_code, const char *reason);
void kest_chttp2_set_connectivity(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                  kest_connectivity_state state, const char *reason);

// --- stream operations (stream_ops.cc) ----------------------------------------------
int kest_chttp2_init_stream(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs,
                            kest_stream_refcount *refcount, const void *server_data);
void kest_chttp2_perform_stream_op(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs,
                                   kest_transport_stream_op *op);
void kest_chttp2_destroy_stream(kest_exec_ctx *exec_ctx, kest_transport *gt, kest_stream *gs);
// Ends the stream both ways with the status (fake trailers for the call); send_rst
// also resets it on the wire when the peer knows it.
void kest_chttp2_cancel_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                               kest_chttp2_stream *s, kest_status_code status, int send_rst);
// Completes the ops that wait for what was received (part of the unlock step).
void kest_chttp2_check_read_ops(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);
void kest_chttp2_fail_pending_writes(kest_exec_ctx *exec_ctx, kest_chttp2_stream *s);
void kest_chttp2_complete_closure_step(kest_exec_ctx *exec_ctx, kest_closure **pclosure,
                                       int success);
void kest_chttp2_fake_status(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                             kest_chttp2_stream *s, kest_status_code status, zup_slice *message);
void kest_chttp2_mark_stream_closed(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                    kest_chttp2_stream *s, int close_reads, int close_writes);
kest_chttp2_stream *kest_chttp2_parsing_accept_stream(kest_exec_ctx *exec_ctx,
                                                      kest_chttp2_transport *t, uint32_t id);
kest_chttp2_stream *kest_chttp2_parsing_lookup_stream(kest_chttp2_transport *t, uint32_t id);
void kest_chttp2_stream_ref(kest_chttp2_stream *s);
void kest_chttp2_stream_unref(kest_exec_ctx *exec_ctx, kest_chttp2_stream *s);
void kest_chttp2_remove_closed_stream(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t,
                                      kest_chttp2_stream *s);
void kest_chttp2_maybe_start_some_streams(kest_exec_ctx *exec_ctx, kest_chttp2_transport *t);

// --- incoming byte stream (incoming_byte_stream.cc) ----------------------------------
kest_chttp2_incoming_byte_stream *kest_chttp2_incoming_byte_stream_create(
    kest_chttp2_transport *t, kest_chttp2_stream *s, uint32_t frame_size, uint32_t flags,
    kest_chttp2_incoming_frame_queue *add_to);
void kest_chttp2_incoming_byte_stream_push(kest_exec_ctx *exec_ctx,
                                           kest_chttp2_incoming_byte_stream *bs, zup_slice slice);
void kest_chttp2_incoming_byte_stream_finished(kest_exec_ctx *exec_ctx,
                                               kest_chttp2_incoming_byte_stream *bs, int success,
                                               int from_parsing_thread);

// --- flow control (flow_control.cc) ------------------------------------------------
void kest_chttp2_update_max_recv_bytes(kest_chttp2_transport *t, kest_chttp2_stream *s,
                                       size_t max_size_hint, size_t have_already);
// Where a window change happens, for its trace line: the call site, the phase
// ("parse", "write", ...), the role and the stream (0: the connection).
typedef struct kest_chttp2_flow_site {
  const char *file;
  int line;
  const char *phase;
  int is_client;
  uint32_t stream_id;
} kest_chttp2_flow_site;
#define KEST_CHTTP2_FLOW_SITE(phase, is_client, stream_id) \
  (kest_chttp2_flow_site{__FILE__, __LINE__, (phase), (is_client), (stream_id)})

// Whether a window that gains credit stops at the largest window RFC 9113 allows.
typedef enum { KEST_CHTTP2_FLOW_UNCLAMPED, KEST_CHTTP2_FLOW_CLAMPED } kest_chttp2_flow_clamp;

// The one way a window changes: adds amount (CREDIT) or subtracts it (DEBIT) from
// *window, named scope.var in the trace ("stream_global", "outgoing_window") with
// reason as the other side, stopping at KEST_CHTTP2_MAX_WINDOW when clamped, and writes
// the "flowctl" trace line. Windows are int64_t or uint32_t.
template <typename W>
void kest_chttp2_flow_credit(const kest_chttp2_flow_site &site, const char *scope, const char *var,
                             W *window, const char *reason, int64_t amount,
                             kest_chttp2_flow_clamp clamp);
template <typename W>
void kest_chttp2_flow_debit(const kest_chttp2_flow_site &site, const char *scope, const char *var,
                            W *window, const char *reason, int64_t amount);
// Moves all of *from into *to (MOVE in the trace) and zeroes *from; both scopes are
// parts of the same object.
template <typename To, typename From>
void kest_chttp2_flow_move(const kest_chttp2_flow_site &site, const char *to_scope,
                           const char *to_var, To *to, const char *from_scope, const char *from_var,
                           From *from, kest_chttp2_flow_clamp clamp);

// Adds the pending change of the peer's INITIAL_WINDOW_SIZE to every stream's send
// window (end of a read pass) and clears it.
void kest_chttp2_apply_initial_window_update(kest_chttp2_transport *t);

// Status conversion (status_conversion.cc).
uint32_t kest_chttp2_kest_status_to_http2_error(kest_status_code status);
kest_status_code kest_chttp2_http2_error_to_kest_status(uint32_t error);
kest_status_code kest_chttp2_http2_status_to_kest_status(int status);
int kest_chttp2_kest_status_to_http2_status(kest_status_code status);

#endif
