// The fake frame protector opening what a peer sent, and a fake server handshaker taking
// a peer's handshake bytes, both fed in input-chosen pieces.

#include <vector>

#include "fuzz/fuzz_common.h"
#include "src/core/tsi/fake_transport_security.h"
#include "src/core/tsi/transport_security_interface.h"

namespace {

void unprotect_all(const std::string &wire) {
  tsi_frame_protector *protector = tsi_create_fake_protector(nullptr);
  std::vector<unsigned char> out(4096);
  size_t at = 0;
  while (at < wire.size()) {
    size_t in_size = wire.size() - at;
    size_t out_size = out.size();
    const tsi_result r = tsi_frame_protector_unprotect(
        protector, reinterpret_cast<const unsigned char *>(wire.data()) + at, &in_size, out.data(),
        &out_size);
    if (r != TSI_OK) break;
    // Neither input taken nor output made: the protector is stuck, which is a finding.
    if (in_size == 0 && out_size == 0) abort();
    at += in_size;
  }
  tsi_frame_protector_destroy(protector);
}

void handshake(kest_fuzz::Cursor *in) {
  tsi_handshaker *handshaker = tsi_create_fake_handshaker(0);
  std::vector<unsigned char> out(4096);
  while (!in->empty() && tsi_handshaker_get_result(handshaker) == TSI_HANDSHAKE_IN_PROGRESS) {
    const std::string piece = in->take(in->byte());
    size_t consumed = piece.size();
    const tsi_result r = tsi_handshaker_process_bytes_from_peer(
        handshaker, reinterpret_cast<const unsigned char *>(piece.data()), &consumed);
    if (r != TSI_OK && r != TSI_INCOMPLETE_DATA) break;
    size_t out_size = out.size();
    tsi_handshaker_get_bytes_to_send_to_peer(handshaker, out.data(), &out_size);
  }
  tsi_handshaker_destroy(handshaker);
}

}  // namespace

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_fuzz::Cursor in(data, size);
  if (in.byte() & 1) {
    handshake(&in);
  } else {
    unprotect_all(in.rest());
  }
  return 0;
}
