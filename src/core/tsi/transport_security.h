#ifndef KEST_CORE_TSI_TRANSPORT_SECURITY_H
#define KEST_CORE_TSI_TRANSPORT_SECURITY_H

#include "src/core/tsi/transport_security_interface.h"

/* The base records that each kind embeds first, and the peer helpers. */

typedef struct {
  tsi_result (*protect)(tsi_frame_protector *self, const unsigned char *unprotected_bytes,
                        size_t *unprotected_bytes_size, unsigned char *protected_output_frames,
                        size_t *protected_output_frames_size);
  tsi_result (*protect_flush)(tsi_frame_protector *self, unsigned char *protected_output_frames,
                              size_t *protected_output_frames_size, size_t *still_pending_size);
  tsi_result (*unprotect)(tsi_frame_protector *self, const unsigned char *protected_frames_bytes,
                          size_t *protected_frames_bytes_size, unsigned char *unprotected_bytes,
                          size_t *unprotected_bytes_size);
  void (*destroy)(tsi_frame_protector *self);
} tsi_frame_protector_vtable;

struct tsi_frame_protector {
  const tsi_frame_protector_vtable *vtable;
};

typedef struct {
  tsi_result (*get_bytes_to_send_to_peer)(tsi_handshaker *self, unsigned char *bytes,
                                          size_t *bytes_size);
  tsi_result (*process_bytes_from_peer)(tsi_handshaker *self, const unsigned char *bytes,
                                        size_t *bytes_size);
  tsi_result (*get_result)(tsi_handshaker *self);
  tsi_result (*extract_peer)(tsi_handshaker *self, tsi_peer *peer);
  tsi_result (*create_frame_protector)(tsi_handshaker *self, size_t *max_protected_frame_size,
                                       tsi_frame_protector **protector);
  void (*destroy)(tsi_handshaker *self);
} tsi_handshaker_vtable;

struct tsi_handshaker {
  const tsi_handshaker_vtable *vtable;
  int protector_created; /* 1 once a protector was made: every dispatcher refuses */
};

/* Zeroes peer; a zeroed array of property_count properties (none for 0). */
tsi_result tsi_construct_peer(size_t property_count, tsi_peer *peer);
tsi_peer_property tsi_init_peer_property(void);
/* Frees name and value, leaves the empty property. */
void tsi_peer_property_destruct(tsi_peer_property *property);
/* name copied when not NULL; a zeroed value buffer of value_length bytes. */
tsi_result tsi_construct_allocated_string_peer_property(const char *name, size_t value_length,
                                                        tsi_peer_property *property);
tsi_result tsi_construct_string_peer_property(const char *name, const char *value,
                                              size_t value_length, tsi_peer_property *property);
/* The value without its terminator. */
tsi_result tsi_construct_string_peer_property_from_cstring(const char *name, const char *value,
                                                           tsi_peer_property *property);
/* A C-runtime copy; NULL for NULL or when allocation fails. */
char *tsi_strdup(const char *text);

#endif
