// The server transport over a memory endpoint: reads of every size, down to the inline
// slices a secure endpoint hands out, and what a stream that the peer ends leaves
// behind.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/transport/chttp2/frame.h"
#include "src/core/transport/metadata.h"
#include "test/core/iomgr/iomgr_test_fixture.h"
#include "test/core/util/chttp2_memory_server.h"

namespace {

std::string u32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream_id, const std::string &payload) {
  uint32_t len = static_cast<uint32_t>(payload.size());
  std::string f{static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
                static_cast<char>(type), static_cast<char>(flags)};
  return f + u32(stream_id) + payload;
}

// A literal field without indexing, new name.
std::string literal(const std::string &name, const std::string &value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

std::string request_block() { return literal(":path", "/echo") + literal("content-type", "application/kest"); }

std::string message(const std::string &payload) {
  return std::string(1, '\0') + u32(static_cast<uint32_t>(payload.size())) + payload;
}

std::string client_start() { return std::string(KEST_CHTTP2_CLIENT_PREFACE) + frame(4, 0, 0, ""); }

class ServerOverMemoryTest : public kest_test::IomgrTest {
 protected:
  void SetUp() override {
    kest_mdctx_global_init();
    IomgrTest::SetUp();
  }
  void TearDown() override {
    IomgrTest::TearDown();
    kest_mdctx_global_shutdown();
  }
};

TEST_F(ServerOverMemoryTest, MessagesArriveWhateverTheReadSize) {
  const std::vector<std::string> payloads = {"", "a", "fourteen bytes", std::string(100, 'x'),
                                             std::string(20000, 'y')};
  std::string data;
  for (const std::string &p : payloads) data += message(p);
  // DATA frames cut inside a message prefix and inside a message.
  std::string wire = client_start() + frame(1, 0x4, 1, request_block()) + frame(0, 0, 1, data.substr(0, 20));
  for (size_t at = 20; at < data.size(); at += 16000) {
    wire += frame(0, at + 16000 >= data.size() ? 0x1 : 0, 1, data.substr(at, 16000));
  }
  for (size_t read_size : {1, 2, 5, 9, 14, 15, 16, 17, 100, 0}) {
    SCOPED_TRACE("read size " + std::to_string(read_size));
    size_t live_after;
    {
      kest_test::Chttp2MemoryServer server(read_size == 0 ? std::function<size_t()>()
                                                          : [read_size] { return read_size; });
      server.Feed(wire);
      EXPECT_EQ(payloads, server.messages());
      EXPECT_EQ(1u, server.accepted_streams());
      // The peer ended its side: the stream closes and goes.
      live_after = server.live_streams();
      EXPECT_FALSE(server.TakeOutput().empty());
    }
    EXPECT_EQ(0u, live_after);
  }
}

}  // namespace
