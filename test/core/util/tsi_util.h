#ifndef KEST_TEST_CORE_UTIL_TSI_UTIL_H
#define KEST_TEST_CORE_UTIL_TSI_UTIL_H

#include <cstddef>
#include <memory>
#include <string>

#include "src/core/tsi/ssl_transport_security.h"
#include "src/core/tsi/transport_security_interface.h"

namespace kest_test {

inline const unsigned char *Bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// Owners that destroy what the tsi interface hands out.
struct FactoryDeleter {
  void operator()(tsi_ssl_handshaker_factory *f) const { tsi_ssl_handshaker_factory_destroy(f); }
};
using Factory = std::unique_ptr<tsi_ssl_handshaker_factory, FactoryDeleter>;
struct HandshakerDeleter {
  void operator()(tsi_handshaker *h) const { tsi_handshaker_destroy(h); }
};
using Handshaker = std::unique_ptr<tsi_handshaker, HandshakerDeleter>;
struct ProtectorDeleter {
  void operator()(tsi_frame_protector *p) const { tsi_frame_protector_destroy(p); }
};
using Protector = std::unique_ptr<tsi_frame_protector, ProtectorDeleter>;
// A peer allocated with new, destructed and freed.
struct PeerDeleter {
  void operator()(tsi_peer *p) const {
    tsi_peer_destruct(p);
    delete p;
  }
};
using Peer = std::unique_ptr<tsi_peer, PeerDeleter>;

struct HandshakeOutcome {
  tsi_result client = TSI_HANDSHAKE_IN_PROGRESS;
  tsi_result server = TSI_HANDSHAKE_IN_PROGRESS;
  // The first error a byte call returned, or TSI_OK.
  tsi_result first_error = TSI_OK;
};

// Shuttles bytes between the two handshakers through buffers of `chunk` bytes until both
// are done with nothing left to deliver, or nothing moves any more (bounded).
HandshakeOutcome RunHandshake(tsi_handshaker *client, tsi_handshaker *server, size_t chunk);

// Protects data in pieces of in_chunk bytes through an output buffer of out_room bytes,
// then flushes. *result is the first failure, else TSI_OK.
std::string ProtectAll(tsi_frame_protector *protector, const std::string &data, size_t in_chunk,
                       size_t out_room, tsi_result *result);

// Unprotects frames in pieces of in_chunk bytes into an output buffer of out_room bytes,
// until the input is consumed and nothing more comes out.
std::string UnprotectAll(tsi_frame_protector *protector, const std::string &frames, size_t in_chunk,
                         size_t out_room, tsi_result *result);

// The bytes of test/data/tsi/<name>.
std::string ReadTsiTestFile(const std::string &name);

// A property's value as a string.
std::string PropertyValue(const tsi_peer_property &property);

// The value of the first property called name, or "<none>".
std::string FindProperty(const tsi_peer &peer, const std::string &name);

}  // namespace kest_test

#endif
