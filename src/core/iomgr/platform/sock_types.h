#ifndef KEST_CORE_IOMGR_PLATFORM_SOCK_TYPES_H
#define KEST_CORE_IOMGR_PLATFORM_SOCK_TYPES_H

// The two platform types that I/O manager records embed by value. Headers that only hold
// a socket or an operation record include this instead of sock_port.h, so the calls of
// the platform layer stay visible to iomgr's .cc files alone.

#include <stdint.h>

// A socket handle. Opaque: it is not a descriptor, and a closed or stale handle fails every
// call with KEST_SOCK_ENOTSOCK without touching any descriptor.
typedef uint64_t kest_sock;
#define KEST_SOCK_INVALID ((kest_sock)0)

// Bytes of backend state in one operation record; every backend checks that its record fits.
#define KEST_SOCK_OP_SIZE 384

// One asynchronous operation, embedded by the caller (one per direction of a socket).
// All-zero storage is the idle state. The caller never touches the storage: it resets it
// with kest_sock_op_reset and reads the outcome with kest_sock_op_result.
typedef struct kest_sock_op {
  alignas(16) unsigned char storage[KEST_SOCK_OP_SIZE];
} kest_sock_op;

#endif
