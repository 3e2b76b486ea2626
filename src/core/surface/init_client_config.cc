/*
 * Fills the load-balancing and resolver registries with the built-in factories at start-up. Each
 * registry must be initialised before factories are added to it: the first function does so
 * itself, the second relies on its caller.
 */
#include "src/core/surface/init_client_config.h"

#include "src/core/client_config/lb_policies/pick_first.h"
#include "src/core/client_config/lb_policies/round_robin.h"
#include "src/core/client_config/lb_policy_registry.h"
#include "src/core/client_config/resolver_registry.h"
#include "src/core/client_config/resolvers/dns_resolver.h"
#include "src/core/client_config/resolvers/sockaddr_resolver.h"

void kest_init_lb_policies(void) {
  // The factory is created twice, once as the registry's default and once as a registered entry.
  kest_lb_policy_registry_init(kest_pick_first_lb_factory_create());
  kest_register_lb_policy(kest_pick_first_lb_factory_create());
  kest_register_lb_policy(kest_round_robin_lb_factory_create());
}

void kest_init_resolver_factories(void) {
  kest_register_resolver_type(kest_dns_resolver_factory_create());
  kest_register_resolver_type(kest_ipv4_resolver_factory_create());
  kest_register_resolver_type(kest_ipv6_resolver_factory_create());
}

void kest_shutdown_lb_policies(void) { kest_lb_policy_registry_shutdown(); }
