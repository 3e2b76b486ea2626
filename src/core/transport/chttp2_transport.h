#ifndef KEST_CORE_TRANSPORT_CHTTP2_TRANSPORT_H
#define KEST_CORE_TRANSPORT_CHTTP2_TRANSPORT_H

#include <stdint.h>

// Tracer flags of the HTTP/2 transport ("http" and "flowctl").
extern int kest_http_trace;
extern int kest_flowctl_trace;

typedef enum {
  KEST_CHTTP2_FLOWCTL_MOVE,
  KEST_CHTTP2_FLOWCTL_CREDIT,
  KEST_CHTTP2_FLOWCTL_DEBIT,
} kest_chttp2_flowctl_op;

// One line of the flow-control trace, logged at file:line when val2 is not 0. scope is
// "<object>_<part>" such as "stream_global", or NULL. A negative CREDIT is logged as a
// DEBIT of the opposite amount, and a negative DEBIT as a CREDIT.
void kest_chttp2_flowctl_trace(const char *file, int line, const char *phase, kest_chttp2_flowctl_op op,
                               const char *scope1, const char *var1, const char *scope2, const char *var2,
                               int is_client, uint32_t stream_id, int64_t val1, int64_t val2);

#endif
