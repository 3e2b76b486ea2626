// The gzip format against the gzip command, both ways.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/core/compression/message_compress.h"
#include "test/core/util/compression_util.h"

namespace {

using kest_test::AddPieces;
using kest_test::SliceBuffer;
using kest_test::SliceBufferText;

class GzipInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // build.sh installs gzip: a missing one is a broken setup, not a pass.
    ASSERT_EQ(std::system("gzip --version >/dev/null 2>&1"), 0) << "the gzip command is missing";
    char dir[] = "/tmp/kest_gzip_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  static void Write(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good());
  }
  static std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs a shell command in the test's directory; true when it exits with 0.
  bool Run(const std::string &command) const {
    return std::system(("cd '" + dir_ + "' && " + command).c_str()) == 0;
  }

  std::string dir_;
};

const std::string kMessages[] = {
    "",
    "hello",
    std::string(100000, 'z'),
    kest_test::WordText(300000, 11),
    kest_test::RandomBytes(70000, 12),
};

TEST_F(GzipInteropTest, GzipCommandReadsWhatIsCompressed) {
  for (const std::string &message : kMessages) {
    SliceBuffer input, compressed;
    AddPieces(input.get(), message, 8191);
    if (kest_msg_compress(KEST_COMPRESS_GZIP, input.get(), compressed.get()) == 0) {
      continue;  // sent uncompressed: nothing in the gzip format to check
    }
    Write(Path("m.gz"), SliceBufferText(compressed.get()));
    ASSERT_TRUE(Run("gzip -t m.gz && gzip -dc m.gz > m.out"));
    EXPECT_TRUE(Read(Path("m.out")) == message) << message.size() << " bytes";
  }
}

TEST_F(GzipInteropTest, ReadsWhatTheGzipCommandWrites) {
  // From a pipe (no name stored), from a file (its name and time are stored in the
  // header), and at the fastest and the best levels.
  const char *const commands[] = {"gzip -c < m > m.gz", "gzip -c m > m.gz", "gzip -1 -c m > m.gz",
                                  "gzip -9 -c m > m.gz"};
  for (const std::string &message : kMessages) {
    for (const char *command : commands) {
      SCOPED_TRACE(std::string(command) + ", " + std::to_string(message.size()) + " bytes");
      Write(Path("m"), message);
      ASSERT_TRUE(Run(command));
      SliceBuffer wire, plain;
      AddPieces(wire.get(), Read(Path("m.gz")), 1000);
      ASSERT_EQ(kest_msg_decompress(KEST_COMPRESS_GZIP, wire.get(), plain.get(),
                                    KEST_MSG_DECOMPRESS_MAX_BYTES),
                1);
      EXPECT_TRUE(SliceBufferText(plain.get()) == message);
    }
  }
}

}  // namespace
