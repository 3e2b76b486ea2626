#ifndef KEST_CORE_TRANSPORT_TRANSPORT_H
#define KEST_CORE_TRANSPORT_TRANSPORT_H

#include <stddef.h>

#include <kest/kest.h>
#include <kest/support/log.h>
#include <kest/support/slice.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/connectivity_state.h"
#include "src/core/transport/metadata_batch.h"

/* The contract between the call machinery and a transport: a connection carrying
   streams behind a function table, and the operation records passed to it. */

struct kest_transport;
struct kest_pollset;
struct kest_pollset_set;
struct kest_call_context_element;

/* Per-stream state of the transport, in storage that the call stack provides. */
typedef struct kest_stream kest_stream;

/* The reference count of the call stack owning a stream's storage; the transport
   holds a reference while it still needs the storage. */
typedef struct kest_stream_refcount {
  zup_refcount refs;
  kest_closure destroy; /* scheduled with success when refs reaches zero */
} kest_stream_refcount;

void kest_stream_ref_init(kest_stream_refcount *refcount, int initial_refs, kest_closure_cb cb,
                          void *cb_arg);
void kest_stream_ref(kest_stream_refcount *refcount);
void kest_stream_unref(kest_exec_ctx *exec_ctx, kest_stream_refcount *refcount);

/* One operation on a stream. Every part is optional (NULL or 0 means absent). */
typedef struct kest_transport_stream_op {
  kest_metadata_batch *send_initial_metadata;
  kest_metadata_batch *send_trailing_metadata;
  kest_byte_stream *send_message;

  kest_metadata_batch *recv_initial_metadata;
  /* Receives the next message's stream; NULL is stored at end of stream. */
  kest_byte_stream **recv_message;
  kest_closure *recv_message_ready;
  kest_metadata_batch *recv_trailing_metadata;

  /* Runs once every part but recv_message has finished; failure if any failed. */
  kest_closure *on_complete;

  /* Non-zero cancels the stream with this status. */
  kest_status_code cancel_with_status;
  /* Non-zero ends the stream sending this status as trailers, with the optional
     details text. */
  kest_status_code close_with_status;
  zup_slice *optional_close_message;

  /* The call's context array: filters read it, the transport never does. */
  struct kest_call_context_element *context;
} kest_transport_stream_op;

/* One operation on a transport. */
typedef struct kest_transport_op {
  /* Scheduled with success once the operation has been taken in. */
  kest_closure *on_consumed;
  /* A watch of the transport's connectivity; a NULL state with a closure cancels that
     closure's watch. */
  kest_closure *on_connectivity_state_change;
  kest_connectivity_state *connectivity_state;
  int disconnect;
  int send_goaway;
  kest_status_code goaway_status;
  zup_slice *goaway_message;
  /* The server's hook for each new incoming stream. */
  void (*set_accept_stream)(kest_exec_ctx *exec_ctx, void *user_data,
                            struct kest_transport *transport, const void *server_data);
  void *set_accept_stream_user_data;
  struct kest_pollset *bind_pollset;
  struct kest_pollset_set *bind_pollset_set;
  /* Sends a PING; runs when it is acknowledged. */
  kest_closure *send_ping;
} kest_transport_op;

typedef struct kest_transport_vtable {
  /* Bytes of per-stream state that a call stack reserves for the transport. */
  size_t sizeof_stream;
  /* server_data: NULL on clients, the accepted stream's identity on servers. */
  int (*init_stream)(kest_exec_ctx *exec_ctx, struct kest_transport *self, kest_stream *stream,
                     kest_stream_refcount *refcount, const void *server_data);
  void (*set_pollset)(kest_exec_ctx *exec_ctx, struct kest_transport *self, kest_stream *stream,
                      struct kest_pollset *pollset);
  void (*perform_stream_op)(kest_exec_ctx *exec_ctx, struct kest_transport *self,
                            kest_stream *stream, kest_transport_stream_op *op);
  void (*perform_op)(kest_exec_ctx *exec_ctx, struct kest_transport *self, kest_transport_op *op);
  /* The storage stays the caller's. */
  void (*destroy_stream)(kest_exec_ctx *exec_ctx, struct kest_transport *self, kest_stream *stream);
  /* The owner's release: closes the connection and drops the owner's reference. */
  void (*destroy)(kest_exec_ctx *exec_ctx, struct kest_transport *self);
  /* A new copy of the peer's address; the caller frees it. */
  char *(*get_peer)(kest_exec_ctx *exec_ctx, struct kest_transport *self);
} kest_transport_vtable;

/* The rest of the record belongs to the kind. */
typedef struct kest_transport {
  const kest_transport_vtable *vtable;
} kest_transport;

size_t kest_transport_stream_size(kest_transport *transport);
int kest_transport_init_stream(kest_exec_ctx *exec_ctx, kest_transport *transport,
                               kest_stream *stream, kest_stream_refcount *refcount,
                               const void *server_data);
void kest_transport_set_pollset(kest_exec_ctx *exec_ctx, kest_transport *transport,
                                kest_stream *stream, struct kest_pollset *pollset);
void kest_transport_perform_stream_op(kest_exec_ctx *exec_ctx, kest_transport *transport,
                                      kest_stream *stream, kest_transport_stream_op *op);
void kest_transport_perform_op(kest_exec_ctx *exec_ctx, kest_transport *transport,
                               kest_transport_op *op);
void kest_transport_destroy_stream(kest_exec_ctx *exec_ctx, kest_transport *transport,
                                   kest_stream *stream);
void kest_transport_destroy(kest_exec_ctx *exec_ctx, kest_transport *transport);
char *kest_transport_get_peer(kest_exec_ctx *exec_ctx, kest_transport *transport);

/* Fails an operation without passing it on: recv_message_ready, then on_complete,
   both with failure. */
void kest_transport_stream_op_finish_with_failure(kest_exec_ctx *exec_ctx,
                                                  kest_transport_stream_op *op);

/* status must not be OK. An earlier cancellation wins. A close already on the op is
   dropped, and its message released (exactly once, also when it came from
   kest_transport_stream_op_add_close). */
void kest_transport_stream_op_add_cancellation(kest_transport_stream_op *op,
                                               kest_status_code status);

/* status must not be OK. On an op that already cancels or closes, only releases
   optional_message. Otherwise closes with status; a message (whose reference passes to
   the op) is released once the op completes, before the op's on_complete runs. */
void kest_transport_stream_op_add_close(kest_transport_stream_op *op, kest_status_code status,
                                        zup_slice *optional_message);

/* The parts present, for debugging; header values of credentials are redacted. The
   caller frees the text. */
char *kest_transport_stream_op_string(kest_transport_stream_op *op);

/* Logs "OP[%s:%p]: %s" with a call element's filter name and address and the op's
   text. The channel stack's kest_call_log_op is this, given the element's filter name. */
void kest_transport_stream_op_log(const char *file, int line, zup_log_severity severity,
                                  const char *filter_name, const void *elem,
                                  kest_transport_stream_op *op);

#endif
