#include "src/core/iomgr/platform/sock_table.h"

#include <atomic>

namespace {

// Entries come in chunks that are never freed or moved, so a lookup takes no table lock.
constexpr uint32_t kChunkSize = 256;
// 1M sockets, far beyond any descriptor limit a process is given; the chunk pointers of a
// full table cost 32 KiB.
constexpr uint32_t kMaxChunks = 4096;
constexpr uint32_t kMaxEntries = kChunkSize * kMaxChunks;

struct SockTable {
  std::atomic<kest_sock_entry *> chunks[kMaxChunks] = {};
  // Taken only to hand out or take back an index, never together with an entry's lock.
  std::mutex mu;
  // Indices handed out at least once.
  std::atomic<uint32_t> used{0};
  // index + 1 of the first free entry, 0 when none.
  uint32_t free_head = 0;
};

// Lives until the process ends, so handles leaked across init cycles stay valid.
constinit SockTable g_table;

kest_sock make_handle(uint32_t generation, uint32_t index) {
  return (static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(index) + 1);
}

}  // namespace

kest_sock_entry *kest_sock_table_alloc(std::unique_lock<std::mutex> *lock, kest_sock *handle,
                                       int *err) {
  kest_sock_entry *e;
  {
    std::lock_guard<std::mutex> guard(g_table.mu);
    if (g_table.free_head != 0) {
      e = kest_sock_table_at(g_table.free_head - 1);
      g_table.free_head = e->next_free;
    } else {
      const uint32_t index = g_table.used.load(std::memory_order_relaxed);
      if (index == kMaxEntries) {
        *err = ENFILE;
        return nullptr;
      }
      kest_sock_entry *chunk = g_table.chunks[index / kChunkSize].load(std::memory_order_relaxed);
      if (chunk == nullptr) {
        chunk = new kest_sock_entry[kChunkSize];
        for (uint32_t i = 0; i < kChunkSize; i++) chunk[i].index = index + i;
        g_table.chunks[index / kChunkSize].store(chunk, std::memory_order_release);
      }
      e = &chunk[index % kChunkSize];
      g_table.used.store(index + 1, std::memory_order_release);
    }
  }
  *lock = std::unique_lock<std::mutex>(e->mu);
  e->live = true;
  *handle = make_handle(e->generation, e->index);
  return e;
}

kest_sock_entry *kest_sock_table_lookup(kest_sock h, std::unique_lock<std::mutex> *lock) {
  const uint32_t low = static_cast<uint32_t>(h);
  if (low == 0 || low > kMaxEntries) return nullptr;
  kest_sock_entry *e = kest_sock_table_at(low - 1);
  if (e == nullptr) return nullptr;
  std::unique_lock<std::mutex> l(e->mu);
  if (!e->live || e->generation != static_cast<uint32_t>(h >> 32)) return nullptr;
  *lock = std::move(l);
  return e;
}

void kest_sock_table_free(kest_sock_entry *e, std::unique_lock<std::mutex> *lock) {
  e->live = false;
  // Generations start at 1 and stay away from 0 when they wrap.
  if (++e->generation == 0) e->generation = 1;
  e->fd = -1;
  e->blocking = 1;
  e->port = nullptr;
  e->key = nullptr;
  e->registered = 0;
  e->armed_events = 0;
  e->pending[0] = e->pending[1] = nullptr;
  e->peer_reset = false;
  e->peer = kest_sock_accepted_peer();
  const uint32_t index = e->index;
  lock->unlock();
  std::lock_guard<std::mutex> guard(g_table.mu);
  e->next_free = g_table.free_head;
  g_table.free_head = index + 1;
}

kest_sock kest_sock_table_handle(const kest_sock_entry *e) {
  return make_handle(e->generation, e->index);
}

uint32_t kest_sock_table_extent(void) { return g_table.used.load(std::memory_order_acquire); }

kest_sock_entry *kest_sock_table_at(uint32_t index) {
  if (index >= kMaxEntries) return nullptr;
  kest_sock_entry *chunk = g_table.chunks[index / kChunkSize].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index % kChunkSize];
}
