/*
 * Forwards each call to the function table that the endpoint's concrete kind supplies, so callers
 * need not know which kind they hold. No state is kept and nothing is checked here: the endpoint,
 * its table and the entry used must be non-null, and the closures go through unchanged for the
 * implementation to schedule.
 */
#include "src/core/iomgr/endpoint.h"

void kest_endpoint_read(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
                        kest_closure *cb) {
  ep->vtable->read(exec_ctx, ep, slices, cb);
}

void kest_endpoint_write(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
                         kest_closure *cb) {
  ep->vtable->write(exec_ctx, ep, slices, cb);
}

void kest_endpoint_add_to_pollset(kest_exec_ctx *exec_ctx, kest_endpoint *ep,
                                  kest_pollset *pollset) {
  ep->vtable->add_to_pollset(exec_ctx, ep, pollset);
}

void kest_endpoint_add_to_pollset_set(kest_exec_ctx *exec_ctx, kest_endpoint *ep,
                                      kest_pollset_set *pollset_set) {
  ep->vtable->add_to_pollset_set(exec_ctx, ep, pollset_set);
}

void kest_endpoint_shutdown(kest_exec_ctx *exec_ctx, kest_endpoint *ep) {
  ep->vtable->shutdown(exec_ctx, ep);
}

void kest_endpoint_destroy(kest_exec_ctx *exec_ctx, kest_endpoint *ep) {
  ep->vtable->destroy(exec_ctx, ep);
}

char *kest_endpoint_get_peer(kest_endpoint *ep) { return ep->vtable->get_peer(ep); }
