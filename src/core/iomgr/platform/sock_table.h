#ifndef KEST_CORE_IOMGR_PLATFORM_SOCK_TABLE_H
#define KEST_CORE_IOMGR_PLATFORM_SOCK_TABLE_H

// The handle table of the descriptor-based backends.
//
// A kest_sock is (generation << 32) | (index + 1). Entries are never freed or moved, and
// closing bumps the generation, so a stale handle finds a mismatch and fails harmlessly
// instead of reaching a descriptor number that the kernel has since handed to someone else.

#include <stdint.h>

#include <mutex>

#include "src/core/iomgr/platform/sock_port.h"

// The peer address accept gave for a connection; len 0 when there is none (the socket was
// not accepted, or the address was not an IP one).
struct kest_sock_accepted_peer {
  sockaddr_in6 addr;
  socklen_t len;
};

// Read and write direction of a socket: receive and accept read, send and connect write.
enum { KEST_SOCK_DIR_READ = 0, KEST_SOCK_DIR_WRITE = 1 };

struct kest_sock_entry {
  // Guards every field below; every system call on fd runs under it.
  std::mutex mu;
  uint32_t generation = 1;
  bool live = false;
  int fd = -1;
  // The emulated mode of the synchronous calls; the descriptor itself is always non-blocking.
  int blocking = 1;
  kest_port *port = nullptr;
  void *key = nullptr;
  // fd is in the port's event set (registration is lazy).
  int registered = 0;
  uint32_t armed_events = 0;
  kest_sock_op *pending[2] = {nullptr, nullptr};
  // The peer reset the connection. Linux reports the reset to one call only; later
  // receives would read it as end of stream.
  bool peer_reset = false;
  kest_sock_accepted_peer peer = {};

  // Guarded by the table's mutex, not by mu.
  uint32_t next_free = 0;
  uint32_t index = 0;
};

// A live entry with a new handle, locked by *lock; the caller fills in fd.
// Returns nullptr (with ENFILE in *err) when the table is full.
kest_sock_entry *kest_sock_table_alloc(std::unique_lock<std::mutex> *lock, kest_sock *handle,
                                       int *err);

// The live entry named by h, locked by *lock; nullptr when the handle is closed or stale.
kest_sock_entry *kest_sock_table_lookup(kest_sock h, std::unique_lock<std::mutex> *lock);

// Retires a locked, live entry: later lookups of its handle fail. Unlocks *lock and returns
// the index to the free list. The caller has closed the descriptor.
void kest_sock_table_free(kest_sock_entry *e, std::unique_lock<std::mutex> *lock);

// The handle of a locked, live entry.
kest_sock kest_sock_table_handle(const kest_sock_entry *e);

// Calls fn on every live entry, each locked while fn runs. fn must not look up other entries.
template <typename Fn>
void kest_sock_table_for_each(Fn fn);

// ---- implementation details of kest_sock_table_for_each ----
uint32_t kest_sock_table_extent(void);
kest_sock_entry *kest_sock_table_at(uint32_t index);

template <typename Fn>
void kest_sock_table_for_each(Fn fn) {
  const uint32_t n = kest_sock_table_extent();
  for (uint32_t i = 0; i < n; i++) {
    kest_sock_entry *e = kest_sock_table_at(i);
    if (e == nullptr) continue;
    std::lock_guard<std::mutex> guard(e->mu);
    if (e->live) fn(e);
  }
}

#endif
