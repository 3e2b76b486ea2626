#ifndef KEST_CORE_CLIENT_CONFIG_LB_POLICY_FACTORY_H
#define KEST_CORE_CLIENT_CONFIG_LB_POLICY_FACTORY_H

#include <stddef.h>

#include "src/core/client_config/lb_policy.h"

typedef struct kest_lb_policy_factory kest_lb_policy_factory;
typedef struct kest_lb_policy_factory_vtable kest_lb_policy_factory_vtable;

/* Makes the policies of one name. */
struct kest_lb_policy_factory {
  const kest_lb_policy_factory_vtable *vtable;
};

typedef struct kest_lb_policy_args {
  /* Copied; the policy takes over one strong reference per subchannel. */
  kest_subchannel **subchannels;
  size_t num_subchannels;
} kest_lb_policy_args;

struct kest_lb_policy_factory_vtable {
  void (*ref)(kest_lb_policy_factory *factory);
  void (*unref)(kest_lb_policy_factory *factory);
  /* One strong reference for the caller. */
  kest_lb_policy *(*create_lb_policy)(kest_lb_policy_factory *factory, kest_lb_policy_args *args);
  const char *name;
};

void kest_lb_policy_factory_ref(kest_lb_policy_factory *factory);
void kest_lb_policy_factory_unref(kest_lb_policy_factory *factory);
/* NULL for a NULL factory. */
kest_lb_policy *kest_lb_policy_factory_create_lb_policy(kest_lb_policy_factory *factory,
                                                        kest_lb_policy_args *args);

#endif
