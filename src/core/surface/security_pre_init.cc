/*
 * Registers two more tracer flags, so that the trace variable can switch on logging in the
 * security code.
 */
#include "src/core/debug/trace.h"
#include "src/core/security/secure_endpoint.h"
#include "src/core/surface/init.h"
#include "src/core/tsi/transport_security_interface.h"

void kest_security_pre_init(void) {
  kest_register_tracer("secure_endpoint", &kest_trace_secure_endpoint);
  kest_register_tracer("transport_security", &tsi_tracing_enabled);
}
