#ifndef KEST_KEST_H
#define KEST_KEST_H

/* The core RPC interface (kest_). */
#include <stddef.h>
#include <stdint.h>

#include <kest/compression.h>
#include <kest/status.h>
#include <kest/support.h>

KEST_EXTERN_C_BEGIN

/* Connectivity of a channel or transport. FATAL_FAILURE is terminal. */
typedef enum kest_connectivity_state {
  KEST_CHANNEL_IDLE = 0,
  KEST_CHANNEL_CONNECTING = 1,
  KEST_CHANNEL_READY = 2,
  KEST_CHANNEL_TRANSIENT_FAILURE = 3,
  KEST_CHANNEL_FATAL_FAILURE = 4
} kest_connectivity_state;

/* Channel arguments: an ordered list of typed values under string keys that configures
   a channel, a server transport or a connected subchannel. Duplicated keys are kept in
   the order given; readers scan from the first entry. */
typedef enum kest_arg_type {
  KEST_ARG_STRING = 0,
  KEST_ARG_INTEGER = 1,
  KEST_ARG_POINTER = 2
} kest_arg_type;

/* A pointer value's copy and release. copy returns what the copied entry stores. With
   a NULL copy every list holding p shares it, and destroy (when set) runs once, when
   the last list holding p is released. */
typedef void *(*kest_arg_pointer_copy)(void *p);
typedef void (*kest_arg_pointer_destroy)(void *p);

typedef struct kest_arg {
  kest_arg_type type;
  char *key; /* owned by the list */
  union {
    char *string; /* owned by the list */
    int integer;
    struct {
      void *p;
      kest_arg_pointer_copy copy;
      kest_arg_pointer_destroy destroy;
    } pointer;
  } value;
} kest_arg;

typedef struct kest_channel_args {
  size_t num_args;
  kest_arg *args; /* NULL in the empty list made from nothing */
} kest_channel_args;

/* Largest incoming message in bytes, an integer >= 0 (default 100 MiB). */
#define KEST_ARG_MAX_MESSAGE_LENGTH "kest.max_message_length"
/* The ":authority" of the channel's calls, a string. */
#define KEST_ARG_DEFAULT_AUTHORITY "kest.default_authority"
/* The name to expect in the server's certificate, a string; also the default
   authority when none was set before it. */
#define KEST_SSL_TARGET_NAME_OVERRIDE_ARG "kest.ssl_target_name_override"

/* Sets the flag of every tracer called name to enabled, or of all tracers for "all".
   Returns 1 when some tracer matched (always for "all"); an unknown name is logged and
   gives 0. */
KEST_API int kest_tracer_set_enabled(const char *name, int enabled);

/* 1 when key (of length bytes) names a binary header: it ends in "-bin" and is
   longer than that suffix. Binary header values travel base64-encoded. */
KEST_API int kest_is_binary_header(const char *key, size_t length);

/* One application metadata element. The key and value of a received element belong
   to the call that filled it. */
typedef struct kest_metadata {
  const char *key;
  const char *value;
  size_t value_length;
  uint32_t flags;
  /* The call's own, while a send carrying this element is in progress. */
  struct {
    void *obfuscated[4];
  } internal_data;
} kest_metadata;

/* Received metadata: the array owns its element storage, not the texts. */
typedef struct kest_metadata_array {
  size_t count;
  size_t capacity;
  kest_metadata *metadata;
} kest_metadata_array;

KEST_API void kest_metadata_array_init(kest_metadata_array *array);
/* Frees the element storage; the texts it points to are not freed. */
KEST_API void kest_metadata_array_destroy(kest_metadata_array *array);

typedef enum kest_byte_buffer_type { KEST_BYTE_BUFFER_RAW = 0 } kest_byte_buffer_type;

/* A message handed to or from the application: slices, possibly holding the
   compressed form (read it through a reader to get the plain bytes). The record comes
   from the C runtime heap and belongs to whoever holds it. */
typedef struct kest_byte_buffer {
  void *reserved;
  kest_byte_buffer_type type;
  union {
    struct {
      kest_compression_algorithm compression;
      zup_slice_buffer slice_buffer;
    } raw;
  } data;
} kest_byte_buffer;

/* Each slice gets one new reference; the caller keeps its own. */
KEST_API kest_byte_buffer *kest_raw_byte_buffer_create(zup_slice *slices, size_t nslices);
/* As kest_raw_byte_buffer_create, marking the slices as compressed by compression. */
KEST_API kest_byte_buffer *kest_raw_compressed_byte_buffer_create(
    zup_slice *slices, size_t nslices, kest_compression_algorithm compression);
/* New references to the same slices, with the same compression. */
KEST_API kest_byte_buffer *kest_byte_buffer_copy(kest_byte_buffer *bb);
/* Bytes held, which for a compressed buffer is the compressed length. (Received
   messages are never compressed buffers: see recv_message below.) */
KEST_API size_t kest_byte_buffer_length(kest_byte_buffer *bb);
/* Releases the slices and the record; NULL is ignored. */
KEST_API void kest_byte_buffer_destroy(kest_byte_buffer *bb);

typedef struct kest_byte_buffer_reader {
  kest_byte_buffer *buffer_in;
  /* buffer_in itself, or the decompressed copy that the reader owns. */
  kest_byte_buffer *buffer_out;
  unsigned current; /* index of the next slice of buffer_out */
} kest_byte_buffer_reader;

/* Decompresses a compressed buffer whole, at once, up to 100 MiB. Bytes that do not
   decompress, or more than that, make the reader yield nothing. bb stays the caller's
   and must outlive the reader. */
KEST_API void kest_byte_buffer_reader_init(kest_byte_buffer_reader *reader, kest_byte_buffer *bb);
KEST_API void kest_byte_buffer_reader_destroy(kest_byte_buffer_reader *reader);
/* Stores a new reference to the next plain slice and returns 1; 0 at the end. */
KEST_API int kest_byte_buffer_reader_next(kest_byte_buffer_reader *reader, zup_slice *slice);
/* Every plain byte in one new slice; for a reader that has not handed out slices. */
KEST_API zup_slice kest_byte_buffer_reader_readall(kest_byte_buffer_reader *reader);
/* A new plain buffer taking every slice that the reader still yields. */
KEST_API kest_byte_buffer *kest_raw_byte_buffer_from_reader(kest_byte_buffer_reader *reader);

/* A queue of events: every asynchronous result of the interface arrives on one. */
typedef struct kest_completion_queue kest_completion_queue;

/* A deadline whose expiry or cancellation becomes an event on a queue. */
typedef struct kest_alarm kest_alarm;

typedef enum kest_completion_type {
  /* The queue was shut down and every announced event was taken out. */
  KEST_QUEUE_SHUTDOWN = 0,
  /* The deadline passed first. */
  KEST_QUEUE_TIMEOUT = 1,
  /* An operation finished: tag and success describe it. */
  KEST_OP_COMPLETE = 2
} kest_completion_type;

/* success and tag are 0 and NULL except for KEST_OP_COMPLETE. */
typedef struct kest_event {
  kest_completion_type type;
  int success;
  void *tag;
} kest_event;

/* Threads that may wait in kest_completion_queue_pluck on one queue at a time; a
   further pluck returns KEST_QUEUE_TIMEOUT at once. */
#define KEST_MAX_CQ_PLUCKERS 6

/* reserved must be NULL. */
KEST_API kest_completion_queue *kest_completion_queue_create(void *reserved);
/* The oldest event, waiting for one until deadline (any clock). Every call polls at
   least once, even with a deadline already past; events already delivered come before
   KEST_QUEUE_SHUTDOWN. */
KEST_API kest_event kest_completion_queue_next(kest_completion_queue *cc, zup_timespec deadline,
                                               void *reserved);
/* As kest_completion_queue_next, for the oldest event carrying tag. */
KEST_API kest_event kest_completion_queue_pluck(kest_completion_queue *cc, void *tag,
                                                zup_timespec deadline, void *reserved);
/* Once every announced event is taken out, waits return KEST_QUEUE_SHUTDOWN. A second
   call does nothing. */
KEST_API void kest_completion_queue_shutdown(kest_completion_queue *cc);
/* Shuts the queue down and drops the application's reference; drain it (until
   KEST_QUEUE_SHUTDOWN) first, and do not use it afterwards. */
KEST_API void kest_completion_queue_destroy(kest_completion_queue *cc);

/* Its event (tag, success 1) arrives on cq when deadline (any clock) passes. */
KEST_API kest_alarm *kest_alarm_create(kest_completion_queue *cq, zup_timespec deadline, void *tag);
/* An alarm that has not fired delivers its event at once with success 0; otherwise
   nothing happens. */
KEST_API void kest_alarm_cancel(kest_alarm *alarm);
/* Cancels the alarm and releases it; its event may still be taken out afterwards. */
KEST_API void kest_alarm_destroy(kest_alarm *alarm);

/* Library start-up and shutdown, reference-counted: only the first kest_init starts
   the services and only the kest_shutdown that brings the count back to 0 stops them.
   Safe from any thread. */
KEST_API void kest_init(void);
KEST_API void kest_shutdown(void);

/* Adds a pair of functions (either may be NULL) that run inside every start of the
   library (init, in registration order) and every final shutdown (destroy). Takes no
   lock: register before kest_init. At most 128 registrations. */
KEST_API void kest_register_plugin(void (*init)(void), void (*destroy)(void));

/* The library's version text, "0.13.0.0". */
KEST_API const char *kest_version_string(void);

/* One RPC; made on a channel (client) or handed over by a server. */
typedef struct kest_call kest_call;
/* A client channel to a target, or a server's channel over one connection. */
typedef struct kest_channel kest_channel;
/* A method path (and optional host) interned once, for repeated call creation. */
typedef struct kest_registered_call kest_registered_call;

/* What kest_call_start_batch and its relatives report. */
typedef enum kest_call_error {
  KEST_CALL_OK = 0,
  KEST_CALL_ERROR = 1,
  KEST_CALL_ERROR_NOT_ON_SERVER = 2,
  KEST_CALL_ERROR_NOT_ON_CLIENT = 3,
  KEST_CALL_ERROR_TOO_MANY_OPERATIONS = 8,
  KEST_CALL_ERROR_INVALID_FLAGS = 9,
  KEST_CALL_ERROR_INVALID_METADATA = 10,
  KEST_CALL_ERROR_INVALID_MESSAGE = 11,
  KEST_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE = 12
} kest_call_error;

/* What a child call takes from its parent (a server call). The stats-context bit must
   always be set. */
#define KEST_PROPAGATE_DEADLINE ((uint32_t)0x1)
#define KEST_PROPAGATE_STALVO_STATS_CONTEXT ((uint32_t)0x2)
#define KEST_PROPAGATE_STALVO_TRACING_CONTEXT ((uint32_t)0x4)
#define KEST_PROPAGATE_CANCELLATION ((uint32_t)0x8)

/* Flags of a send-message op besides 0x1, which passes through with the message:
   NO_COMPRESS sends it uncompressed whatever the channel's setting; INTERNAL_COMPRESS
   marks bytes that are already compressed. */
#define KEST_WRITE_NO_COMPRESS (0x00000002u)
#define KEST_WRITE_INTERNAL_COMPRESS (0x80000000u)

/* In C++ the op type is 32-bit based, so that any value a caller puts there (types
   above 7 are skipped) is a value of the type, not undefined behaviour. */
#ifdef __cplusplus
#define KEST_OP_TYPE_ENUM : uint32_t
#else
#define KEST_OP_TYPE_ENUM
#endif

typedef enum kest_op_type KEST_OP_TYPE_ENUM {
  KEST_OP_SEND_INITIAL_METADATA = 0,
  KEST_OP_SEND_MESSAGE = 1,
  KEST_OP_SEND_CLOSE_FROM_CLIENT = 2,
  KEST_OP_SEND_STATUS_FROM_SERVER = 3,
  KEST_OP_RECV_INITIAL_METADATA = 4,
  KEST_OP_RECV_MESSAGE = 5,
  KEST_OP_RECV_STATUS_ON_CLIENT = 6,
  KEST_OP_RECV_CLOSE_ON_SERVER = 7
} kest_op_type;

#undef KEST_OP_TYPE_ENUM

/* One operation of a batch. Everything it points to must stay valid until the batch's
   event arrives. */
typedef struct kest_op {
  kest_op_type op;
  uint32_t flags;
  void *reserved; /* must be NULL */
  union {
    struct {
      size_t count;
      kest_metadata *metadata;
    } send_initial_metadata;
    kest_byte_buffer *send_message;
    struct {
      size_t trailing_metadata_count;
      kest_metadata *trailing_metadata;
      kest_status_code status;
      const char *status_details; /* may be NULL */
    } send_status_from_server;
    kest_metadata_array *recv_initial_metadata;
    /* Receives a new buffer that the application destroys, or NULL when the stream
       ended or the message was refused. A message that arrived compressed has been
       decompressed already: the buffer is always identity, so kest_byte_buffer_length
       gives its plain length. One that does not decompress, or whose plain form
       passes the channel's "kest.max_message_length", cancels the call with
       KEST_STATUS_INTERNAL and gives NULL. */
    kest_byte_buffer **recv_message;
    struct {
      kest_metadata_array *trailing_metadata;
      kest_status_code *status;
      /* A zup_malloc'ed text that the call grows as needed; the application frees it
         with zup_free. */
      char **status_details;
      size_t *status_details_capacity;
    } recv_status_on_client;
    struct {
      int *cancelled;
    } recv_close_on_server;
  } data;
} kest_op;

/* What a server request fills in; method and host are owned and freed by
   kest_call_details_destroy. */
typedef struct kest_call_details {
  char *method;
  size_t method_capacity;
  char *host;
  size_t host_capacity;
  zup_timespec deadline;
  void *reserved;
} kest_call_details;

KEST_API void kest_call_details_init(kest_call_details *details);
KEST_API void kest_call_details_destroy(kest_call_details *details);

/* Starts a batch of nops operations; one event with tag arrives on the call's queue
   when all of them have finished. A refused batch returns its error and has no effect
   at all. At most six batches per call may be outstanding, counting those whose
   events wait unread; a seventh gives KEST_CALL_ERROR_TOO_MANY_OPERATIONS. A
   non-NULL reserved gives KEST_CALL_ERROR. */
KEST_API kest_call_error kest_call_start_batch(kest_call *call, const kest_op *ops, size_t nops,
                                               void *tag, void *reserved);
/* Cancels with KEST_STATUS_CANCELLED and "Cancelled". reserved must be NULL. */
KEST_API kest_call_error kest_call_cancel(kest_call *call, void *reserved);
/* status must not be OK. The first code recorded wins; the latest description does.
   reserved must be NULL. */
KEST_API kest_call_error kest_call_cancel_with_status(kest_call *call, kest_status_code status,
                                                      const char *description, void *reserved);
/* A new text naming the peer (never NULL); the caller frees it with zup_free. */
KEST_API char *kest_call_get_peer(kest_call *call);
/* Releases the application's call. A call that never asked for its final status is
   cancelled first; outstanding batches still deliver their events. */
KEST_API void kest_call_destroy(kest_call *call);

/* A stats context (kest/stalvo.h) attached to a call. set stores context only while
   the stats component is enabled and context is not NULL, and never destroys it: it
   stays the application's and must outlive the call. get returns what is stored, or
   NULL. */
struct stalvo_context;
KEST_API void kest_stalvo_call_set_context(kest_call *call, struct stalvo_context *context);
KEST_API struct stalvo_context *kest_stalvo_call_get_context(kest_call *call);

/* 1 when the key is a legal header name: one or more of "-", "_", digits and lower-case
   letters. */
KEST_API int kest_header_key_is_legal(const char *key, size_t length);
/* 1 when every byte of a non-binary header value is printable ASCII (0x20 to 0x7E). */
KEST_API int kest_header_nonbin_value_is_legal(const char *value, size_t length);

/* A new client call for method (and host as ":authority" when not NULL) on cq. With
   a parent (a server call), propagation_mask says what the child takes from it.
   reserved must be NULL. */
KEST_API kest_call *kest_channel_create_call(kest_channel *channel, kest_call *parent_call,
                                             uint32_t propagation_mask, kest_completion_queue *cq,
                                             const char *method, const char *host,
                                             zup_timespec deadline, void *reserved);
/* A handle that lives as long as the channel. reserved must be NULL. */
KEST_API kest_registered_call *kest_channel_register_call(kest_channel *channel, const char *method,
                                                          const char *host, void *reserved);
KEST_API kest_call *kest_channel_create_registered_call(
    kest_channel *channel, kest_call *parent_call, uint32_t propagation_mask,
    kest_completion_queue *completion_queue, kest_registered_call *registered_call_handle,
    zup_timespec deadline, void *reserved);
/* A new copy of the target; the caller frees it with zup_free. */
KEST_API char *kest_channel_get_target(kest_channel *channel);
/* Disconnects the channel and drops the application's reference; calls still open
   fail rather than hang. */
KEST_API void kest_channel_destroy(kest_channel *channel);
/* One event with tag arrives on cq: success 1 when the peer answered the ping.
   reserved must be NULL. */
KEST_API void kest_channel_ping(kest_channel *channel, kest_completion_queue *cq, void *tag,
                                void *reserved);
/* The channel's connectivity; KEST_CHANNEL_FATAL_FAILURE (logged) for a channel that
   has no client configuration. */
KEST_API kest_connectivity_state kest_channel_check_connectivity_state(kest_channel *channel,
                                                                       int try_to_connect);
/* One event with tag arrives on cq: success 1 when the state moved away from
   last_observed_state before deadline, 0 when the deadline came first. */
KEST_API void kest_channel_watch_connectivity_state(kest_channel *channel,
                                                    kest_connectivity_state last_observed_state,
                                                    zup_timespec deadline,
                                                    kest_completion_queue *cq, void *tag);

/* A client channel every call of which ends with error_code and error_message (copied;
   NULL is taken as ""). */
KEST_API kest_channel *kest_lame_client_channel_create(const char *target,
                                                       kest_status_code error_code,
                                                       const char *error_message);

/* A client channel to target over plain TCP and HTTP/2. target is a URI ("dns:///host:port",
   "ipv4:a.b.c.d:port[,...]", "ipv6:[addr]:port[,...]", optionally with the query
   "?lb_policy=round_robin") or a bare "host:port" (resolved by name). Nothing connects
   until a call or a connectivity check asks. NULL (after logging why) when no resolver
   accepts the target. args may be NULL; reserved must be NULL. */
KEST_API kest_channel *kest_insecure_channel_create(const char *target,
                                                    const kest_channel_args *args, void *reserved);

/* A server: registered methods, completion queues to hand calls to, and ports. The
   order of use is create, register queues and methods, add ports, start, request calls,
   shut down and wait for the shutdown event, destroy. */
typedef struct kest_server kest_server;

/* A new server; args (may be NULL) are copied and given to every connection. */
KEST_API kest_server *kest_server_create(const kest_channel_args *args, void *reserved);
/* cq may then be given to the request calls. A queue registered twice counts once.
   reserved must be NULL. */
KEST_API void kest_server_register_completion_queue(kest_server *server, kest_completion_queue *cq,
                                                    void *reserved);
/* A handle for kest_server_request_registered_call, or NULL (logged) for a NULL method or
   a registration already made for the same method and host. host NULL accepts any
   host; a call with a host of its own prefers a registration for that host. */
KEST_API void *kest_server_register_method(kest_server *server, const char *method,
                                           const char *host);
/* Binds addr ("host:port", port 0 for any free one; every address the host resolves to
   shares one port). Returns the port, or 0 (logged) when nothing could be bound. */
KEST_API int kest_server_add_insecure_http2_port(kest_server *server, const char *addr);
KEST_API void kest_server_start(kest_server *server);

/* Asks for the next call of a method that has no registration. One event with tag
   arrives on cq_for_notification: success 1 with *call, details and initial_metadata
   filled (the call then uses cq_bound_to_call), or success 0 with *call NULL when the
   server shuts down or too many requests wait. cq_for_notification must be registered:
   otherwise KEST_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE and no event. */
KEST_API kest_call_error kest_server_request_call(kest_server *server, kest_call **call,
                                                  kest_call_details *details,
                                                  kest_metadata_array *initial_metadata,
                                                  kest_completion_queue *cq_bound_to_call,
                                                  kest_completion_queue *cq_for_notification,
                                                  void *tag);
/* As kest_server_request_call for the next call of registered_method. With
   optional_payload the event waits for the first message (NULL at end of stream). */
KEST_API kest_call_error kest_server_request_registered_call(
    kest_server *server, void *registered_method, kest_call **call, zup_timespec *deadline,
    kest_metadata_array *initial_metadata, kest_byte_buffer **optional_payload,
    kest_completion_queue *cq_bound_to_call, kest_completion_queue *cq_for_notification, void *tag);

/* Stops accepting, fails waiting requests, sends GOAWAY to every connection and waits
   for the calls still open. One event with tag arrives on cq once no connection and no
   port is left; every call gets its own event. */
KEST_API void kest_server_shutdown_and_notify(kest_server *server, kest_completion_queue *cq,
                                              void *tag);
/* Disconnects every current connection, which ends all of their calls. The server
   keeps running. */
KEST_API void kest_server_cancel_all_calls(kest_server *server);
/* Releases the application's server: after the shutdown event, or without any port. */
KEST_API void kest_server_destroy(kest_server *server);

KEST_EXTERN_C_END

#endif
