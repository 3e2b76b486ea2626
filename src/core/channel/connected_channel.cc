/*
 * Ends a channel stack at a transport, to which stream ops, transport ops, pollsets and peer
 * queries are handed straight on. Each call's transport stream lives inside the call's own memory,
 * directly behind this filter's call data. The order of setup therefore matters: the stack is
 * built without a transport, then bound to one, which enlarges the call size, and only then may
 * calls be created.
 */
#include "src/core/channel/connected_channel.h"

#include <kest/support/log.h>

namespace {

struct channel_data {
  // NULL until bound; from then on the channel element owns it and destroys it.
  kest_transport *transport;
};

/* No call data of its own: the stream block follows at this (aligned) offset. */
struct call_data {
  // The alignment makes the struct 16 bytes long, so the stream behind it starts on a 16-byte
  // boundary; a plain byte would put it at offset 1.
  alignas(16) unsigned char unused;
};

kest_transport *transport_of(kest_call_element *elem) {
  return static_cast<channel_data *>(elem->channel_data)->transport;
}

void con_start_transport_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                                   kest_transport_stream_op *op) {
  ZUP_ASSERT(elem->filter == &kest_connected_channel_filter);
  if (kest_trace_channel) kest_call_log_op(__FILE__, __LINE__, ZUP_LOG_SEVERITY_INFO, elem, op);
  kest_transport_perform_stream_op(exec_ctx, transport_of(elem),
                                   kest_connected_channel_get_stream(elem), op);
}

void con_start_transport_op(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                            kest_transport_op *op) {
  kest_transport_perform_op(exec_ctx, static_cast<channel_data *>(elem->channel_data)->transport,
                            op);
}

void init_call_elem(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                    const kest_call_element_args *args) {
  ZUP_ASSERT(elem->filter == &kest_connected_channel_filter);
  // The stream is given the call stack's refcount, so the transport can keep alive the memory the
  // stream itself sits in.
  int r = kest_transport_init_stream(exec_ctx, transport_of(elem),
                                     kest_connected_channel_get_stream(elem),
                                     &args->call_stack->refcount, args->server_transport_data);
  ZUP_ASSERT(r == 0);
}

void set_pollset(kest_exec_ctx *exec_ctx, kest_call_element *elem, kest_pollset *pollset) {
  kest_transport_set_pollset(exec_ctx, transport_of(elem), kest_connected_channel_get_stream(elem),
                             pollset);
}

void destroy_call_elem(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  ZUP_ASSERT(elem->filter == &kest_connected_channel_filter);
  // Ends the stream without freeing its block, which is part of the call stack.
  kest_transport_destroy_stream(exec_ctx, transport_of(elem),
                                kest_connected_channel_get_stream(elem));
}

void init_channel_elem(kest_exec_ctx *, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  // Being last leaves the space behind the call data free for the stream; another element's data
  // there would be overwritten.
  ZUP_ASSERT(args->is_last);
  ZUP_ASSERT(elem->filter == &kest_connected_channel_filter);
  static_cast<channel_data *>(elem->channel_data)->transport = nullptr;
}

void destroy_channel_elem(kest_exec_ctx *exec_ctx, kest_channel_element *elem) {
  ZUP_ASSERT(elem->filter == &kest_connected_channel_filter);
  auto *cd = static_cast<channel_data *>(elem->channel_data);
  // A stack that was never bound has no transport to release.
  if (cd->transport != nullptr) kest_transport_destroy(exec_ctx, cd->transport);
}

char *con_get_peer(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  return kest_transport_get_peer(exec_ctx, transport_of(elem));
}

}  // namespace

const kest_channel_filter kest_connected_channel_filter = {
    con_start_transport_stream_op,
    con_start_transport_op,
    sizeof(call_data),
    init_call_elem,
    set_pollset,
    destroy_call_elem,
    sizeof(channel_data),
    init_channel_elem,
    destroy_channel_elem,
    con_get_peer,
    "connected",
};

void kest_connected_channel_bind_transport(kest_channel_stack *stack, kest_transport *transport) {
  kest_channel_element *elem = kest_channel_stack_last_element(stack);
  ZUP_ASSERT(elem->filter == &kest_connected_channel_filter);
  auto *cd = static_cast<channel_data *>(elem->channel_data);
  // Binding twice would lose the first transport and count the stream size twice.
  ZUP_ASSERT(cd->transport == NULL);
  cd->transport = transport;
  // Makes room for the stream in every call created from now on: a call size of 400 with a stream
  // of 256 becomes 656.
  stack->call_stack_size += kest_transport_stream_size(transport);
}

kest_stream *kest_connected_channel_get_stream(kest_call_element *elem) {
  // Adding 1 steps over the whole struct: call data at offset 384 puts the stream at 400, where
  // the space added at binding begins.
  return reinterpret_cast<kest_stream *>(static_cast<call_data *>(elem->call_data) + 1);
}
