#ifndef KEST_CORE_SURFACE_INIT_CLIENT_CONFIG_H
#define KEST_CORE_SURFACE_INIT_CLIENT_CONFIG_H

/* The client configuration's share of library start-up and shutdown, called by
   kest_init and kest_shutdown with the init mutex held. */

/* The load-balancing registry with pick-first as its default, then the pick-first and
   round-robin factories. */
void kest_init_lb_policies(void);
/* The dns, ipv4 and ipv6 resolver factories, in that order, after the resolver
   registry was initialised with "dns:///". */
void kest_init_resolver_factories(void);
/* The load-balancing registry's shutdown; runs after the resolver registry's. */
void kest_shutdown_lb_policies(void);

#endif
