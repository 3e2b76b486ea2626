// Per-RPC operations. This system records nothing: every operation is a no-op.
#include <kest/stalvo.h>

extern "C" {

zup_timespec stalvo_start_rpc_op_timestamp(void) { return zup_now(ZUP_CLOCK_MONOTONIC); }

stalvo_context *stalvo_start_client_rpc_op(const stalvo_context * /*context*/,
                                           const char * /*method*/, const char * /*peer*/,
                                           int /*trace_mask*/,
                                           const zup_timespec * /*start_time*/) {
  return nullptr;
}

stalvo_context *stalvo_start_server_rpc_op(const char * /*buffer*/, const char * /*method*/,
                                           int /*trace_mask*/,
                                           const zup_timespec * /*start_time*/) {
  return nullptr;
}

stalvo_context *stalvo_start_op(stalvo_context * /*context*/, const char * /*family*/,
                                const char * /*name*/, int /*trace_mask*/) {
  return nullptr;
}

void stalvo_end_op(stalvo_context * /*context*/, int /*status*/) {}

void stalvo_set_rpc_client_peer(stalvo_context * /*context*/, const char * /*peer*/) {}

void stalvo_record_values(stalvo_context * /*context*/, const stalvo_value * /*values*/,
                          size_t /*nvalues*/) {}

}  // extern "C"
