/*
 * Stateless switch tables translate between call status codes, HTTP/2 error codes and HTTP status
 * numbers. Each table is total: a value without its own case falls to a default rather than
 * failing.
 */
#include "src/core/transport/chttp2/internal.h"

uint32_t kest_chttp2_kest_status_to_http2_error(kest_status_code status) {
  switch (status) {
    case KEST_STATUS_OK: return KEST_CHTTP2_NO_ERROR;
    case KEST_STATUS_CANCELLED: return KEST_CHTTP2_CANCEL;
    case KEST_STATUS_PERMISSION_DENIED: return KEST_CHTTP2_INADEQUATE_SECURITY;
    case KEST_STATUS_RESOURCE_EXHAUSTED: return KEST_CHTTP2_ENHANCE_YOUR_CALM;
    case KEST_STATUS_UNAVAILABLE: return KEST_CHTTP2_REFUSED_STREAM;
    default: return KEST_CHTTP2_INTERNAL_ERROR;
  }
}

// Undoes the previous mapping for just four codes: UNAVAILABLE becomes REFUSED_STREAM and comes
// back as UNAVAILABLE, but NOT_FOUND becomes INTERNAL_ERROR and comes back as INTERNAL. NO_ERROR
// has no case here, so it too yields INTERNAL, not OK.
kest_status_code kest_chttp2_http2_error_to_kest_status(uint32_t error) {
  switch (error) {
    case KEST_CHTTP2_REFUSED_STREAM: return KEST_STATUS_UNAVAILABLE;
    case KEST_CHTTP2_CANCEL: return KEST_STATUS_CANCELLED;
    case KEST_CHTTP2_ENHANCE_YOUR_CALM: return KEST_STATUS_RESOURCE_EXHAUSTED;
    case KEST_CHTTP2_INADEQUATE_SECURITY: return KEST_STATUS_PERMISSION_DENIED;
    default: return KEST_STATUS_INTERNAL;  // COMPRESSION_ERROR and CONNECT_ERROR included
  }
}

// Matches exact numbers, not ranges: 204 and 500 both give UNKNOWN.
kest_status_code kest_chttp2_http2_status_to_kest_status(int status) {
  switch (status) {
    case 200: return KEST_STATUS_OK;
    case 400: return KEST_STATUS_INVALID_ARGUMENT;
    case 401: return KEST_STATUS_UNAUTHENTICATED;
    case 403: return KEST_STATUS_PERMISSION_DENIED;
    case 404: return KEST_STATUS_NOT_FOUND;
    case 409: return KEST_STATUS_ABORTED;
    case 412: return KEST_STATUS_FAILED_PRECONDITION;
    case 429: return KEST_STATUS_RESOURCE_EXHAUSTED;
    case 499: return KEST_STATUS_CANCELLED;
    case 501: return KEST_STATUS_UNIMPLEMENTED;
    case 503: return KEST_STATUS_UNAVAILABLE;
    case 504: return KEST_STATUS_DEADLINE_EXCEEDED;
    default: return KEST_STATUS_UNKNOWN;
  }
}

// The result carries nothing about the call's outcome; converting it back always gives OK.
int kest_chttp2_kest_status_to_http2_status(kest_status_code status) {
  (void)status;
  return 200;
}
