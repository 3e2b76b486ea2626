#ifndef KEST_CORE_TRANSPORT_CHTTP2_TRANSPORT_H
#define KEST_CORE_TRANSPORT_CHTTP2_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/slice.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/transport/transport.h"

// Declared here rather than included: channel/ sits above the transport.
typedef struct kest_channel_args kest_channel_args;

// Tracer flags of the HTTP/2 transport ("http" and "flowctl").
extern int kest_http_trace;
extern int kest_flowctl_trace;

// A new HTTP/2 transport that owns ep. Reading starts with
// kest_chttp2_transport_start_reading. Keys of args (NULL: none), all integers:
// "kest.max_concurrent_streams", "kest.http2.initial_sequence_number",
// "kest.http2.lookahead_bytes", "kest.http2.hpack_table_size.decoder",
// "kest.http2.hpack_table_size.encoder"; a refused value is logged and ignored, and
// other keys are ignored.
kest_transport *kest_create_chttp2_transport(kest_exec_ctx *exec_ctx, const kest_channel_args *args,
                                             kest_endpoint *ep, int is_client);

// slices: bytes a handshake already read (their references pass in).
void kest_chttp2_transport_start_reading(kest_exec_ctx *exec_ctx, kest_transport *transport,
                                         zup_slice *slices, size_t nslices);

typedef enum {
  KEST_CHTTP2_FLOWCTL_MOVE,
  KEST_CHTTP2_FLOWCTL_CREDIT,
  KEST_CHTTP2_FLOWCTL_DEBIT,
} kest_chttp2_flowctl_op;

// One line of the flow-control trace, logged at file:line when val2 is not 0. scope is
// "<object>_<part>" such as "stream_global", or NULL. A negative CREDIT is logged as a
// DEBIT of the opposite amount, and a negative DEBIT as a CREDIT.
void kest_chttp2_flowctl_trace(const char *file, int line, const char *phase,
                               kest_chttp2_flowctl_op op, const char *scope1, const char *var1,
                               const char *scope2, const char *var2, int is_client,
                               uint32_t stream_id, int64_t val1, int64_t val2);

#endif
