// test-labels: threaded
// test-timeout: 120
// Races of the server against its own shutdown, looped: requests filed while the
// shutdown fails the waiting ones (each must still get its one event), and
// connections accepted while the listener goes and the server is destroyed.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

#include "test/core/surface/server_test_util.h"

namespace kest_test {
namespace {

// Each race loops for about this long.
constexpr long kLoopMs = 10000;

struct Slot {
  kest_call *call = nullptr;
  kest_call_details details;
  kest_metadata_array metadata;
};

TEST(ServerRaces, RequestsFiledDuringShutdownEachGetTheirEvent) {
  kest_init();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 64;
  zup_timespec end = MillisFromNow(kLoopMs);
  int rounds = 0;
  while (!Passed(end)) {
    rounds++;
    kest_completion_queue *cq = kest_completion_queue_create(nullptr);
    kest_server *server = kest_server_create(nullptr, nullptr);
    void *rm = kest_server_register_method(server, "/m", nullptr);
    kest_server_register_completion_queue(server, cq, nullptr);
    kest_server_start(server);
    std::vector<Slot> slots(kThreads * kPerThread);
    for (Slot &s : slots) {
      kest_call_details_init(&s.details);
      kest_metadata_array_init(&s.metadata);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; i++) {
          Slot &s = slots[t * kPerThread + i];
          void *tag = Tag(1 + t * kPerThread + i);
          if (i % 2 == 0) {
            kest_server_request_call(server, &s.call, &s.details, &s.metadata, cq, cq, tag);
          } else {
            zup_timespec deadline;
            kest_server_request_registered_call(server, rm, &s.call, &deadline, &s.metadata,
                                                nullptr, cq, cq, tag);
          }
        }
      });
    }
    go.store(true);
    // Let the shutdown land somewhere inside the filing.
    for (int spin = 0; spin < (rounds % 7) * 50; spin++) std::this_thread::yield();
    kest_server_shutdown_and_notify(server, cq, Tag(-1));
    for (std::thread &t : threads) t.join();

    size_t events = 0;
    bool shut_down = false;
    zup_timespec deadline = MillisFromNow(kWaitMs);
    while ((!shut_down || events < slots.size()) && !Passed(deadline)) {
      kest_event ev = kest_completion_queue_next(cq, MillisFromNow(100), nullptr);
      if (ev.type != KEST_OP_COMPLETE) continue;
      if (ev.tag == Tag(-1)) {
        shut_down = true;
      } else {
        EXPECT_EQ(0, ev.success);
        events++;
      }
    }
    ASSERT_TRUE(shut_down) << "round " << rounds;
    ASSERT_EQ(slots.size(), events) << "a request was stranded in round " << rounds;
    kest_server_destroy(server);  // a stranded request would also fail its assertion here
    DrainAndDestroy(cq);
    for (Slot &s : slots) {
      kest_call_details_destroy(&s.details);
      kest_metadata_array_destroy(&s.metadata);
    }
  }
  kest_shutdown();
}

// Connects, sends the preface and a request, and hangs up, over and over.
void ConnectStorm(int port, std::atomic<bool> *stop) {
  while (!stop->load()) {
    RawPeer peer(port);
    if (!peer.connected()) continue;
    peer.SendHeaders(1, RequestHeaders("/s", "x"), true);
  }
}

// A started server on one queue with a port on loopback.
struct PortServer {
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  kest_server *server = kest_server_create(nullptr, nullptr);
  int port = 0;
  PortServer() {
    kest_server_register_completion_queue(server, cq, nullptr);
    port = kest_server_add_insecure_http2_port(server, "127.0.0.1:0");
    kest_server_start(server);
  }
};

// Threads connecting to port until stop is set.
struct Storm {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  Storm(int port, int n) {
    for (int i = 0; i < n; i++) threads.emplace_back(ConnectStorm, port, &stop);
  }
  void End() {
    stop.store(true);
    for (std::thread &t : threads) t.join();
  }
};

TEST(ServerRaces, ConnectionsDuringShutdownAndDestroy) {
  kest_init();
  zup_timespec end = MillisFromNow(kLoopMs);
  int rounds = 0;
  while (!Passed(end)) {
    rounds++;
    PortServer ps;
    ASSERT_GT(ps.port, 0);
    kest_completion_queue *cq = ps.cq;
    kest_server *server = ps.server;
    Storm storm(ps.port, 3);
    // Accept for a moment, then shut down while connections keep coming.
    kest_completion_queue_next(cq, MillisFromNow(5 + rounds % 20), nullptr);
    kest_server_shutdown_and_notify(server, cq, Tag(1));
    kest_event ev = kest_completion_queue_pluck(cq, Tag(1), MillisFromNow(kWaitMs), nullptr);
    ASSERT_EQ(KEST_OP_COMPLETE, ev.type) << "round " << rounds;
    kest_server_destroy(server);
    // The storm goes on against the closed port while the queue is polled.
    kest_completion_queue_next(cq, MillisFromNow(5), nullptr);
    storm.End();
    DrainAndDestroy(cq);
  }
  kest_shutdown();
}

// Methods registered while connections are being set up: each transport's table comes
// from one consistent snapshot of the list.
TEST(ServerRaces, RegistrationWhileTransportsAreSetUp) {
  kest_init();
  PortServer ps;
  ASSERT_GT(ps.port, 0);
  kest_completion_queue *cq = ps.cq;
  kest_server *server = ps.server;
  Storm storm(ps.port, 2);
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    for (int i = 0; i < 200 && !stop.load(); i++) {
      std::string method = "/m" + std::to_string(i);
      EXPECT_NE(nullptr, kest_server_register_method(server, method.c_str(), nullptr));
    }
  });
  zup_timespec end = MillisFromNow(kLoopMs / 3);
  while (!Passed(end)) kest_completion_queue_next(cq, MillisFromNow(10), nullptr);
  stop.store(true);
  registrar.join();
  storm.End();
  kest_server_shutdown_and_notify(server, cq, Tag(1));
  EXPECT_EQ(KEST_OP_COMPLETE,
            kest_completion_queue_pluck(cq, Tag(1), MillisFromNow(kWaitMs), nullptr).type);
  kest_server_destroy(server);
  DrainAndDestroy(cq);
  kest_shutdown();
}

}  // namespace
}  // namespace kest_test
