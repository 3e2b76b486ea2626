#ifndef KEST_CORE_TSI_FAKE_TRANSPORT_SECURITY_H
#define KEST_CORE_TSI_FAKE_TRANSPORT_SECURITY_H

#include "src/core/tsi/transport_security_interface.h"

/* A plaintext kind for tests: a four-message handshake and length-prefixed frames
   (4-byte little-endian total length, then the payload unchanged). It authenticates
   nothing; its peer is one property, "certificate_type" = "FAKE". */

#define TSI_FAKE_CERTIFICATE_TYPE "FAKE"

/* A new handshaker in progress; a client sends first. */
tsi_handshaker *tsi_create_fake_handshaker(int is_client);

/* A new protector whose frames are *max_protected_frame_size bytes (16384 for NULL); the
   pointed-to value is not changed. NULL when it cannot be allocated. */
tsi_frame_protector *tsi_create_fake_protector(size_t *max_protected_frame_size);

#endif
