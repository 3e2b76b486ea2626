#ifndef KEST_CORE_CLIENT_CONFIG_LB_POLICY_REGISTRY_H
#define KEST_CORE_CLIENT_CONFIG_LB_POLICY_REGISTRY_H

#include "src/core/client_config/lb_policy_factory.h"

/* The process-wide map from policy names to factories. It has no lock: it is filled
   during library initialisation, before any channel exists. */

/* Empties the registry. The default factory is kept for the record only: a name that
   no registered factory answers gives no policy. */
void kest_lb_policy_registry_init(kest_lb_policy_factory *default_factory);
/* Drops the registry's factory references. */
void kest_lb_policy_registry_shutdown(void);

/* Takes a reference. The name must be new and the registry not full (assertions). */
void kest_register_lb_policy(kest_lb_policy_factory *factory);

/* A policy from the first factory of that exact name; NULL for a NULL or unknown name. */
kest_lb_policy *kest_lb_policy_create(const char *name, kest_lb_policy_args *args);

#endif
