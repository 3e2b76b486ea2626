#ifndef KEST_CORE_CHANNEL_CHANNEL_STACK_H
#define KEST_CORE_CHANNEL_CHANNEL_STACK_H

#include <stddef.h>

#include <kest/support/log.h>

#include "src/core/channel/channel_args.h"
#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/transport/transport.h"

/* A channel is a stack of filters: each element is a filter kind with its block of
   per-channel data, and transport operations travel from element 0 to the last. Each
   call on the channel gets a call stack of the same filters with per-call data, through
   which stream operations travel. A stack lies in memory that its owner allocates
   (usually together with the owner's own record) and never frees it; its refcount
   counts users, and the last unref schedules the owner's destroy closure.

   Layout of a stack, every part starting on a 16-byte boundary from the stack start:
   the header, the element array, then each element's data block in element order. */

struct kest_pollset;
struct kest_call_context_element;

typedef struct kest_channel_element kest_channel_element;
typedef struct kest_call_element kest_call_element;
typedef struct kest_channel_stack kest_channel_stack;
typedef struct kest_call_stack kest_call_stack;

typedef struct kest_channel_element_args {
  kest_channel_stack *channel_stack;
  /* The creator's list, readable during init only: copy what is kept. */
  const kest_channel_args *channel_args;
  int is_first;
  int is_last;
} kest_channel_element_args;

typedef struct kest_call_element_args {
  kest_call_stack *call_stack;
  /* On servers the transport's data for the incoming stream; NULL on clients. */
  const void *server_transport_data;
  struct kest_call_context_element *context;
} kest_call_element_args;

/* The constant function table of one filter kind. */
typedef struct kest_channel_filter {
  /* Handles one stream operation; normally passes it on with kest_call_next_op. */
  void (*start_transport_stream_op)(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                                    kest_transport_stream_op *op);
  /* Handles one transport operation; most filters put kest_channel_next_op here. */
  void (*start_transport_op)(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                             kest_transport_op *op);

  size_t sizeof_call_data;
  /* The data block is not zeroed: init sets up all of it. */
  void (*init_call_elem)(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                         const kest_call_element_args *args);
  /* Filters with nothing to do put kest_call_stack_ignore_set_pollset here. */
  void (*set_pollset)(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                      struct kest_pollset *pollset);
  void (*destroy_call_elem)(kest_exec_ctx *exec_ctx, kest_call_element *elem);

  size_t sizeof_channel_data;
  /* The data block is not zeroed. Elements after this one are not set up yet. */
  void (*init_channel_elem)(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                            kest_channel_element_args *args);
  void (*destroy_channel_elem)(kest_exec_ctx *exec_ctx, kest_channel_element *elem);

  /* A new text that the caller frees; most filters put kest_call_next_get_peer here. */
  char *(*get_peer)(kest_exec_ctx *exec_ctx, kest_call_element *elem);

  /* Display name for traces. */
  const char *name;
} kest_channel_filter;

struct kest_channel_element {
  const kest_channel_filter *filter;
  void *channel_data;
};

struct kest_call_element {
  const kest_channel_filter *filter;
  void *channel_data; /* the channel element's */
  void *call_data;
};

/* The header of a channel stack; the elements follow it. */
struct kest_channel_stack {
  kest_stream_refcount refcount;
  size_t count;
  /* Bytes that a call stack of this channel needs; the connected filter adds the
     transport's per-stream size. */
  size_t call_stack_size;
};

/* The header of a call stack; the elements follow it. */
struct kest_call_stack {
  kest_stream_refcount refcount;
  size_t count;
};

/* The "channel" tracer: filters log the stream operations they see while it is on. */
extern int kest_trace_channel;

/* Bytes that kest_channel_stack_init needs for these filters. */
size_t kest_channel_stack_size(const kest_channel_filter **filters, size_t count);

/* Builds the stack in caller memory of kest_channel_stack_size bytes, initialising
   the elements from 0 to the last. name labels the stack for diagnostics and is not
   kept. */
void kest_channel_stack_init(kest_exec_ctx *exec_ctx, int initial_refs, kest_closure_cb destroy,
                             void *destroy_arg, const kest_channel_filter **filters,
                             size_t filter_count, const kest_channel_args *args, const char *name,
                             kest_channel_stack *stack);
/* Destroys every element from 0 to the last; frees nothing. */
void kest_channel_stack_destroy(kest_exec_ctx *exec_ctx, kest_channel_stack *stack);

kest_channel_element *kest_channel_stack_element(kest_channel_stack *stack, size_t i);
kest_channel_element *kest_channel_stack_last_element(kest_channel_stack *stack);
kest_call_element *kest_call_stack_element(kest_call_stack *stack, size_t i);

/* Builds a call stack in caller memory of the channel stack's call_stack_size bytes,
   initialising the elements from 0 to the last. */
void kest_call_stack_init(kest_exec_ctx *exec_ctx, kest_channel_stack *channel_stack,
                          int initial_refs, kest_closure_cb destroy, void *destroy_arg,
                          struct kest_call_context_element *context,
                          const void *server_transport_data, kest_call_stack *call_stack);
/* Tells every element, in order, which pollset drives the call. */
void kest_call_stack_set_pollset(kest_exec_ctx *exec_ctx, kest_call_stack *call_stack,
                                 struct kest_pollset *pollset);
/* Destroys every element from 0 to the last; frees nothing. */
void kest_call_stack_destroy(kest_exec_ctx *exec_ctx, kest_call_stack *call_stack);

/* The set_pollset of filters that have nothing to do there. */
void kest_call_stack_ignore_set_pollset(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                                        struct kest_pollset *pollset);

/* Passing on to the element after elem. They never check that it exists: the last
   element of every stack handles operations itself. */
void kest_call_next_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                       kest_transport_stream_op *op);
char *kest_call_next_get_peer(kest_exec_ctx *exec_ctx, kest_call_element *elem);
void kest_channel_next_op(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                          kest_transport_op *op);

/* The stack whose element 0 is elem. */
kest_channel_stack *kest_channel_stack_from_top_element(kest_channel_element *elem);
kest_call_stack *kest_call_stack_from_top_element(kest_call_element *elem);

/* Logs "OP[%s:%p]: %s" with elem's filter name and address and the op's text. Filters
   call it when the "channel" tracer is on. */
void kest_call_log_op(const char *file, int line, zup_log_severity severity,
                      kest_call_element *elem, kest_transport_stream_op *op);

/* Sends an op carrying nothing but a cancellation with KEST_STATUS_CANCELLED to the
   element after elem, for filters that cancel from the middle of the stack. */
void kest_call_element_send_cancel(kest_exec_ctx *exec_ctx, kest_call_element *elem);

#endif
