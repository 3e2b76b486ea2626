/*
 * Gives resolvers a common reference count and passes their other operations on to the vtable,
 * where each kind of resolver does its own locking.
 */
#include "src/core/client_config/resolver.h"

void kest_resolver_init(kest_resolver *resolver, const kest_resolver_vtable *vtable) {
  resolver->vtable = vtable;
  zup_ref_init(&resolver->refs, 1);
}

void kest_resolver_ref(kest_resolver *resolver) { zup_ref(&resolver->refs); }

void kest_resolver_unref(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  // Destroy runs without a shutdown before it, so an owner with a next still pending calls
  // kest_resolver_shutdown first.
  if (zup_unref(&resolver->refs)) resolver->vtable->destroy(exec_ctx, resolver);
}

void kest_resolver_shutdown(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  resolver->vtable->shutdown(exec_ctx, resolver);
}

void kest_resolver_channel_saw_error(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  resolver->vtable->channel_saw_error(exec_ctx, resolver);
}

void kest_resolver_next(kest_exec_ctx *exec_ctx, kest_resolver *resolver,
                        kest_client_config **target_config, kest_closure *on_complete) {
  resolver->vtable->next(exec_ctx, resolver, target_config, on_complete);
}
