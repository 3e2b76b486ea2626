// test-labels: threaded
#include <kest/stalvo.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Racing initialisations: exactly one of them switches the component on, and the
// mask is that one's features.
TEST(StalvoInitializeTest, OneOfRacingInitializationsWins) {
  constexpr int kRounds = 50;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; round++) {
    // Acts as a start gate: every thread adds itself and spins until all four have arrived, so the
    // initialisations overlap as closely as possible.
    std::atomic<int> ready{0};
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each thread writes only its own slot, so no lock is needed. The masks 1 to 4 differ and
        // are nonzero, which lets the final mask name the winner: index 2 must leave 3.
        results[i] = stalvo_initialize(i + 1);
      });
    }
    for (std::thread &t : threads) t.join();
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < kThreads; i++) {
      if (results[i] == 0) {
        winners++;
        winner = i;
      } else {
        EXPECT_EQ(results[i], 1);
      }
    }
    ASSERT_EQ(winners, 1) << round;
    EXPECT_EQ(stalvo_enabled(), winner + 1);
    // Without this the next round would start switched on and have no winner.
    stalvo_shutdown();
    EXPECT_EQ(stalvo_enabled(), 0);
  }
}

}  // namespace
