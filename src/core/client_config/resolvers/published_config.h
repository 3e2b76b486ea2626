#ifndef KEST_CORE_CLIENT_CONFIG_RESOLVERS_PUBLISHED_CONFIG_H
#define KEST_CORE_CLIENT_CONFIG_RESOLVERS_PUBLISHED_CONFIG_H

#include <stddef.h>

#include "src/core/client_config/client_config.h"
#include "src/core/client_config/subchannel_factory.h"

/* A new configuration (one reference) for one resolution: a subchannel per address from
   factory (no filters, no arguments) under a policy named lb_policy_name. An unknown
   name gives a configuration without a policy, and its subchannels are released. */
kest_client_config *kest_resolver_make_config(kest_exec_ctx *exec_ctx,
                                              kest_subchannel_factory *factory,
                                              const char *lb_policy_name,
                                              const struct sockaddr *const *addrs,
                                              const size_t *addrs_len, size_t num_addrs);

#endif
