/*
 * Forwards calls on frame protectors and handshakers to the vtable of the concrete kind, after
 * checking arguments and call order, and builds and frees the peer properties that a handshake
 * yields. A handshaker moves bytes until its result is TSI_OK; then the peer can be extracted, and
 * creating the frame protector comes last, because it sets protector_created and the handshaker
 * then accepts nothing but destroy. Peer memory comes from the C runtime heap, and the destruct
 * helpers return it there.
 */
#include "src/core/tsi/transport_security.h"

#include <stdlib.h>
#include <string.h>

int tsi_tracing_enabled = 0;

namespace {

// Indexed directly by the numeric value of tsi_result, so the order must follow the enumeration:
// TSI_NOT_FOUND is 9 and stands at index 9. A new code needs its name at the matching place.
constexpr const char *kResultNames[] = {
    "TSI_OK",
    "TSI_UNKNOWN_ERROR",
    "TSI_INVALID_ARGUMENT",
    "TSI_PERMISSION_DENIED",
    "TSI_INCOMPLETE_DATA",
    "TSI_FAILED_PRECONDITION",
    "TSI_UNIMPLEMENTED",
    "TSI_INTERNAL_ERROR",
    "TSI_DATA_CORRUPTED",
    "TSI_NOT_FOUND",
    "TSI_PROTOCOL_FAILURE",
    "TSI_HANDSHAKE_IN_PROGRESS",
    "TSI_OUT_OF_RESOURCES",
};

}  // namespace

const char *tsi_result_to_string(tsi_result result) {
  int value = static_cast<int>(result);
  // With 13 names the valid indexes are 0 to 12; a value of 13 or -1 cast to the enumeration gets
  // "UNKNOWN" instead of a read outside the table.
  if (value < 0 || value >= static_cast<int>(sizeof(kResultNames) / sizeof(kResultNames[0]))) {
    return "UNKNOWN";
  }
  return kResultNames[value];
}

/* --- Frame protector dispatchers --- */

tsi_result tsi_frame_protector_protect(tsi_frame_protector *self,
                                       const unsigned char *unprotected_bytes,
                                       size_t *unprotected_bytes_size,
                                       unsigned char *protected_output_frames,
                                       size_t *protected_output_frames_size) {
  // The byte pointers are required even when the size they go with is 0, so a caller with nothing
  // to pass still needs a non-NULL buffer.
  if (self == nullptr || unprotected_bytes == nullptr || unprotected_bytes_size == nullptr ||
      protected_output_frames == nullptr || protected_output_frames_size == nullptr) {
    return TSI_INVALID_ARGUMENT;
  }
  return self->vtable->protect(self, unprotected_bytes, unprotected_bytes_size,
                               protected_output_frames, protected_output_frames_size);
}

tsi_result tsi_frame_protector_protect_flush(tsi_frame_protector *self,
                                             unsigned char *protected_output_frames,
                                             size_t *protected_output_frames_size,
                                             size_t *still_pending_size) {
  // The output size is the room of the buffer: both kinds read and write it, so it is
  // required like the buffer itself.
  if (self == nullptr || protected_output_frames == nullptr ||
      protected_output_frames_size == nullptr || still_pending_size == nullptr) {
    return TSI_INVALID_ARGUMENT;
  }
  return self->vtable->protect_flush(self, protected_output_frames, protected_output_frames_size,
                                     still_pending_size);
}

tsi_result tsi_frame_protector_unprotect(tsi_frame_protector *self,
                                         const unsigned char *protected_frames_bytes,
                                         size_t *protected_frames_bytes_size,
                                         unsigned char *unprotected_bytes,
                                         size_t *unprotected_bytes_size) {
  if (self == nullptr || protected_frames_bytes == nullptr ||
      protected_frames_bytes_size == nullptr || unprotected_bytes == nullptr ||
      unprotected_bytes_size == nullptr) {
    return TSI_INVALID_ARGUMENT;
  }
  return self->vtable->unprotect(self, protected_frames_bytes, protected_frames_bytes_size,
                                 unprotected_bytes, unprotected_bytes_size);
}

void tsi_frame_protector_destroy(tsi_frame_protector *self) {
  if (self == nullptr) return;
  // The vtable entry does the whole release, since the base record here doesn't know how large the
  // kind's own record is or what it holds.
  self->vtable->destroy(self);
}

/* --- Handshaker dispatchers --- */

tsi_result tsi_handshaker_get_bytes_to_send_to_peer(tsi_handshaker *self, unsigned char *bytes,
                                                    size_t *bytes_size) {
  if (self == nullptr || bytes == nullptr || bytes_size == nullptr) {
    return TSI_INVALID_ARGUMENT;
  }
  if (self->protector_created) return TSI_FAILED_PRECONDITION;
  return self->vtable->get_bytes_to_send_to_peer(self, bytes, bytes_size);
}

tsi_result tsi_handshaker_process_bytes_from_peer(tsi_handshaker *self, const unsigned char *bytes,
                                                  size_t *bytes_size) {
  if (self == nullptr || bytes == nullptr || bytes_size == nullptr) {
    return TSI_INVALID_ARGUMENT;
  }
  if (self->protector_created) return TSI_FAILED_PRECONDITION;
  return self->vtable->process_bytes_from_peer(self, bytes, bytes_size);
}

tsi_result tsi_handshaker_get_result(tsi_handshaker *self) {
  if (self == nullptr) return TSI_INVALID_ARGUMENT;
  // After a protector was made this gives TSI_FAILED_PRECONDITION, not the earlier TSI_OK, so
  // tsi_handshaker_is_in_progress reads false from then on.
  if (self->protector_created) return TSI_FAILED_PRECONDITION;
  return self->vtable->get_result(self);
}

tsi_result tsi_handshaker_extract_peer(tsi_handshaker *self, tsi_peer *peer) {
  if (self == nullptr || peer == nullptr) return TSI_INVALID_ARGUMENT;
  // Zeroed ahead of the state checks, so that a refused call also leaves a peer that
  // tsi_peer_destruct can take. Whatever the peer owned before is overwritten, not freed.
  memset(peer, 0, sizeof(*peer));
  if (self->protector_created) return TSI_FAILED_PRECONDITION;
  // Asks the kind directly; each result other than TSI_OK, whether TSI_HANDSHAKE_IN_PROGRESS or a
  // real failure, is reported as TSI_FAILED_PRECONDITION. Call tsi_handshaker_get_result to tell
  // them apart.
  if (self->vtable->get_result(self) != TSI_OK) return TSI_FAILED_PRECONDITION;
  return self->vtable->extract_peer(self, peer);
}

tsi_result tsi_handshaker_create_frame_protector(tsi_handshaker *self,
                                                 size_t *max_protected_frame_size,
                                                 tsi_frame_protector **protector) {
  // max_protected_frame_size is left out of the check because NULL is a legal value for it. On the
  // refusals here *protector isn't written, so read it only after TSI_OK.
  if (self == nullptr || protector == nullptr) return TSI_INVALID_ARGUMENT;
  if (self->protector_created) return TSI_FAILED_PRECONDITION;
  if (self->vtable->get_result(self) != TSI_OK) return TSI_FAILED_PRECONDITION;
  tsi_result result =
      self->vtable->create_frame_protector(self, max_protected_frame_size, protector);
  // Set on success only: when the kind fails to make a protector, the dispatchers still let calls
  // through to the handshaker.
  if (result == TSI_OK) self->protector_created = 1;
  return result;
}

void tsi_handshaker_destroy(tsi_handshaker *self) {
  if (self == nullptr) return;
  self->vtable->destroy(self);
}

/* --- Peer helpers --- */

tsi_peer_property tsi_init_peer_property(void) {
  tsi_peer_property property;
  memset(&property, 0, sizeof(property));
  return property;
}

// Frees what the property owns but not the record itself, which may be an element of a peer's
// array. free ignores NULL, so an empty property is fine, and the reset to empty means a second
// call frees nothing twice. property must not be NULL.
void tsi_peer_property_destruct(tsi_peer_property *property) {
  free(property->name);
  free(property->value.data);
  *property = tsi_init_peer_property();
}

void tsi_peer_destruct(tsi_peer *self) {
  if (self == nullptr) return;
  if (self->properties != nullptr) {
    for (size_t i = 0; i < self->property_count; i++) {
      // Names and values go first, while the array that holds their pointers still exists.
      tsi_peer_property_destruct(&self->properties[i]);
    }
    free(self->properties);
  }
  // Clearing both fields keeps a count from outliving its array and lets the same peer be
  // destructed again.
  self->properties = nullptr;
  self->property_count = 0;
}

// peer must not be NULL, and anything it still owns must be released beforehand, because the
// fields are overwritten. The caller fills the properties in place afterwards.
tsi_result tsi_construct_peer(size_t property_count, tsi_peer *peer) {
  memset(peer, 0, sizeof(*peer));
  // Zero properties is a success with a NULL array; returning here keeps calloc(0), which may
  // return NULL, from being taken for a lack of memory.
  if (property_count == 0) return TSI_OK;
  peer->properties =
      static_cast<tsi_peer_property *>(calloc(property_count, sizeof(tsi_peer_property)));
  if (peer->properties == nullptr) return TSI_OUT_OF_RESOURCES;
  // The count is set only once the array exists, so after TSI_OUT_OF_RESOURCES the peer is still a
  // valid empty one.
  peer->property_count = property_count;
  return TSI_OK;
}

// Overwrites the property without freeing it, so it must not own anything on entry. On each
// failure path it is left empty, and the caller has nothing to release.
tsi_result tsi_construct_allocated_string_peer_property(const char *name, size_t value_length,
                                                        tsi_peer_property *property) {
  *property = tsi_init_peer_property();
  if (name != nullptr) {
    property->name = tsi_strdup(name);
    if (property->name == nullptr) return TSI_OUT_OF_RESOURCES;
  }
  if (value_length > 0) {
    property->value.data = static_cast<char *>(calloc(1, value_length));
    if (property->value.data == nullptr) {
      // The name was already copied at this point; destructing the property gives it back.
      tsi_peer_property_destruct(property);
      return TSI_OUT_OF_RESOURCES;
    }
    // A length of 0 skips this block and leaves data NULL, so a non-zero length goes with a real
    // buffer.
    property->value.length = value_length;
  }
  return TSI_OK;
}

tsi_result tsi_construct_string_peer_property(const char *name, const char *value,
                                              size_t value_length, tsi_peer_property *property) {
  tsi_result result = tsi_construct_allocated_string_peer_property(name, value_length, property);
  if (result != TSI_OK) return result;
  // The buffer is exactly value_length bytes, with no terminator added, and the value may contain
  // NUL bytes. The guard also lets value be NULL when the length is 0.
  if (value_length > 0) memcpy(property->value.data, value, value_length);
  return TSI_OK;
}

tsi_result tsi_construct_string_peer_property_from_cstring(const char *name, const char *value,
                                                           tsi_peer_property *property) {
  // value must be a NUL-terminated string, not NULL, since strlen reads it first: "abc" is stored
  // as three bytes.
  return tsi_construct_string_peer_property(name, value, strlen(value), property);
}

char *tsi_strdup(const char *text) {
  if (text == nullptr) return nullptr;
  // The extra byte is for the terminator, which the memcpy below carries along: "abc" takes 4
  // bytes.
  size_t size = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(size));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, size);
  return copy;
}
