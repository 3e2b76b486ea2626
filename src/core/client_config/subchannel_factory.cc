/*
 * Forwards reference counting and subchannel creation through the factory's vtable, so callers
 * need not know which kind of factory they hold; the factory and its vtable must be valid on each
 * call.
 */
#include "src/core/client_config/subchannel_factory.h"

void kest_subchannel_factory_ref(kest_subchannel_factory *factory) {
  factory->vtable->ref(factory);
}

void kest_subchannel_factory_unref(kest_exec_ctx *exec_ctx, kest_subchannel_factory *factory) {
  factory->vtable->unref(exec_ctx, factory);
}

kest_subchannel *kest_subchannel_factory_create_subchannel(kest_exec_ctx *exec_ctx,
                                                           kest_subchannel_factory *factory,
                                                           kest_subchannel_args *args) {
  return factory->vtable->create_subchannel(exec_ctx, factory, args);
}
