#ifndef KEST_CORE_SURFACE_CALL_INTERNAL_H
#define KEST_CORE_SURFACE_CALL_INTERNAL_H

/* The call record, shared by the files of the call: lifecycle (call.cc), batches
   (call_batch.cc) and the receive path (call_receive.cc). */

#include <stdint.h>

#include <kest/kest.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/timer.h"
#include "src/core/surface/call.h"
#include "src/core/surface/completion_queue.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/metadata_batch.h"

/* Batches that may be outstanding on one call, counting those whose events wait
   unread in the queue; one bit each in kest_call::used_batches. */
#define MAX_CONCURRENT_BATCHES 6

/* One batch from its start until its event was taken (or its closure queued). */
typedef struct batch_control {
  kest_call *call;
  kest_cq_completion cq_completion;
  kest_closure finish_batch;
  void *notify_tag; /* a kest_closure when is_notify_tag_closure */
  zup_refcount steps_to_complete;
  uint8_t send_initial_metadata;
  uint8_t send_message;
  uint8_t send_final_op;
  uint8_t recv_initial_metadata;
  uint8_t recv_message;
  uint8_t recv_final_op;
  uint8_t is_notify_tag_closure;
  uint8_t success;
} batch_control;

typedef struct received_status {
  uint8_t is_set;
  kest_status_code code;
  kest_mdstr *details; /* one reference, or NULL */
} received_status;

typedef enum status_source {
  KEST_STATUS_FROM_API = 0,  /* cancellation, deadline, limits, a server's own status */
  KEST_STATUS_FROM_WIRE = 1, /* received "kest-status" and "kest-message" */
  KEST_STATUS_SOURCE_COUNT = 2
} status_source;

struct kest_call {
  kest_completion_queue *cq;
  kest_channel *channel;
  kest_call *parent;
  kest_call *first_child;
  zup_mu mu; /* guards everything below that changes after creation */

  uint8_t is_client;
  uint8_t have_alarm;
  uint8_t destroy_called;
  uint8_t cancellation_is_inherited;
  uint8_t used_batches;
  /* Which kinds of operation were accepted; sending_message and receiving_message
     clear again when their operation finishes. */
  uint8_t sent_initial_metadata;
  uint8_t sending_message;
  uint8_t sent_final_op;
  uint8_t received_initial_metadata;
  uint8_t receiving_message;
  uint8_t requested_final_op;

  batch_control active_batches[MAX_CONCURRENT_BATCHES];

  /* [0][0] send initial, [0][1] send trailing, [1][0] receive initial, [1][1] receive
     trailing. */
  kest_metadata_batch metadata_batch[2][2];
  /* The application's arrays for received initial [0] and trailing [1] metadata. */
  kest_metadata_array *buffered_metadata[2];

  received_status status[KEST_STATUS_SOURCE_COUNT];

  kest_compression_algorithm compression_algorithm;
  uint32_t encodings_accepted_by_peer;

  kest_call_context_element context[KEST_CONTEXT_COUNT];

  kest_timer alarm;

  kest_linked_mdelem send_extra_metadata[MAX_SEND_EXTRA_METADATA_COUNT];
  int send_extra_metadata_count;
  zup_timespec send_deadline;

  kest_call *sibling_next;
  kest_call *sibling_prev;

  kest_slice_buffer_stream sending_stream;
  kest_byte_stream *receiving_stream;
  kest_byte_buffer **receiving_buffer;
  /* The message being received, handed over once complete. */
  kest_byte_buffer *received_message;
  zup_slice receiving_slice;
  kest_closure receiving_slice_ready;
  kest_closure receiving_stream_ready;
  uint32_t test_only_last_message_flags;

  union {
    struct {
      kest_status_code *status;
      char **status_details;
      size_t *status_details_capacity;
    } client;
    struct {
      int *cancelled;
    } server;
  } final_op;
  /* The call stack follows. */
};

/* The record's size rounded so that the call stack starts on a 16-byte boundary. */
#define KEST_CALL_RECORD_SIZE ((sizeof(kest_call) + 15) & ~(size_t)15)

/* Records a cancellation in the API status and queues a cancel op down the stack on
   exec_ctx. call->mu must be held; status must not be OK. */
void kest_call_cancel_locked(kest_exec_ctx *exec_ctx, kest_call *call, kest_status_code status,
                             const char *description);

/* Arms the deadline alarm (call->mu held). A second arming is logged and ignored. */
void kest_call_set_deadline_alarm(kest_exec_ctx *exec_ctx, kest_call *call, zup_timespec deadline);

/* Status records: the code only while the record is unset, the details always (NULL
   clears them); details' reference passes to the call. call->mu held. */
void kest_call_set_status_code(kest_call *call, status_source source, kest_status_code code);
void kest_call_set_status_details(kest_call *call, status_source source, kest_mdstr *details);

/* Received initial metadata, after the batch's receive part finished (call->mu held). */
void kest_call_process_received_initial_metadata(kest_exec_ctx *exec_ctx, kest_call *call);
/* The final receive operation: trailing metadata, alarm, children, final status
   (call->mu held). */
void kest_call_process_final_op(kest_exec_ctx *exec_ctx, kest_call *call);

/* Drops one step of bc; the last posts its completion. Without call->mu. */
void kest_call_finish_batch_step(kest_exec_ctx *exec_ctx, batch_control *bc);

/* The receive-message closure, armed per batch with bc as its argument. */
void kest_call_receiving_stream_ready(kest_exec_ctx *exec_ctx, void *bc, bool success);
void kest_call_receiving_slice_ready(kest_exec_ctx *exec_ctx, void *bc, bool success);

#endif
