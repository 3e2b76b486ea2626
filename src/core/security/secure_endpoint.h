#ifndef KEST_CORE_SECURITY_SECURE_ENDPOINT_H
#define KEST_CORE_SECURITY_SECURE_ENDPOINT_H

#include <stddef.h>

#include <kest/support/slice.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/tsi/transport_security_interface.h"

/* Trace flag "secure_endpoint": logs the size of every slice read and written. */
extern int kest_trace_secure_endpoint;

/* An endpoint that protects what it writes to inner and unprotects what it reads from
   it. Takes ownership of protector and inner; takes its own reference on each of the
   leftover slices (bytes that followed the handshake), which the first read serves. */
kest_endpoint *kest_secure_endpoint_create(tsi_frame_protector *protector, kest_endpoint *inner,
                                           zup_slice *leftover_slices, size_t leftover_count);

#endif
