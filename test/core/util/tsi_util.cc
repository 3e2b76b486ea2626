/*
 * Drives tsi handshakers and frame protectors through buffers of chosen sizes, so tests can split
 * the bytes at any point. RunHandshake alternates Pass in both directions, with one string per
 * direction holding bytes not yet accepted. ProtectAll and UnprotectAll loop over a protector in
 * the same way, and the remaining helpers read test files and peer properties. Size arguments go
 * in as the room or bytes offered and come back as the amount used, so each loop sets them again
 * before a call.
 */
#include "test/core/util/tsi_util.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "src/core/tsi/transport_security_interface.h"

namespace kest_test {
namespace {

// Far more rounds or calls than any of the tests needs: a loop that stops moving bytes
// ends instead of hanging.
constexpr int kMaxRounds = 100000;

// TSI_INCOMPLETE_DATA is a normal answer in the middle of a handshake: the loops just carry on.
bool ByteError(tsi_result result) { return result != TSI_OK && result != TSI_INCOMPLETE_DATA; }

// Moves what `from` has to send into *wire, then offers *wire to `to`. True when any byte
// moved.
bool Pass(tsi_handshaker *from, tsi_handshaker *to, std::string *wire, size_t chunk,
          HandshakeOutcome *outcome) {
  bool moved = false;
  std::vector<unsigned char> buffer(chunk);
  for (int i = 0; i < kMaxRounds; i++) {
    size_t size = chunk;
    tsi_result result = tsi_handshaker_get_bytes_to_send_to_peer(from, buffer.data(), &size);
    if (ByteError(result)) {
      if (outcome->first_error == TSI_OK) outcome->first_error = result;
      // Leaves only the sending loop; bytes already on the wire are still offered to the other
      // side below.
      break;
    }
    wire->append(reinterpret_cast<const char *>(buffer.data()), size);
    if (size > 0) moved = true;
    // TSI_OK ends the sending; TSI_INCOMPLETE_DATA asks for another buffer.
    if (result == TSI_OK) break;
  }
  for (int i = 0; i < kMaxRounds && !wire->empty(); i++) {
    size_t size = std::min(chunk, wire->size());
    tsi_result result = tsi_handshaker_process_bytes_from_peer(
        to, reinterpret_cast<const unsigned char *>(wire->data()), &size);
    if (ByteError(result)) {
      if (outcome->first_error == TSI_OK) outcome->first_error = result;
      wire->erase(0, size);
      break;
    }
    // Only the bytes taken are removed. The rest stay on the wire for the next iteration or round.
    wire->erase(0, size);
    if (size == 0) break;  // not awaiting bytes now
    moved = true;
  }
  return moved;
}

}  // namespace

HandshakeOutcome RunHandshake(tsi_handshaker *client, tsi_handshaker *server, size_t chunk) {
  HandshakeOutcome outcome;
  std::string to_server;
  std::string to_client;
  for (int round = 0; round < kMaxRounds; round++) {
    bool moved = Pass(client, server, &to_server, chunk, &outcome);
    // Pass stands first because || would skip it, and the server's turn with it, whenever the
    // client had moved something.
    moved = Pass(server, client, &to_client, chunk, &outcome) || moved;
    // Finished handshakers are not enough: a last message may still be waiting on a wire.
    bool done = !tsi_handshaker_is_in_progress(client) && !tsi_handshaker_is_in_progress(server) &&
                to_server.empty() && to_client.empty();
    if (done || !moved) break;
  }
  outcome.client = tsi_handshaker_get_result(client);
  outcome.server = tsi_handshaker_get_result(server);
  return outcome;
}

std::string ProtectAll(tsi_frame_protector *protector, const std::string &data, size_t in_chunk,
                       size_t out_room, tsi_result *result) {
  std::string out;
  std::vector<unsigned char> buffer(out_room);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
  size_t position = 0;
  *result = TSI_OK;
  for (int i = 0; i < kMaxRounds && position < data.size(); i++) {
    size_t in = std::min(in_chunk, data.size() - position);
    size_t room = out_room;
    *result = tsi_frame_protector_protect(protector, bytes + position, &in, buffer.data(), &room);
    if (*result != TSI_OK) return out;
    // Advances by what was taken, not what was offered. If all is taken, 10 bytes with an in_chunk
    // of 4 go in as 4, 4 and 2.
    position += in;
    out.append(reinterpret_cast<const char *>(buffer.data()), room);
  }
  // The protector may hold back a partly filled frame, so flushing repeats until pending reaches
  // 0.
  size_t pending = 0;
  for (int i = 0; i < kMaxRounds; i++) {
    size_t room = out_room;
    *result = tsi_frame_protector_protect_flush(protector, buffer.data(), &room, &pending);
    if (*result != TSI_OK) return out;
    out.append(reinterpret_cast<const char *>(buffer.data()), room);
    if (pending == 0) break;
  }
  return out;
}

std::string UnprotectAll(tsi_frame_protector *protector, const std::string &frames, size_t in_chunk,
                         size_t out_room, tsi_result *result) {
  std::string out;
  std::vector<unsigned char> buffer(out_room);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(frames.data());
  size_t position = 0;
  *result = TSI_OK;
  for (int i = 0; i < kMaxRounds; i++) {
    size_t in = std::min(in_chunk, frames.size() - position);
    size_t room = out_room;
    *result = tsi_frame_protector_unprotect(protector, bytes + position, &in, buffer.data(), &room);
    // The output gathered before the failure is still returned.
    if (*result != TSI_OK) return out;
    position += in;
    out.append(reinterpret_cast<const char *>(buffer.data()), room);
    // Consumed input is not enough to stop, since a small out_room can leave decoded bytes inside
    // the protector. Further calls offer 0 bytes until one returns nothing.
    if (position == frames.size() && room == 0) break;
  }
  return out;
}

std::string ReadTsiTestFile(const std::string &name) {
  std::ifstream file(std::string(KEST_TEST_DATA_DIR) + "/tsi/" + name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string PropertyValue(const tsi_peer_property &property) {
  // The length is explicit, so embedded NUL bytes survive. Null data is replaced because
  // std::string must not be built from a null pointer.
  return std::string(property.value.data != nullptr ? property.value.data : "",
                     property.value.length);
}

std::string FindProperty(const tsi_peer &peer, const std::string &name) {
  for (size_t i = 0; i < peer.property_count; i++) {
    // A property may have no name, and comparing a string with null is undefined.
    if (peer.properties[i].name != nullptr && name == peer.properties[i].name) {
      return PropertyValue(peer.properties[i]);
    }
  }
  return "<none>";
}

}  // namespace kest_test
