#include "src/core/surface/init_client_config.h"

// The load-balancing policies and the resolver factories come with the client
// configuration; until then start-up has nothing to do here.

void kest_init_lb_policies(void) {}

void kest_init_resolver_factories(void) {}

void kest_shutdown_lb_policies(void) {}
