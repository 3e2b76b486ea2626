/*
 * Pins down the fake handshake and the fake frame protector byte by byte, calling them through the
 * public tsi_* functions. Handshake messages and protected data share one wire form, a 4-byte
 * little-endian length that counts itself followed by the payload, and Frame builds the expected
 * bytes independently of the code under test. Handshake tests carry each side's output to the
 * other by hand or through RunHandshake; protector tests feed plain text in, flush, and unprotect
 * the result. The size arguments go both ways: capacity or bytes offered on entry, bytes written
 * or consumed on return.
 */
#include "src/core/tsi/fake_transport_security.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/tsi/transport_security.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/tsi_util.h"

namespace {

using kest_test::Bytes;
using kest_test::Handshaker;
using kest_test::Protector;

using kest_test::ScopedLogCapture;

// Prefixes payload with its frame header. The length includes the header's own 4 bytes, so
// "CLIENT_INIT" (11 bytes) gets 15, stored as 0f 00 00 00, and an empty payload gets 4.
std::string Frame(const std::string &payload) {
  uint32_t n = static_cast<uint32_t>(payload.size() + 4);
  std::string out;
  // Lowest byte first, whatever the byte order of the host: 3624 is 0x0e28 and comes out as 28 0e
  // 00 00.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + payload;
}

// Everything a handshaker hands out now, through a buffer of `room` bytes.
std::string DrainHandshaker(tsi_handshaker *h, size_t room) {
  std::string out;
  std::vector<unsigned char> buffer(room);
  // The round limit keeps a handshaker that reports TSI_INCOMPLETE_DATA forever from hanging the
  // test. The caller's comparison of the returned bytes then shows the failure.
  for (int i = 0; i < 1000; i++) {
    // Must be set again in each round, because the call replaces the capacity with the number of
    // bytes it wrote.
    size_t size = room;
    tsi_result result = tsi_handshaker_get_bytes_to_send_to_peer(h, buffer.data(), &size);
    out.append(reinterpret_cast<char *>(buffer.data()), size);
    if (result != TSI_INCOMPLETE_DATA) {
      EXPECT_EQ(result, TSI_OK);
      break;
    }
  }
  return out;
}

// Walks the four messages by hand, CLIENT_INIT, SERVER_INIT, CLIENT_FINISHED, SERVER_FINISHED, and
// checks after the later steps which side counts as done.
TEST(FakeHandshakeTest, MessagesOnTheWireInOrder) {
  Handshaker client(tsi_create_fake_handshaker(1));
  Handshaker server(tsi_create_fake_handshaker(0));
  // The server speaks only when spoken to.
  EXPECT_EQ(DrainHandshaker(server.get(), 64), "");

  const std::string client_init = DrainHandshaker(client.get(), 64);
  // The explicit length is needed because the header holds zero bytes, at which a plain C string
  // would end. The literal is split after the header because a hex escape takes in every hex digit
  // that follows, and the C of CLIENT is one.
  EXPECT_EQ(client_init, std::string("\x0f\x00\x00\x00"
                                     "CLIENT_INIT",
                                     15));
  EXPECT_EQ(DrainHandshaker(client.get(), 64), "");  // now awaiting

  // In: the bytes offered. Out: the bytes consumed, here the whole 15-byte frame.
  size_t size = client_init.size();
  ASSERT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(client_init), &size),
            TSI_OK);
  EXPECT_EQ(size, 15u);
  const std::string server_init = DrainHandshaker(server.get(), 64);
  EXPECT_EQ(server_init, Frame("SERVER_INIT"));

  size = server_init.size();
  ASSERT_EQ(tsi_handshaker_process_bytes_from_peer(client.get(), Bytes(server_init), &size),
            TSI_OK);
  const std::string client_finished = DrainHandshaker(client.get(), 64);
  // CLIENT_FINISHED has 15 characters, so the frame is 19 bytes long, 0x13.
  EXPECT_EQ(client_finished, std::string("\x13\x00\x00\x00"
                                         "CLIENT_FINISHED",
                                         19));
  // Sending its last message does not finish the client, which still has to read SERVER_FINISHED.
  EXPECT_EQ(tsi_handshaker_get_result(client.get()), TSI_HANDSHAKE_IN_PROGRESS);

  size = client_finished.size();
  ASSERT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(client_finished), &size),
            TSI_OK);
  // The server has now read all it will read, but its own last message has not gone out yet.
  EXPECT_EQ(tsi_handshaker_get_result(server.get()), TSI_HANDSHAKE_IN_PROGRESS);
  const std::string server_finished = DrainHandshaker(server.get(), 64);
  EXPECT_EQ(server_finished, Frame("SERVER_FINISHED"));
  // The server is done once its last message is out, the client once it read it.
  EXPECT_EQ(tsi_handshaker_get_result(server.get()), TSI_OK);
  EXPECT_EQ(tsi_handshaker_get_result(client.get()), TSI_HANDSHAKE_IN_PROGRESS);
  size = server_finished.size();
  ASSERT_EQ(tsi_handshaker_process_bytes_from_peer(client.get(), Bytes(server_finished), &size),
            TSI_OK);
  EXPECT_EQ(tsi_handshaker_get_result(client.get()), TSI_OK);

  // Done: both byte operations move nothing.
  unsigned char buffer[8];
  // Starts at 8, so the 0 checked below must have been written by the call.
  size = sizeof(buffer);
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(client.get(), buffer, &size), TSI_OK);
  EXPECT_EQ(size, 0u);
  size = client_init.size();
  // A finished handshaker returns TSI_OK and leaves all 15 bytes with the caller. A caller
  // therefore has to look at size, not only at the result, to learn whether its input was taken.
  EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(client_init), &size),
            TSI_OK);
  EXPECT_EQ(size, 0u);

  tsi_peer peer;
  ASSERT_EQ(tsi_handshaker_extract_peer(client.get(), &peer), TSI_OK);
  // An ASSERT, because the lines below index properties[0].
  ASSERT_EQ(peer.property_count, 1u);
  EXPECT_STREQ(peer.properties[0].name, "certificate_type");
  EXPECT_EQ(kest_test::PropertyValue(peer.properties[0]), "FAKE");
  tsi_peer_destruct(&peer);
}

// With room for a single byte, 15 calls are needed for the 15-byte frame. The handshaker has to
// remember its position between calls and hand out header bytes the same way as payload bytes.
TEST(FakeHandshakeTest, OneByteBufferHandsOutTheFrameByteByByte) {
  Handshaker client(tsi_create_fake_handshaker(1));
  std::string out;
  for (int i = 0; i < 15; i++) {
    unsigned char byte = 0;
    size_t size = 1;
    tsi_result result = tsi_handshaker_get_bytes_to_send_to_peer(client.get(), &byte, &size);
    ASSERT_EQ(size, 1u);
    out.push_back(static_cast<char>(byte));
    // Calls 0 to 13 leave something behind. The call that hands out the last byte already reports
    // TSI_OK, so no extra empty call is needed to learn that the frame is complete.
    EXPECT_EQ(result, i < 14 ? TSI_INCOMPLETE_DATA : TSI_OK) << i;
  }
  EXPECT_EQ(out, Frame("CLIENT_INIT"));
}

TEST(FakeHandshakeTest, CompletesThroughMemoryAtEveryChunkSize) {
  // The sizes sit around the frame's own boundaries: 4 is the header, 15 an INIT frame, 19 a
  // FINISHED frame, 16 one byte past an INIT frame, and 64 more than any of the four messages
  // needs.
  for (size_t chunk : {1u, 2u, 3u, 4u, 5u, 7u, 15u, 16u, 19u, 64u}) {
    Handshaker client(tsi_create_fake_handshaker(1));
    Handshaker server(tsi_create_fake_handshaker(0));
    kest_test::HandshakeOutcome outcome =
        kest_test::RunHandshake(client.get(), server.get(), chunk);
    EXPECT_EQ(outcome.client, TSI_OK) << chunk;
    EXPECT_EQ(outcome.server, TSI_OK) << chunk;
    EXPECT_EQ(outcome.first_error, TSI_OK) << chunk;
  }
}

TEST(FakeHandshakeTest, InputSplitAtEveryByteIsReassembled) {
  // A complete frame followed by more bytes: only the frame counts as consumed.
  const std::string wire = Frame("CLIENT_INIT") + "trailing";
  // Covers cuts inside the header (1 to 3), right after it (4), inside the payload, and no cut at
  // all (15). Split 0 offers no bytes, which counts as incomplete input, not as an error.
  for (size_t split = 0; split <= 15; split++) {
    Handshaker server(tsi_create_fake_handshaker(0));
    size_t first = split;
    tsi_result result = tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(wire), &first);
    if (split < 15) {
      EXPECT_EQ(result, TSI_INCOMPLETE_DATA) << split;
    } else {
      EXPECT_EQ(result, TSI_OK) << split;
    }
    // Even when the frame is incomplete, what was offered is consumed and kept inside, so the
    // caller must not offer those bytes again.
    EXPECT_EQ(first, split);
    if (split < 15) {
      // Everything left, "trailing" included. At split 6, 17 of the 23 bytes are offered and 9 are
      // consumed, which completes the 15-byte frame.
      size_t rest = wire.size() - split;
      EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(wire) + split, &rest),
                TSI_OK)
          << split;
      EXPECT_EQ(rest, 15 - split) << split;
    }
    // The reply shows that the two pieces were joined into a message the server acted on.
    EXPECT_EQ(DrainHandshaker(server.get(), 64), Frame("SERVER_INIT")) << split;
  }
}

TEST(FakeHandshakeTest, BadAndOutOfOrderMessages) {
  {
    // A payload that only begins with a message text is that message.
    Handshaker server(tsi_create_fake_handshaker(0));
    // The header says 24, so the whole longer payload belongs to the frame. Matching by prefix
    // still yields CLIENT_INIT, and the server answers as usual.
    const std::string wire = Frame("CLIENT_INIT and more");
    size_t size = wire.size();
    EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(wire), &size), TSI_OK);
    EXPECT_EQ(DrainHandshaker(server.get(), 64), Frame("SERVER_INIT"));
  }
  {
    ScopedLogCapture log;
    Handshaker server(tsi_create_fake_handshaker(0));
    const std::string wire = Frame("HELLO_THERE");
    size_t size = wire.size();
    EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(wire), &size),
              TSI_DATA_CORRUPTED);
    // The failure stays with the handshaker: a later query for the result reports it again.
    EXPECT_EQ(tsi_handshaker_get_result(server.get()), TSI_DATA_CORRUPTED);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid handshake message."), 1u);
  }
  {
    // Known but out of order: logged, then accepted.
    ScopedLogCapture log;
    Handshaker server(tsi_create_fake_handshaker(0));
    // The text is a known message, only not the one this state waits for. The server still moves
    // on and prepares SERVER_INIT, so its next step follows from its own state and not from the
    // message it read.
    const std::string wire = Frame("CLIENT_FINISHED");
    size_t size = wire.size();
    EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(wire), &size), TSI_OK);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR,
                        "Invalid received message (CLIENT_FINISHED instead of CLIENT_INIT)"),
              1u);
    EXPECT_EQ(DrainHandshaker(server.get(), 64), Frame("SERVER_INIT"));
  }
}

TEST(FakeHandshakeTest, LengthFieldsThatCannotBeAFrameAreRefused) {
  // Below its own header, and far beyond any frame: refused after the 4 header bytes,
  // without waiting for (or allocating) a payload.
  const std::vector<std::string> headers = {
      std::string("\x00\x00\x00\x00", 4), std::string("\x03\x00\x00\x00", 4),
      std::string("\xff\xff\xff\xff", 4), std::string("\x01\x00\x00\x01", 4)};
  for (const std::string &header : headers) {
    ScopedLogCapture log;
    Handshaker server(tsi_create_fake_handshaker(0));
    // Payload bytes are on offer as well, so a size of 4 afterwards shows that the refusal came
    // from the header alone.
    const std::string wire = header + "CLIENT_INIT";
    size_t size = wire.size();
    EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(server.get(), Bytes(wire), &size),
              TSI_DATA_CORRUPTED);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(tsi_handshaker_get_result(server.get()), TSI_DATA_CORRUPTED);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid fake frame size"), 1u);
  }
}

TEST(FakeHandshakeTest, DispatchersRefuseOnceAProtectorExists) {
  Handshaker client(tsi_create_fake_handshaker(1));
  Handshaker server(tsi_create_fake_handshaker(0));
  tsi_peer peer;
  tsi_frame_protector *protector = nullptr;
  // Not done yet.
  EXPECT_EQ(tsi_handshaker_extract_peer(client.get(), &peer), TSI_FAILED_PRECONDITION);
  // peer was not initialized above, so the null pointer has to come from the refused call. A
  // failed extract leaves a peer without properties.
  EXPECT_EQ(peer.properties, nullptr);
  EXPECT_EQ(tsi_handshaker_create_frame_protector(client.get(), nullptr, &protector),
            TSI_FAILED_PRECONDITION);
  ASSERT_EQ(kest_test::RunHandshake(client.get(), server.get(), 8).client, TSI_OK);

  // A missing output pointer is an argument error and does not use the handshaker up: the next
  // call still gets its protector.
  EXPECT_EQ(tsi_handshaker_create_frame_protector(client.get(), nullptr, nullptr),
            TSI_INVALID_ARGUMENT);
  ASSERT_EQ(tsi_handshaker_create_frame_protector(client.get(), nullptr, &protector), TSI_OK);
  // Takes over the protector at once, so its release does not depend on what the refused create
  // call at the end does with the protector variable.
  Protector owned(protector);
  unsigned char buffer[4];
  size_t size = sizeof(buffer);
  // From here on the handshaker has given its place to the protector, and each of the five
  // operations is refused, a second protector included.
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(client.get(), buffer, &size),
            TSI_FAILED_PRECONDITION);
  EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(client.get(), buffer, &size),
            TSI_FAILED_PRECONDITION);
  EXPECT_EQ(tsi_handshaker_get_result(client.get()), TSI_FAILED_PRECONDITION);
  EXPECT_EQ(tsi_handshaker_extract_peer(client.get(), &peer), TSI_FAILED_PRECONDITION);
  EXPECT_EQ(tsi_handshaker_create_frame_protector(client.get(), nullptr, &protector),
            TSI_FAILED_PRECONDITION);
}

// Checks exact protector output in four cases: more data than one frame holds, a flush with
// nothing before it, an empty protect, and a flush through a buffer smaller than the frame.
TEST(FakeProtectorTest, FramesOnTheWire) {
  // Twice the default frame size, so in the first three cases the output buffer is not what limits
  // a call.
  size_t room = 32768;
  std::vector<unsigned char> out(room);
  // Starts at a value other than 0, so that the first check for 0 proves the flush wrote it.
  size_t pending = 1;
  {
    // 20000 bytes: one full frame of 16384, the rest waits for the flush.
    Protector p(tsi_create_fake_protector(nullptr));
    const std::string data(20000, 'a');
    size_t in = data.size();
    size_t written = room;
    ASSERT_EQ(tsi_frame_protector_protect(p.get(), Bytes(data), &in, out.data(), &written), TSI_OK);
    // A 16384-byte frame less its 4-byte header. The call stops once the frame is complete, so the
    // caller must come back with the other 3620 bytes.
    EXPECT_EQ(in, 16380u);
    ASSERT_EQ(written, 16384u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), 4),
              std::string("\x00\x40\x00\x00", 4));
    size_t rest = data.size() - in;
    written = room;
    // The rest is taken in but fills no frame, hence no output: 3620 bytes consumed, 0 written.
    // Without the flush below these bytes would not reach the peer.
    ASSERT_EQ(tsi_frame_protector_protect(p.get(), Bytes(data) + in, &rest, out.data(), &written),
              TSI_OK);
    EXPECT_EQ(rest, 3620u);
    EXPECT_EQ(written, 0u);
    written = room;
    ASSERT_EQ(tsi_frame_protector_protect_flush(p.get(), out.data(), &written, &pending), TSI_OK);
    EXPECT_EQ(written, 3624u);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), 4),
              std::string("\x28\x0e\x00\x00", 4));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()) + 4, 3620), std::string(3620, 'a'));
  }
  {
    // A flush with nothing protected writes nothing.
    Protector p(tsi_create_fake_protector(nullptr));
    size_t written = room;
    ASSERT_EQ(tsi_frame_protector_protect_flush(p.get(), out.data(), &written, &pending), TSI_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(pending, 0u);
  }
  {
    // An empty protect, then a flush: the bare header.
    Protector p(tsi_create_fake_protector(nullptr));
    // Gives the zero-length protect a real address to point at.
    unsigned char none = 0;
    size_t in = 0;
    size_t written = room;
    ASSERT_EQ(tsi_frame_protector_protect(p.get(), &none, &in, out.data(), &written), TSI_OK);
    EXPECT_EQ(written, 0u);
    written = room;
    ASSERT_EQ(tsi_frame_protector_protect_flush(p.get(), out.data(), &written, &pending), TSI_OK);
    // Unlike the case before, the protect call has started a frame, even with no data. The flush
    // therefore emits a header that counts only itself.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), written),
              std::string("\x04\x00\x00\x00", 4));
  }
  {
    // A flush through a 3-byte buffer reports what still waits.
    Protector p(tsi_create_fake_protector(nullptr));
    const std::string data = "hello";
    size_t in = data.size();
    size_t written = room;
    ASSERT_EQ(tsi_frame_protector_protect(p.get(), Bytes(data), &in, out.data(), &written), TSI_OK);
    std::string flushed;
    std::vector<size_t> pendings;
    for (int i = 0; i < 10; i++) {
      // Reset for each round, since the call overwrites it. The 9-byte frame leaves in three
      // pieces of 3, with 6, 3 and then 0 bytes still waiting.
      written = 3;
      ASSERT_EQ(tsi_frame_protector_protect_flush(p.get(), out.data(), &written, &pending), TSI_OK);
      flushed.append(reinterpret_cast<char *>(out.data()), written);
      pendings.push_back(pending);
      if (pending == 0) break;
    }
    EXPECT_EQ(flushed, Frame("hello"));
    EXPECT_EQ(pendings, (std::vector<size_t>{6, 3, 0}));
  }
}

TEST(FakeProtectorTest, SmallFrameLimitsAreRaisedToCarryPayload) {
  // A limit of 4 or less has no room for payload after the header. The output shows 5-byte frames
  // carrying one byte each, so the limit in effect is 5.
  for (size_t limit : {0u, 1u, 4u}) {
    Protector p(tsi_create_fake_protector(&limit));
    tsi_result result;
    const std::string frames = kest_test::ProtectAll(p.get(), "abc", 64, 64, &result);
    ASSERT_EQ(result, TSI_OK);
    EXPECT_EQ(frames, Frame("a") + Frame("b") + Frame("c")) << limit;
  }
  size_t limit = 100;
  Protector p(tsi_create_fake_protector(&limit));
  EXPECT_EQ(limit, 100u);  // never written back
}

TEST(FakeProtectorTest, RoundTripsThroughSmallAndLargeBuffers) {
  // One round trip: how much data, which frame limit, and the input and output chunk sizes used on
  // the sending and on the receiving side.
  struct Case {
    size_t data_size;
    size_t frame_limit;  // 0: default
    size_t protect_in, protect_out, unprotect_in, unprotect_out;
  };
  // 16380 bytes fill one default frame exactly and 16381 spill a single byte into a second. A
  // limit of 5 leaves one payload byte per frame, so 100 bytes become 100 frames.
  const Case cases[] = {
      {0, 0, 64, 64, 64, 64},
      {1, 0, 1, 1, 1, 1},
      {100, 5, 7, 3, 1, 1},
      {1000, 100, 1000, 1, 1, 1000},
      {16380, 0, 100000, 100000, 100000, 100000},
      {16381, 0, 4096, 4096, 4096, 7},
      {20000, 0, 20000, 20000, 3, 20000},
      {100000, 1024, 333, 17, 4099, 1},
      {100000, 0, 100000, 100000, 100000, 100000},
      {300000, 0, 65536, 8192, 1000, 65536},
  };
  for (const Case &c : cases) {
    std::string data(c.data_size, '\0');
    // The pattern repeats only after 256 bytes, because 31 is odd, so a lost, doubled or swapped
    // byte shows up in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + 7);
    size_t limit = c.frame_limit;
    Protector sender(tsi_create_fake_protector(c.frame_limit != 0 ? &limit : nullptr));
    // Built with the default limit whatever the sender uses: the receiver goes by each frame's
    // header and needs no matching limit.
    Protector receiver(tsi_create_fake_protector(nullptr));
    tsi_result result;
    const std::string frames =
        kest_test::ProtectAll(sender.get(), data, c.protect_in, c.protect_out, &result);
    ASSERT_EQ(result, TSI_OK) << c.data_size;
    const size_t payload = (c.frame_limit != 0 ? c.frame_limit : 16384) - 4;
    // Full frames, then the flushed rest when there is one.
    EXPECT_EQ(frames.size(), data.size() + 4 * ((data.size() + payload - 1) / payload))
        << c.data_size;
    EXPECT_EQ(
        kest_test::UnprotectAll(receiver.get(), frames, c.unprotect_in, c.unprotect_out, &result),
        data)
        << c.data_size;
    EXPECT_EQ(result, TSI_OK);
  }
}

TEST(FakeProtectorTest, UnprotectSplitAtEveryByte) {
  // The empty frame in the middle yields no plain text and must not stop the frames after it. The
  // lengths are 15, 4 and 10, so the cuts run from 0 to 29 and fall inside each header too.
  const std::string frames = Frame("first frame") + Frame("") + Frame("second");
  for (size_t split = 0; split <= frames.size(); split++) {
    Protector p(tsi_create_fake_protector(nullptr));
    tsi_result result;
    std::string out = kest_test::UnprotectAll(p.get(), frames.substr(0, split), 64, 64, &result);
    ASSERT_EQ(result, TSI_OK);
    // The same protector goes on with the second half, so a partly read header or payload must
    // survive between the two calls.
    out += kest_test::UnprotectAll(p.get(), frames.substr(split), 64, 64, &result);
    ASSERT_EQ(result, TSI_OK);
    EXPECT_EQ(out, "first framesecond") << split;
  }
}

TEST(FakeProtectorTest, OneCallCompletesAtMostOneFrame) {
  Protector p(tsi_create_fake_protector(nullptr));
  const std::string frames = Frame("ab") + Frame("cd");
  unsigned char out[16];
  size_t in = frames.size();
  size_t room = sizeof(out);
  ASSERT_EQ(tsi_frame_protector_unprotect(p.get(), Bytes(frames), &in, out, &room), TSI_OK);
  // Only 6 of the 12 bytes are consumed although the 16-byte buffer has room for both payloads. A
  // caller has to loop until its input is used up.
  EXPECT_EQ(in, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), room), "ab");
}

TEST(FakeProtectorTest, BadLengthFieldIsRefused) {
  Protector p(tsi_create_fake_protector(nullptr));
  // A length of 2 cannot cover the 4 header bytes. The explicit size of 6 keeps the zero bytes in
  // the string.
  const std::string frames("\x02\x00\x00\x00xx", 6);
  unsigned char out[16];
  size_t in = frames.size();
  size_t room = sizeof(out);
  ScopedLogCapture log;
  EXPECT_EQ(tsi_frame_protector_unprotect(p.get(), Bytes(frames), &in, out, &room),
            TSI_DATA_CORRUPTED);
}

}  // namespace

namespace {

TEST(FakeHandshakeTest, TracesEachStepWhenTracingIsOn) {
  // This switch is global to the process, so it is turned off again below, before the second
  // handshake and for later tests.
  tsi_tracing_enabled = 1;
  {
    // Lives in its own block, so this capture has ended before the second one begins.
    ScopedLogCapture log;
    Handshaker client(tsi_create_fake_handshaker(1));
    Handshaker server(tsi_create_fake_handshaker(0));
    ASSERT_EQ(kest_test::RunHandshake(client.get(), server.get(), 64).client, TSI_OK);
    // Compares the whole log, so order and wording both count. The server reports being done
    // before the client has read SERVER_FINISHED, the same order the wire test above checks.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Client prepared CLIENT_INIT.", "Server received CLIENT_INIT.",
                  "Server prepared SERVER_INIT.", "Client received SERVER_INIT.",
                  "Client prepared CLIENT_FINISHED.", "Server received CLIENT_FINISHED.",
                  "Server prepared SERVER_FINISHED.", "Server is done.",
                  "Client received SERVER_FINISHED.", "Client is done."}));
  }
  tsi_tracing_enabled = 0;
  ScopedLogCapture log;
  Handshaker client(tsi_create_fake_handshaker(1));
  Handshaker server(tsi_create_fake_handshaker(0));
  ASSERT_EQ(kest_test::RunHandshake(client.get(), server.get(), 64).client, TSI_OK);
  // The same handshake with the switch off must leave the log empty.
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
