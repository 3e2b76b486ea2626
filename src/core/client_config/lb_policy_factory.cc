/*
 * Passes calls on to the policy factory's vtable. Only creation accepts a null factory, giving a
 * null policy; ref and unref need a real one.
 */
#include "src/core/client_config/lb_policy_factory.h"

void kest_lb_policy_factory_ref(kest_lb_policy_factory *factory) { factory->vtable->ref(factory); }

void kest_lb_policy_factory_unref(kest_lb_policy_factory *factory) {
  factory->vtable->unref(factory);
}

kest_lb_policy *kest_lb_policy_factory_create_lb_policy(kest_lb_policy_factory *factory,
                                                        kest_lb_policy_args *args) {
  if (factory == nullptr) return nullptr;
  return factory->vtable->create_lb_policy(factory, args);
}
