// The server HTTP/2 transport over a memory endpoint, fed what a client would send after
// the connection preface. The first byte seeds the sizes of the transport's reads (1 to
// 64 bytes, some inline slices); the rest is the wire. Every stream and the transport
// must be freed at the end, which the leak checker sees.

#include <stdlib.h>

#include "fuzz/fuzz_common.h"
#include "src/core/iomgr/iomgr.h"
#include "src/core/transport/chttp2/frame.h"
#include "src/core/transport/metadata.h"
#include "test/core/util/chttp2_memory_server.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_fuzz::quiet_logs();
  kest_fuzz::Cursor in(data, size);
  uint32_t state = in.byte() * 2654435761u + 1;
  // 0: every read takes all that is queued.
  const bool whole = (state & 0x7) == 0;
  auto next_read_size = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<size_t>((state >> 16) % 64) + 1;
  };
  kest_mdctx_global_init();
  kest_iomgr_init();
  {
    kest_test::Chttp2MemoryServer server(whole ? std::function<size_t()>() : next_read_size);
    server.Feed(std::string(KEST_CHTTP2_CLIENT_PREFACE) + in.rest());
    server.TakeOutput();
    // Destruction closes the input (the peer goes away) and releases the transport.
  }
  kest_iomgr_shutdown();
  kest_mdctx_global_shutdown();
  return 0;
}
