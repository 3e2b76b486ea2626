#ifndef KEST_CORE_CLIENT_CONFIG_RESOLVER_H
#define KEST_CORE_CLIENT_CONFIG_RESOLVER_H

#include <kest/support/sync.h>

#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/exec_ctx.h"

/* Published by resolvers; defined with the client channel. */
typedef struct kest_client_config kest_client_config;

typedef struct kest_resolver_vtable kest_resolver_vtable;

/* The base of every resolver: its first member, so a resolver pointer is a pointer to
   this record. */
typedef struct kest_resolver {
  const kest_resolver_vtable *vtable;
  zup_refcount refs;
} kest_resolver;

struct kest_resolver_vtable {
  void (*destroy)(kest_exec_ctx *exec_ctx, kest_resolver *resolver);
  /* A pending next completes at once with a NULL configuration. */
  void (*shutdown)(kest_exec_ctx *exec_ctx, kest_resolver *resolver);
  /* The channel lost its configuration; produce a new one. */
  void (*channel_saw_error)(kest_exec_ctx *exec_ctx, kest_resolver *resolver);
  /* At most one pending. on_complete is queued with success once *target_config holds
     a new configuration (one reference for the caller), or NULL when resolution failed
     or the resolver shut down. */
  void (*next)(kest_exec_ctx *exec_ctx, kest_resolver *resolver, kest_client_config **target_config,
               kest_closure *on_complete);
};

/* One reference, held by the caller. */
void kest_resolver_init(kest_resolver *resolver, const kest_resolver_vtable *vtable);
void kest_resolver_ref(kest_resolver *resolver);
/* The last reference destroys the resolver. */
void kest_resolver_unref(kest_exec_ctx *exec_ctx, kest_resolver *resolver);

void kest_resolver_shutdown(kest_exec_ctx *exec_ctx, kest_resolver *resolver);
void kest_resolver_channel_saw_error(kest_exec_ctx *exec_ctx, kest_resolver *resolver);
void kest_resolver_next(kest_exec_ctx *exec_ctx, kest_resolver *resolver,
                        kest_client_config **target_config, kest_closure *on_complete);

#endif
