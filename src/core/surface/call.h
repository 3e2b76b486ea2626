#ifndef KEST_CORE_SURFACE_CALL_H
#define KEST_CORE_SURFACE_CALL_H

#include <stddef.h>
#include <stdint.h>

#include <kest/kest.h>
#include <kest/support/log.h>
#include <kest/support/time.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/transport/metadata.h"

/* A call is one RPC on a channel (client) or on a server transport (server). Its
   record is followed in the same allocation by its call stack, whose refcount is the
   call's: the last kest_call_internal_unref destroys the call.

   Locking: each call has one mutex. It is never held while an operation goes down the
   stack or an event goes to a queue; a parent call's mutex comes before a child's. */

/* Per-call slots that filters read; handed to every element at call-stack init and
   attached to every stream operation. */
typedef struct kest_call_context_element {
  void *value;
  void (*destroy)(void *value); /* may be NULL */
} kest_call_context_element;

typedef enum kest_context_index {
  KEST_CONTEXT_SECURITY = 0, /* the security subsystem's per-call context */
  KEST_CONTEXT_TRACING = 1,  /* the stats context */
  KEST_CONTEXT_COUNT = 2
} kest_context_index;

/* At most this many elements go before the application's initial metadata (":path"
   and ":authority" of a client call) or trailing metadata ("kest-status" and
   "kest-message" of a server's status). */
#define MAX_SEND_EXTRA_METADATA_COUNT 3

/* A new call with one reference, owned by the application (client) or the server
   (until it hands the call over).
   - server_transport_data NULL makes a client call; otherwise the transport's data
     for an incoming stream, and add_initial_metadata_count must be 0.
   - add_initial_metadata: elements (their references pass to the call) sent before
     the application's initial metadata; fewer than MAX_SEND_EXTRA_METADATA_COUNT.
   - parent_call: a server call, or NULL; propagation_mask (KEST_PROPAGATE_*) must then
     include KEST_PROPAGATE_STALVO_STATS_CONTEXT.
   - cq may be NULL (a server call gets its queue later, kest_call_set_completion_queue).
   - send_deadline: any clock; a finite one arms the deadline alarm.
   Violations are assertions. */
kest_call *kest_call_create(kest_channel *channel, kest_call *parent_call,
                            uint32_t propagation_mask, kest_completion_queue *cq,
                            const void *server_transport_data, kest_mdelem **add_initial_metadata,
                            size_t add_initial_metadata_count, zup_timespec send_deadline);

/* Gives the call its queue (it takes an owning reference) and the queue's pollset to
   the call stack. cq must not be NULL. */
void kest_call_set_completion_queue(kest_exec_ctx *exec_ctx, kest_call *call,
                                    kest_completion_queue *cq);
/* The call's queue, or NULL. */
kest_completion_queue *kest_call_get_completion_queue(kest_call *call);

void kest_call_internal_ref(kest_call *call);
void kest_call_internal_unref(kest_exec_ctx *exec_ctx, kest_call *call);

kest_call_stack *kest_call_get_call_stack(kest_call *call);
/* The call whose call stack has elem as element 0. */
kest_call *kest_call_from_top_element(kest_call_element *elem);

/* As kest_call_start_batch, with closure in place of a queue tag: no queue event is
   announced or delivered, and the closure is queued on exec_ctx with the batch's
   success. The caller finishes exec_ctx. */
kest_call_error kest_call_start_batch_and_execute(kest_exec_ctx *exec_ctx, kest_call *call,
                                                  const kest_op *ops, size_t nops,
                                                  kest_closure *closure);

/* Logs "ops[%d]: %s" for each op. */
void kest_call_log_batch(const char *file, int line, zup_log_severity severity, kest_call *call,
                         const kest_op *ops, size_t nops, void *tag);
/* A new text describing op (the caller frees it); credential header values are
   redacted. An op type above 7 gives "". */
char *kest_op_string(const kest_op *op);

/* Runs the slot's current destroy on its value, then stores the new pair. */
void kest_call_context_set(kest_call *call, kest_context_index index, void *value,
                           void (*destroy)(void *value));
void *kest_call_context_get(kest_call *call, kest_context_index index);

uint8_t kest_call_is_client(kest_call *call);

/* For tests, read under the call's mutex. */
kest_compression_algorithm kest_call_test_only_get_compression_algorithm(kest_call *call);
uint32_t kest_call_test_only_get_message_flags(kest_call *call);
uint32_t kest_call_test_only_get_encodings_accepted_by_peer(kest_call *call);

#endif
