#ifndef KEST_CORE_CLIENT_CONFIG_CLIENT_CONFIG_H
#define KEST_CORE_CLIENT_CONFIG_CLIENT_CONFIG_H

#include <kest/support/sync.h>

#include "src/core/client_config/lb_policy.h"
#include "src/core/client_config/resolver.h"

/* What a resolver publishes: the load-balancing policy over the subchannels of one
   resolution (or none). */
struct kest_client_config {
  zup_refcount refs;
  kest_lb_policy *lb_policy; /* one strong reference, or NULL */
};

/* One reference, no policy. */
kest_client_config *kest_client_config_create(void);
void kest_client_config_ref(kest_client_config *config);
/* The last reference drops the policy's and frees. */
void kest_client_config_unref(kest_exec_ctx *exec_ctx, kest_client_config *config);
/* Only once (assertion); takes a strong reference when policy is not NULL. */
void kest_client_config_set_lb_policy(kest_client_config *config, kest_lb_policy *policy);
/* Borrowed. */
kest_lb_policy *kest_client_config_get_lb_policy(kest_client_config *config);

#endif
