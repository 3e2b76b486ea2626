// Two secure endpoints over a loopback pair with fake protectors.

#include "src/core/security/secure_endpoint.h"

#include <string>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/endpoint_pair.h"
#include "src/core/tsi/fake_transport_security.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/failing_endpoint.h"
#include "test/core/util/iomgr_test_fixture.h"
#include "test/core/util/log_capture.h"

namespace {

using Op = kest_test::EndpointOp;
using kest_test::Read;
using kest_test::Shutdown;
using kest_test::Write;

// Joins two endpoints in one process, wraps one or both in a secure endpoint with a fake
// protector, and checks that bytes, failures and shutdowns pass through correctly. Most tests
// build a pair, move text with Transfer or single reads and writes, and poll until a callback has
// been counted. Tests of broken or split frames leave one side bare so they can write protected
// bytes by hand, while others put a failing endpoint under the client to cut reads short or make
// them fail. An operation must stay alive until its callback has run, and closing a secure
// endpoint also disposes of the one inside it.
class SecureEndpointTest : public kest_test::IomgrTest {
 protected:
  // The test closes client and server. failing is only a view of the inner endpoint, used for its
  // counters, and must not be closed separately or used after client is closed.
  struct Pair {
    kest_endpoint *client;
    kest_endpoint *server;
    kest_endpoint *failing = nullptr;  // inside client, when there is one
  };
  // Each side gets a protector of its own, and leftovers go to the client only. The caller keeps
  // its references to the leftover slices and drops them itself.
  static Pair SecurePair(zup_slice *leftovers = nullptr, size_t leftover_count = 0) {
    kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
    return {kest_secure_endpoint_create(tsi_create_fake_protector(nullptr), p.client, leftovers,
                                        leftover_count),
            kest_secure_endpoint_create(tsi_create_fake_protector(nullptr), p.server, nullptr, 0)};
  }
  // As SecurePair, with the client's TCP endpoint inside a failing endpoint.
  static Pair SecurePairOverFailing(const kest_test::FailingEndpointOptions &options) {
    kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
    // Only the client is wrapped, so the server's reads and writes stay undisturbed and a failure
    // can be traced to one side.
    kest_endpoint *failing = kest_test::CreateFailingEndpoint(p.client, options);
    return {kest_secure_endpoint_create(tsi_create_fake_protector(nullptr), failing, nullptr, 0),
            kest_secure_endpoint_create(tsi_create_fake_protector(nullptr), p.server, nullptr, 0),
            failing};
  }
  // Gathers reads until want bytes have arrived. A failed read or a timeout ends the loop early
  // and returns the shorter text, so the caller's comparison reports the loss.
  std::string ReadAll(kest_endpoint *ep, size_t want) {
    std::string got;
    // Since a successful read must carry at least one byte, 20000 bytes need at most 20000 reads
    // even when they arrive singly; the limit of 100000 only stops an endless loop.
    for (int reads = 0; got.size() < want && reads < 100000; reads++) {
      Op op;
      Read(ep, &op);
      if (!PollUntil([&] { return op.calls == 1; })) break;
      if (!op.success) break;
      EXPECT_FALSE(op.slices.length == 0) << "a successful read carries bytes";
      got += op.Bytes();
    }
    return got;
  }
  // Writes text as slices of slice_size and reads it on the peer.
  void Transfer(kest_endpoint *from, kest_endpoint *to, const std::string &text,
                size_t slice_size) {
    Op write;
    // The last slice holds the remainder: 8193 bytes in slices of 4096 become 4096, 4096 and 1.
    for (size_t at = 0; at < text.size(); at += slice_size) {
      std::string piece = text.substr(at, slice_size);
      zup_slice_buffer_add(&write.slices, zup_slice_from_copied_buffer(piece.data(), piece.size()));
    }
    // The peer starts reading before the write is waited for. A text of several megabytes does not
    // fit in the connection's buffers, so waiting for the write first could block for good.
    Write(from, &write);
    EXPECT_EQ(text, ReadAll(to, text.size()));
    ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
    EXPECT_TRUE(write.success);
  }
  // What a fake protector makes of text, as one slice.
  static zup_slice Protected(const std::string &text) {
    tsi_frame_protector *p = tsi_create_fake_protector(nullptr);
    // The extra 64 bytes leave room for framing around the short texts used here.
    std::string out(text.size() + 64, '\0');
    size_t in_size = text.size();
    size_t out_size = out.size();
    EXPECT_EQ(TSI_OK, tsi_frame_protector_protect(
                          p, reinterpret_cast<const unsigned char *>(text.data()), &in_size,
                          reinterpret_cast<unsigned char *>(out.data()), &out_size));
    // out_size goes in as the free room and comes back as the number of bytes written. It is saved
    // before being reused for the flush, which writes behind those bytes.
    size_t used = out_size;
    size_t pending = 0;
    out_size = out.size() - used;
    // The protector may hold back text until it has a full frame; the flush forces the rest out,
    // and pending must then be 0 for the frame to be whole.
    EXPECT_EQ(TSI_OK,
              tsi_frame_protector_protect_flush(
                  p, reinterpret_cast<unsigned char *>(out.data()) + used, &out_size, &pending));
    EXPECT_EQ(0u, pending);
    tsi_frame_protector_destroy(p);
    return zup_slice_from_copied_buffer(out.data(), used + out_size);
  }
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // i * 131 alone repeats every 256 bytes, so the i / 7 term shifts each round: byte 0 is 0 and
    // byte 256 is 36. A block moved by 256 bytes is therefore noticed.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
  }
};

TEST_F(SecureEndpointTest, WritesArriveIntactBothWays) {
  kest_test::LogCapture log;
  Pair p = SecurePair();
  // The sizes sit just below, at and just above 8192, and then run to several megabytes, with
  // slices both smaller and larger than that. For example, 8191 bytes in slices of 100 give 82
  // slices, the last holding 91.
  struct Case {
    size_t size;
    size_t slice_size;
  } cases[] = {{1, 1},       {5, 5},          {8191, 100},       {8192, 8192},
               {8193, 4096}, {3 << 20, 1000}, {5 << 20, 1 << 20}};
  for (const Case &c : cases) {
    // One pair serves all the rows, so bytes wrongly kept from one transfer would spoil the next.
    SCOPED_TRACE(c.size);
    std::string text = Pattern(c.size);
    Transfer(p.client, p.server, text, c.slice_size);
    Transfer(p.server, p.client, text, c.slice_size);
  }
  // The name comes from the wrapped endpoint, so the secure layer has to pass the question on. The
  // caller frees the returned string.
  char *peer = kest_endpoint_get_peer(p.client);
  EXPECT_STREQ("endpoint:server", peer);
  zup_free(peer);
  kest_test::CloseEndpoint(p.client);
  kest_test::CloseEndpoint(p.server);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(SecureEndpointTest, LeftoverBytesAreReadFirst) {
  kest_test::LogCapture log;
  // The first frame split across two leftover slices, then a second whole frame.
  zup_slice first = Protected("leftover one ");
  // head takes the first 3 bytes and first keeps the rest, so the order in the array below is the
  // order of the bytes in the stream.
  zup_slice head = zup_slice_split_head(&first, 3);
  zup_slice leftovers[] = {head, first, Protected("leftover two")};
  Pair p = SecurePair(leftovers, 3);
  for (zup_slice s : leftovers) zup_slice_unref(s);

  Op read;
  Read(p.client, &read);  // served without reading the connection
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_TRUE(read.success);
  // Both frames must come back in this one read, joined and in order.
  EXPECT_EQ("leftover one leftover two", read.Bytes());

  // After the leftovers, the endpoint has to carry on with bytes from the connection as usual.
  Transfer(p.server, p.client, "after", 5);
  kest_test::CloseEndpoint(p.client);
  kest_test::CloseEndpoint(p.server);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(SecureEndpointTest, PartialLeftoverFrameWaitsForTheRest) {
  kest_test::LogCapture log;
  // Only the first bytes of a frame were left over; the rest comes over the connection.
  kest_endpoint_pair raw = kest_iomgr_create_endpoint_pair();
  zup_slice frame = Protected("joined across the handshake");
  // The 6 bytes in head are handed over as leftovers, and frame now holds only the remainder,
  // which is sent later through the bare server side.
  zup_slice head = zup_slice_split_head(&frame, 6);
  kest_endpoint *secure =
      kest_secure_endpoint_create(tsi_create_fake_protector(nullptr), raw.client, &head, 1);
  zup_slice_unref(head);

  Op read;
  Read(secure, &read);
  // Gives a wrong early callback 20 ms to show itself before the count is checked.
  PollFor(20);
  EXPECT_EQ(0, read.calls) << "half a frame is no bytes yet";
  Op write;
  // The slice buffer takes over the reference to frame, so it is not released separately as head
  // was.
  zup_slice_buffer_add(&write.slices, frame);
  Write(raw.server, &write);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_TRUE(read.success);
  EXPECT_EQ("joined across the handshake", read.Bytes());
  ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));

  kest_test::CloseEndpoint(secure);
  kest_test::CloseEndpoint(raw.server);
  EXPECT_TRUE(log.ErrorLines().empty());
}

TEST_F(SecureEndpointTest, PeerCloseAndShutdownFailPendingRead) {
  kest_test::LogCapture log;
  for (bool by_peer : {true, false}) {
    SCOPED_TRACE(by_peer ? "peer close" : "shutdown");
    Pair p = SecurePair();
    Op read;
    Read(p.client, &read);
    // Leaves the read pending, so that what follows has to end a waiting read and not one that
    // starts afterwards.
    PollFor(20);
    EXPECT_EQ(0, read.calls);
    if (by_peer) {
      kest_test::CloseEndpoint(p.server);
    } else {
      Shutdown(p.client);
    }
    ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
    EXPECT_FALSE(read.success);
    EXPECT_EQ(0u, read.slices.length);
    kest_test::CloseEndpoint(p.client);
    // In the peer close round the server is already gone, and closing it again would destroy it
    // twice.
    if (!by_peer) kest_test::CloseEndpoint(p.server);
  }
}

TEST_F(SecureEndpointTest, DestroyDuringReadFreesAfterTheReadEnds) {
  Pair p = SecurePair();
  Op read;
  Read(p.client, &read);
  Shutdown(p.client);
  {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    // The read may still be under way, so the endpoint's memory has to last until that read has
    // reported its failure, even though the test has given the endpoint up.
    kest_endpoint_destroy(&exec_ctx, p.client);
    kest_exec_ctx_finish(&exec_ctx);
  }
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success);
  // Only the server is left to close; the client was destroyed above.
  kest_test::CloseEndpoint(p.server);
}

TEST_F(SecureEndpointTest, CorruptedFrameFailsTheRead) {
  kest_test::LogCapture log;
  kest_endpoint_pair raw = kest_iomgr_create_endpoint_pair();
  kest_endpoint *secure =
      kest_secure_endpoint_create(tsi_create_fake_protector(nullptr), raw.client, nullptr, 0);
  // The length 7 is passed explicitly because the frame contains zero bytes: four for the length
  // field, which reads as 1, and three letters. A string function would stop after the first byte.
  Op write;
  // A frame length below the header's own size.
  zup_slice_buffer_add(&write.slices, zup_slice_from_copied_buffer("\x01\x00\x00\x00xyz", 7));
  Write(raw.server, &write);
  Op read;
  Read(secure, &read);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success);
  EXPECT_EQ(0u, read.slices.length);
  EXPECT_EQ(1, log.CountStartingWith("Decryption error: TSI_DATA_CORRUPTED"));
  ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
  kest_test::CloseEndpoint(secure);
  kest_test::CloseEndpoint(raw.server);
}

// The tracer shows sizes only: the plaintext may hold credentials.
TEST_F(SecureEndpointTest, TracerLogsSizesNeverBytes) {
  kest_test::ScopedLogCapture log;
  Pair p = SecurePair();
  kest_trace_secure_endpoint = 1;
  // The text is exactly 16 bytes long and goes out as a single slice, which is why one line of 16
  // bytes is expected for each direction.
  Transfer(p.client, p.server, "Bearer SECRET123", 16);
  kest_trace_secure_endpoint = 0;
  int writes = 0;
  int reads = 0;
  for (const kest_test::CapturedLog &line : log.lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    // These are the hexadecimal codes of S, E and C, so a dump of the bytes is caught as well as
    // plain text.
    EXPECT_EQ(line.message.find("53 45 43"), std::string::npos) << line.message;
    // The searches for the secret come before this filter and so cover lines of all severities;
    // only debug lines are counted.
    if (line.severity != ZUP_LOG_SEVERITY_DEBUG) continue;
    bool sized = line.message.find(": 16 bytes") != std::string::npos;
    writes += line.message.rfind("WRITE ", 0) == 0 && sized;
    reads += line.message.rfind("READ ", 0) == 0 && sized;
  }
  EXPECT_EQ(1, writes);
  EXPECT_EQ(1, reads);
  kest_test::CloseEndpoint(p.client);
  kest_test::CloseEndpoint(p.server);
}

// However the protected bytes arrive (a byte at a time, in inline slices, or in pieces
// that cut frame headers apart), every read that succeeds carries bytes and the text is
// whole.
TEST_F(SecureEndpointTest, ProtectedBytesInAnySlicingReadIntact) {
  kest_test::LogCapture log;
  const std::string text = Pattern(20000);
  // Small chunks cut through frame headers and bodies at changing places, while 1000 usually
  // carries a longer stretch of a frame.
  for (size_t chunk : {1, 3, 4, 7, 15, 16, 1000}) {
    SCOPED_TRACE("read chunk " + std::to_string(chunk));
    kest_test::FailingEndpointOptions options;
    options.read_chunk = chunk;
    Pair p = SecurePairOverFailing(options);
    // Sent from server to client because the limited reads are on the client's side.
    Transfer(p.server, p.client, text, 4096);
    // Protection does not shrink the text, so at least size / chunk reads are needed: 20 for
    // chunks of 1000, and 1333 for chunks of 15 after rounding down.
    EXPECT_GE(static_cast<size_t>(kest_test::FailingEndpointReads(p.failing)), text.size() / chunk)
        << "the bytes came in pieces of at most the chunk";
    kest_test::CloseEndpoint(p.client);
    kest_test::CloseEndpoint(p.server);
  }
  EXPECT_TRUE(log.ErrorLines().empty());
}

// An inner read that fails, before any byte of a frame or in the middle of one, fails
// the secure read with nothing in its buffer.
TEST_F(SecureEndpointTest, FailedInnerReadFailsTheRead) {
  const struct {
    const char *what;
    // The number of the first inner read that fails. With 2 and chunks of 3, the first read brings
    // too little for a frame, so nothing is delivered before the failure; with 2 and no chunk
    // limit, it brings the whole frame and "first" comes through.
    int fail_read_from;
    size_t read_chunk;
    const char *read_first;  // what the reads before the failure gave
  } cases[] = {
      {"first inner read", 1, 0, ""},
      {"inside a frame", 2, 3, ""},
      {"after a whole frame", 2, 0, "first"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kest_test::FailingEndpointOptions options;
    options.fail_read_from = c.fail_read_from;
    options.read_chunk = c.read_chunk;
    Pair p = SecurePairOverFailing(options);
    Op write;
    zup_slice_buffer_add(&write.slices, zup_slice_from_copied_string("first"));
    Write(p.server, &write);
    ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
    std::string got;
    bool failed = false;
    // Ten rounds are ample for these short texts and keep a failure that never comes from looping
    // forever.
    for (int reads = 0; reads < 10 && !failed; reads++) {
      Op read;
      Read(p.client, &read);
      ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
      if (read.success) {
        got += read.Bytes();
        // Five is the length of "first", so this branch runs in the whole frame case.
        if (got.size() == 5) {
          // Whole frames read: the next read waits for more, so send it.
          Op more;
          zup_slice_buffer_add(&more.slices, zup_slice_from_copied_string("second"));
          Write(p.server, &more);
          ASSERT_TRUE(PollUntil([&] { return more.calls == 1; }));
        }
      } else {
        failed = true;
        EXPECT_EQ(0u, read.slices.length);
      }
    }
    EXPECT_TRUE(failed) << "no read failed; got " << got;
    // An exact match also rules out that "second", or part of a frame, was delivered before the
    // failure.
    EXPECT_EQ(c.read_first, got);
    kest_test::CloseEndpoint(p.client);
    kest_test::CloseEndpoint(p.server);
  }
}

// An inner write that fails fails the secure write; nothing reaches the peer, and the
// writes before it arrive whole.
TEST_F(SecureEndpointTest, FailedInnerWriteFailsTheWrite) {
  kest_test::FailingEndpointOptions options;
  // The first inner write succeeds and those from the second on fail. The three slices of
  // "delivered" (4, 4 and 1 bytes) go out in one write, so the transfer uses up just the first.
  options.fail_write_from = 2;
  Pair p = SecurePairOverFailing(options);
  Transfer(p.client, p.server, "delivered", 4);
  // Two attempts show that a failed write does not leave the endpoint in a state where the next
  // one appears to succeed.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Op write;
    zup_slice_buffer_add(&write.slices, zup_slice_from_copied_string("lost"));
    Write(p.client, &write);
    ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
    EXPECT_FALSE(write.success);
  }
  Op read;
  Read(p.server, &read);
  PollFor(50);
  EXPECT_EQ(0, read.calls) << "the failed writes sent nothing";
  // Closing the client ends the server's pending read, which must fail without having delivered
  // anything from the lost writes.
  kest_test::CloseEndpoint(p.client);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success);
  kest_test::CloseEndpoint(p.server);
}

}  // namespace
