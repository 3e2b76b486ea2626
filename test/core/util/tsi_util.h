#ifndef KEST_TEST_CORE_UTIL_TSI_UTIL_H
#define KEST_TEST_CORE_UTIL_TSI_UTIL_H

#include <cstddef>
#include <string>

#include "src/core/tsi/transport_security_interface.h"

namespace kest_test {

struct HandshakeOutcome {
  tsi_result client = TSI_HANDSHAKE_IN_PROGRESS;
  tsi_result server = TSI_HANDSHAKE_IN_PROGRESS;
  // The first error a byte call returned, or TSI_OK.
  tsi_result first_error = TSI_OK;
};

// Shuttles bytes between the two handshakers through buffers of `chunk` bytes until both
// are done with nothing left to deliver, or nothing moves any more (bounded).
HandshakeOutcome RunHandshake(tsi_handshaker* client, tsi_handshaker* server, size_t chunk);

// Protects data in pieces of in_chunk bytes through an output buffer of out_room bytes,
// then flushes. *result is the first failure, else TSI_OK.
std::string ProtectAll(tsi_frame_protector* protector, const std::string& data,
                       size_t in_chunk, size_t out_room, tsi_result* result);

// Unprotects frames in pieces of in_chunk bytes into an output buffer of out_room bytes,
// until the input is consumed and nothing more comes out.
std::string UnprotectAll(tsi_frame_protector* protector, const std::string& frames,
                         size_t in_chunk, size_t out_room, tsi_result* result);

// The bytes of test/data/tsi/<name>.
std::string ReadTsiTestFile(const std::string& name);

// A property's value as a string.
std::string PropertyValue(const tsi_peer_property& property);

// The value of the first property called name, or "<none>".
std::string FindProperty(const tsi_peer& peer, const std::string& name);

}  // namespace kest_test

#endif
