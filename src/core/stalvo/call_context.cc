// A stats context attached to a call: the application's, never destroyed by the call.
#include <kest/kest.h>
#include <kest/stalvo.h>

#include "src/core/debug/api_trace.h"
#include "src/core/surface/call.h"

extern "C" {

void kest_stalvo_call_set_context(kest_call *call, stalvo_context *context) {
  KEST_API_TRACE("kest_stalvo_call_set_context(call=%p, stalvo_context=%p)", call, context);
  if (!stalvo_enabled() || context == nullptr) return;
  kest_call_context_set(call, KEST_CONTEXT_TRACING, context, nullptr);
}

stalvo_context *kest_stalvo_call_get_context(kest_call *call) {
  KEST_API_TRACE("kest_stalvo_call_get_context(call=%p)", call);
  return static_cast<stalvo_context *>(kest_call_context_get(call, KEST_CONTEXT_TRACING));
}

}  // extern "C"
