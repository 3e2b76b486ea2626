#ifndef KEST_CORE_TSI_TRANSPORT_SECURITY_INTERFACE_H
#define KEST_CORE_TSI_TRANSPORT_SECURITY_INTERFACE_H

#include <stddef.h>

/* Transport security: a handshaker turns a byte exchange with the peer into an
   authenticated peer and a frame protector that seals and opens application bytes.
   Everything here lives on the C runtime heap (malloc/free), not the zup allocator. */

typedef enum {
  TSI_OK = 0,
  TSI_UNKNOWN_ERROR = 1,
  TSI_INVALID_ARGUMENT = 2,
  TSI_PERMISSION_DENIED = 3,
  /* Not an error for byte-moving calls: more output waits, or more input is needed. */
  TSI_INCOMPLETE_DATA = 4,
  TSI_FAILED_PRECONDITION = 5,
  TSI_UNIMPLEMENTED = 6,
  TSI_INTERNAL_ERROR = 7,
  TSI_DATA_CORRUPTED = 8,
  TSI_NOT_FOUND = 9,
  TSI_PROTOCOL_FAILURE = 10,
  TSI_HANDSHAKE_IN_PROGRESS = 11,
  TSI_OUT_OF_RESOURCES = 12
} tsi_result;

/* The name of result, "UNKNOWN" for a value outside the enumeration. */
const char *tsi_result_to_string(tsi_result result);

/* The "transport_security" tracer. */
extern int tsi_tracing_enabled;

/* --- Frame protector --- */

typedef struct tsi_frame_protector tsi_frame_protector;

/* Consumes application bytes (*unprotected_bytes_size: offered in, taken out) and writes
   the protected bytes that are ready (*protected_output_frames_size: room in, written
   out). */
tsi_result tsi_frame_protector_protect(tsi_frame_protector *self,
                                       const unsigned char *unprotected_bytes,
                                       size_t *unprotected_bytes_size,
                                       unsigned char *protected_output_frames,
                                       size_t *protected_output_frames_size);

/* Closes the frame under construction and writes what fits; the caller flushes again
   while *still_pending_size is not 0. */
tsi_result tsi_frame_protector_protect_flush(tsi_frame_protector *self,
                                             unsigned char *protected_output_frames,
                                             size_t *protected_output_frames_size,
                                             size_t *still_pending_size);

/* Consumes protected bytes (count out in *protected_frames_bytes_size) and writes the
   application bytes opened so far (room in, count out in *unprotected_bytes_size). */
tsi_result tsi_frame_protector_unprotect(tsi_frame_protector *self,
                                         const unsigned char *protected_frames_bytes,
                                         size_t *protected_frames_bytes_size,
                                         unsigned char *unprotected_bytes,
                                         size_t *unprotected_bytes_size);

/* NULL-safe. */
void tsi_frame_protector_destroy(tsi_frame_protector *self);

/* --- Peer --- */

#define TSI_CERTIFICATE_TYPE_PEER_PROPERTY "certificate_type"

typedef struct tsi_peer_property {
  char *name; /* owned, or NULL */
  struct {
    char *data; /* owned, or NULL; not NUL-terminated */
    size_t length;
  } value;
} tsi_peer_property;

typedef struct tsi_peer {
  tsi_peer_property *properties; /* owned, or NULL */
  size_t property_count;
} tsi_peer;

/* NULL-safe; leaves the peer empty. */
void tsi_peer_destruct(tsi_peer *self);

/* --- Handshaker --- */

typedef struct tsi_handshaker tsi_handshaker;

/* Room in, written out; TSI_INCOMPLETE_DATA when more bytes wait. */
tsi_result tsi_handshaker_get_bytes_to_send_to_peer(tsi_handshaker *self, unsigned char *bytes,
                                                    size_t *bytes_size);

/* Offered in, consumed out; TSI_INCOMPLETE_DATA when a message is not complete yet. */
tsi_result tsi_handshaker_process_bytes_from_peer(tsi_handshaker *self, const unsigned char *bytes,
                                                  size_t *bytes_size);

/* TSI_HANDSHAKE_IN_PROGRESS while running, TSI_OK when done, an error otherwise. */
tsi_result tsi_handshaker_get_result(tsi_handshaker *self);

#define tsi_handshaker_is_in_progress(h) \
  (tsi_handshaker_get_result((h)) == TSI_HANDSHAKE_IN_PROGRESS)

/* Fills peer (zeroed first); the caller destructs it. Only once the handshake is done. */
tsi_result tsi_handshaker_extract_peer(tsi_handshaker *self, tsi_peer *peer);

/* max_protected_frame_size may be NULL (the kind's default) and may be rewritten with
   the size actually used. Afterwards the handshaker refuses every call but destroy. */
tsi_result tsi_handshaker_create_frame_protector(tsi_handshaker *self,
                                                 size_t *max_protected_frame_size,
                                                 tsi_frame_protector **protector);

/* NULL-safe. */
void tsi_handshaker_destroy(tsi_handshaker *self);

#endif
