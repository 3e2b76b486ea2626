// test-labels: threaded
// test-timeout: 180
// Compression against a Python h2 peer (test/scripts/compress_peer.py): the library's
// gzip as another implementation reads it, Python's gzip as the library reads it, and
// a decompression bomb sent to a library server.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "src/core/channel/channel_args.h"
#include "test/core/compression/compression_end2end_util.h"

namespace kest_test {
namespace {

constexpr uint32_t kCompressed = 0x80000000u;

// What the script expects: 10,000 repetitive bytes.
std::string Plain() {
  std::string out;
  for (int i = 0; i < 2000; i++) out += "kest ";
  return out;
}

// The script running in the background; its output is read when it is joined.
class Peer {
 public:
  explicit Peer(const std::string &args) {
    const std::string command =
        "/usr/bin/python3 " KEST_SOURCE_DIR "/test/scripts/compress_peer.py " + args + " 2>&1";
    pipe_ = popen(command.c_str(), "r");
  }
  ~Peer() {
    if (pipe_ != nullptr) Join();
  }
  // The script's output; status is its exit status.
  std::string Join(int *status = nullptr) {
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe_)) > 0) out.append(buf, n);
    const int rc = pclose(pipe_);
    pipe_ = nullptr;
    if (status != nullptr) *status = rc;
    return out;
  }

 private:
  FILE *pipe_ = nullptr;
};

bool WaitForFile(const std::string &path, long ms) {
  const zup_timespec deadline = MillisFromNow(ms);
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (Passed(deadline)) return false;
    usleep(10000);
  }
  return true;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Peak resident memory of this process, in kB.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// The peak starts again from the current size.
void ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

class CompressionInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_init();
    char dir[] = "/tmp/kest_compress_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    kest_shutdown();
    std::string rm = "rm -rf " + dir_;
    EXPECT_EQ(system(rm.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(CompressionInteropTest, PythonServerReadsOurGzip) {
  const std::string port_file = dir_ + "/port";
  Peer peer("server --port-file " + port_file);
  ASSERT_TRUE(WaitForFile(port_file, 20000));
  const std::string target = "127.0.0.1:" + ReadFile(port_file);
  IntArgs args({{KEST_COMPRESSION_ALGORITHM_ARG, 2}});
  kest_channel *channel = kest_insecure_channel_create(target.c_str(), args.get(), nullptr);
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  {
    ClientCall c(channel, cq, Plain(), Tag(1));
    kest_event ev = kest_completion_queue_pluck(cq, Tag(1), MillisFromNow(20000), nullptr);
    EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
    EXPECT_EQ(KEST_STATUS_OK, c.status);
    // Python's gzip answer, read back plain.
    EXPECT_TRUE(Text(c.response) == Plain());
    EXPECT_EQ(kest_call_test_only_get_message_flags(c.call), kCompressed);
  }
  kest_channel_destroy(channel);
  int status = -1;
  const std::string out = peer.Join(&status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("ok:", 0), 0u) << out;
  // Lets the closed connection's last events run before the library goes.
  kest_completion_queue_next(cq, MillisFromNow(200), nullptr);
  DrainAndDestroy(cq);
}

TEST_F(CompressionInteropTest, OurServerReadsPythonsGzip) {
  EchoServer server;
  Peer peer("client --port " + std::to_string(server.port()));
  const ServedCall seen = server.ServeOne();
  EXPECT_TRUE(seen.message == Plain());
  EXPECT_EQ(seen.flags, kCompressed);
  EXPECT_EQ(seen.algorithm, KEST_COMPRESS_GZIP);
  int status = -1;
  const std::string out = peer.Join(&status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("ok:", 0), 0u) << out;
}

TEST_F(CompressionInteropTest, BombEndsTheCallWithoutInflatingIt) {
  IntArgs args({{KEST_ARG_MAX_MESSAGE_LENGTH, 4 << 20}});
  EchoServer server(args.get());
  const std::string ready = dir_ + "/ready";
  Peer peer("bomb --port " + std::to_string(server.port()) + " --ready-file " + ready);
  ASSERT_TRUE(WaitForFile(ready, 120000));
  ResetPeakRss();
  const long before = PeakRssKb();
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  const ServedCall seen = server.ServeOne();
  const zup_timespec took = zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start);
  const long after = PeakRssKb();
  ASSERT_TRUE(seen.served);
  EXPECT_EQ(seen.message, "<none>");
  // The peer's deadline is a minute; the call ends long before.
  EXPECT_LT(zup_time_cmp(took, zup_time_from_seconds(20, ZUP_TIMESPAN)), 0);
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 32 * 1024) << "peak RSS " << before << " kB -> " << after << " kB";
  printf("peak RSS %ld kB -> %ld kB\n", before, after);
  int status = -1;
  const std::string out = peer.Join(&status);
  EXPECT_EQ(status, 0) << out;
  // Status 13 as the peer sees it: in trailers, or as a reset with INTERNAL_ERROR.
  EXPECT_TRUE(out.find("kest-status 13") != std::string::npos ||
              out.find("reset 2;") != std::string::npos)
      << out;
}

}  // namespace
}  // namespace kest_test
