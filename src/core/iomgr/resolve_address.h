#ifndef KEST_CORE_IOMGR_RESOLVE_ADDRESS_H
#define KEST_CORE_IOMGR_RESOLVE_ADDRESS_H

#include <stddef.h>

#include "src/core/iomgr/exec_ctx.h"

/* Room for any socket address the system resolver returns (sockaddr_storage). */
#define KEST_MAX_SOCKADDR_SIZE 128

typedef struct kest_resolved_address {
  char addr[KEST_MAX_SOCKADDR_SIZE];
  size_t len;
} kest_resolved_address;

/* Both allocations belong to the receiver; free with kest_resolved_addresses_destroy. */
typedef struct kest_resolved_addresses {
  size_t address_count;
  kest_resolved_address *addresses;
} kest_resolved_addresses;

/* The callback owns addresses (NULL after a failure, which has been logged). */
typedef void (*kest_resolve_done_cb)(kest_exec_ctx *exec_ctx, void *arg,
                                     kest_resolved_addresses *addresses);

/* Resolves "host:port" (or "host" with default_port, a number or a service name) in the
   system resolver, blocking. NULL after logging one error line. */
kest_resolved_addresses *kest_blocking_resolve_address(const char *name, const char *default_port);

/* The same on the executor thread; cb runs there, one resolution after another. */
void kest_resolve_address(const char *name, const char *default_port, kest_resolve_done_cb cb,
                          void *arg);

void kest_resolved_addresses_destroy(kest_resolved_addresses *addresses);

#endif
