// Costs of the completion-port emulation: a post and its wait, and a one-byte round trip
// over loopback through started operations (the path every endpoint read and write takes).

#include <benchmark/benchmark.h>

#include "src/core/iomgr/platform/sock_port.h"

namespace {

// Times a completion port at two depths: packets posted by hand and taken straight out again, and
// packets produced by socket operations on a connected pair. Both loops take out as many packets
// as they cause, so none pile up between iterations. The ping-pong makes its connection before the
// timed loop and drives both ends from one thread.
void BM_PostThenWait(benchmark::State &state) {
  int err;
  kest_port *port = kest_port_create(&err);
  int key;
  kest_sock_op op{};
  kest_port_packet p;
  for (auto _ : state) {
    kest_port_post(port, &key, &op, 0);
    benchmark::DoNotOptimize(kest_port_wait(port, 0, &p));
  }
  kest_port_destroy(port);
}
BENCHMARK(BM_PostThenWait);

void BM_LoopbackPingPong(benchmark::State &state) {
  int err;
  kest_sock_platform_init();
  kest_port *port = kest_port_create(&err);
  kest_sock l = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t len = sizeof addr;
  kest_sock_bind(l, reinterpret_cast<sockaddr *>(&addr), len);
  kest_sock_listen(l, SOMAXCONN);
  // The zeroed port let the system choose one at bind; this reads it back into addr for the
  // connect below.
  kest_sock_local_address(l, reinterpret_cast<sockaddr *>(&addr), &len);
  kest_sock a = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  kest_sock_connect(a, reinterpret_cast<sockaddr *>(&addr), len);
  kest_sock b = kest_sock_accept(l, &err);
  kest_sock_close(l);
  int key_a, key_b;
  kest_port_associate(port, a, &key_a);
  kest_port_associate(port, b, &key_b);
  char out = 'x', in_a, in_b;
  kest_sock_buf ob{&out, 1}, ia{&in_a, 1}, ib{&in_b, 1};
  kest_sock_op send_a{}, send_b{}, recv_a{}, recv_b{};
  kest_port_packet p;
  for (auto _ : state) {
    kest_sock_op_reset(&recv_b);
    kest_sock_start_recv(b, &ib, 1, &recv_b);
    kest_sock_op_reset(&send_a);
    kest_sock_start_send(a, &ob, 1, &send_a);
    // The send and the receive each complete with a packet, in either order. Both must be
    // collected before the ops are reset for reuse.
    for (int i = 0; i < 2; i++) kest_port_wait(port, -1, &p);
    kest_sock_op_reset(&recv_a);
    kest_sock_start_recv(a, &ia, 1, &recv_a);
    kest_sock_op_reset(&send_b);
    kest_sock_start_send(b, &ob, 1, &send_b);
    for (int i = 0; i < 2; i++) kest_port_wait(port, -1, &p);
  }
  kest_sock_close(a);
  kest_sock_close(b);
  kest_port_destroy(port);
  kest_sock_platform_shutdown();
}
BENCHMARK(BM_LoopbackPingPong);

}  // namespace

BENCHMARK_MAIN();
