// test-labels: threaded
// test-timeout: 120
// Eight threads calling for a few seconds through round_robin and pick_first channels
// whose backends are one good server and one that accepts and at once closes. Picks
// race with connections failing: every call must end, and nothing may be used after
// it was freed (run under AddressSanitizer). The accept rate of the bad backend shows
// how fast the channel reconnects to it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/channel/client_channel_fixture.h"

namespace kest_test {
namespace {

// Accepts and closes connections until stopped, counting them.
class SlamListener {
 public:
  SlamListener() : thread_([this] { Run(); }) {}
  ~SlamListener() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      int fd = listener_.Accept(50, false);
      if (fd >= 0) accepted_++;
    }
  }
  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

void Stress(const char *policy) {
  auto good = Peer::Nghttpd("good");
  ASSERT_TRUE(good);
  int accepted = 0;
  std::atomic<int> ok{0}, failed{0}, hung{0};
  constexpr int kSeconds = 5;
  {
    SlamListener bad;
    std::string target = "ipv4:127.0.0.1:" + std::to_string(bad.port()) +
                         ",127.0.0.1:" + std::to_string(good->port()) + "?lb_policy=" + policy;
    kest_channel *channel = kest_insecure_channel_create(target.c_str(), nullptr, nullptr);
    ASSERT_NE(nullptr, channel);
    std::vector<std::thread> threads;
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        int i = 0;
        while (MillisSince(start) < kSeconds * 1000) {
          std::string payload = "t" + std::to_string(t) + " c" + std::to_string(i++);
          CallResult r = UnaryCall(channel, payload, 2000, 5000);
          if (!r.completed) {
            hung++;
          } else if (r.status == KEST_STATUS_OK && r.response == payload) {
            ok++;
          } else {
            failed++;
          }
        }
      });
    }
    for (std::thread &t : threads) t.join();
    accepted = bad.accepted();
    kest_channel_destroy(channel);
  }
  printf(
      "%s: %d calls ok, %d failed, %d without an event; the closing backend accepted "
      "%d connections in %d s (%.1f per second)\n",
      policy, ok.load(), failed.load(), hung.load(), accepted, kSeconds,
      accepted / static_cast<double>(kSeconds));
  EXPECT_EQ(0, hung.load());
  // pick_first may keep choosing the closing backend, which is listed first: only
  // round_robin, which drops it after its first failure, is sure to reach the good one.
  if (std::string(policy) == "round_robin") {
    EXPECT_GT(ok.load(), 0);
  }
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_init(); }
  void TearDown() override {
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    kest_shutdown();
    EXPECT_LT(MillisSince(start), 2000);
  }
};

TEST_F(StressTest, RoundRobinBesideAClosingBackend) { Stress("round_robin"); }
TEST_F(StressTest, PickFirstBesideAClosingBackend) { Stress("pick_first"); }

}  // namespace
}  // namespace kest_test
