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
/* Bytes held, which for a compressed buffer is the compressed length. */
KEST_API size_t kest_byte_buffer_length(kest_byte_buffer *bb);
/* Releases the slices and the record; NULL is ignored. */
KEST_API void kest_byte_buffer_destroy(kest_byte_buffer *bb);

typedef struct kest_byte_buffer_reader {
  kest_byte_buffer *buffer_in;
  /* buffer_in itself, or the decompressed copy that the reader owns. */
  kest_byte_buffer *buffer_out;
  unsigned current; /* index of the next slice of buffer_out */
} kest_byte_buffer_reader;

/* Decompresses a compressed buffer whole, at once. Bytes that do not decompress make
   the reader yield nothing. bb stays the caller's and must outlive the reader. */
KEST_API void kest_byte_buffer_reader_init(kest_byte_buffer_reader *reader,
                                           kest_byte_buffer *bb);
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
KEST_API kest_alarm *kest_alarm_create(kest_completion_queue *cq, zup_timespec deadline,
                                       void *tag);
/* An alarm that has not fired delivers its event at once with success 0; otherwise
   nothing happens. */
KEST_API void kest_alarm_cancel(kest_alarm *alarm);
/* Cancels the alarm and releases it; its event may still be taken out afterwards. */
KEST_API void kest_alarm_destroy(kest_alarm *alarm);

KEST_EXTERN_C_END

#endif
