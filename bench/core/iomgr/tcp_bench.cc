// Costs of the TCP endpoint over loopback: a one-write request and reply, the same with the
// request split into two writes (where Nagle's algorithm and delayed acknowledgements can
// stall), and bulk writes.

#include <benchmark/benchmark.h>

#include <string.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/endpoint_pair.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/iomgr/pollset.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/iomgr_poller.h"

namespace {

using Op = kest_test::EndpointOp;

// An endpoint pair over loopback TCP, driven by the tests' poller.
class Loop : public kest_test::IomgrPoller {
 public:
  Loop() {
    StartIomgr();
    pair_ = kest_iomgr_create_endpoint_pair();
  }
  ~Loop() {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    for (kest_endpoint *ep : {pair_.client, pair_.server}) {
      kest_endpoint_shutdown(&exec_ctx, ep);
      kest_endpoint_destroy(&exec_ctx, ep);
    }
    kest_exec_ctx_finish(&exec_ctx);
    StopIomgr();
  }

  // Polls until op is done; false after 5 s.
  bool Wait(const Op &op) {
    return PollUntil([&] { return op.calls > 0; }) && op.success;
  }

  void Write(kest_endpoint *ep, Op *op) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_endpoint_write(&exec_ctx, ep, &op->slices, &op->closure);
    kest_exec_ctx_finish(&exec_ctx);
  }

  // Reads until n bytes have arrived.
  bool ReadN(kest_endpoint *ep, size_t n) {
    size_t got = 0;
    while (got < n) {
      Op op;
      kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
      kest_endpoint_read(&exec_ctx, ep, &op.slices, &op.closure);
      kest_exec_ctx_finish(&exec_ctx);
      if (!Wait(op)) return false;
      got += op.slices.length;
    }
    return true;
  }

  kest_endpoint_pair pair_;
};

zup_slice Filled(size_t n) {
  zup_slice s = zup_slice_malloc(n);
  memset(ZUP_SLICE_START_PTR(s), 'x', n);
  return s;
}

// range(0): request writes per round trip (1, or 2 to show Nagle stalls).
void BM_RequestReply(benchmark::State &state) {
  const int writes = static_cast<int>(state.range(0));
  constexpr size_t kPart = 100;
  Loop loop;
  for (auto _ : state) {
    Op requests[2];
    for (int i = 0; i < writes; i++) {
      zup_slice_buffer_add(&requests[i].slices, Filled(kPart));
      loop.Write(loop.pair_.client, &requests[i]);
    }
    if (!loop.ReadN(loop.pair_.server, kPart * writes)) {
      state.SkipWithError("request lost");
      break;
    }
    Op reply;
    zup_slice_buffer_add(&reply.slices, Filled(kPart));
    loop.Write(loop.pair_.server, &reply);
    if (!loop.ReadN(loop.pair_.client, kPart) || !loop.Wait(reply)) {
      state.SkipWithError("reply lost");
      break;
    }
    for (int i = 0; i < writes; i++) loop.Wait(requests[i]);
  }
}
BENCHMARK(BM_RequestReply)->Arg(1)->Arg(2)->UseRealTime();

// range(0): bytes per write, sent as 16 KiB slices.
void BM_BulkWrite(benchmark::State &state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  constexpr size_t kSlice = 16384;
  Loop loop;
  for (auto _ : state) {
    Op write;
    for (size_t sent = 0; sent < bytes; sent += kSlice) {
      zup_slice_buffer_add(&write.slices, Filled(kSlice));
    }
    loop.Write(loop.pair_.client, &write);
    if (!loop.ReadN(loop.pair_.server, write.slices.length) || !loop.Wait(write)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BulkWrite)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
