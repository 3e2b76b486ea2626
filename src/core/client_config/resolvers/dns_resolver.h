#ifndef KEST_CORE_CLIENT_CONFIG_RESOLVERS_DNS_RESOLVER_H
#define KEST_CORE_CLIENT_CONFIG_RESOLVERS_DNS_RESOLVER_H

#include "src/core/client_config/resolver_factory.h"

/* The factory of the "dns" scheme (static; ref and unref do nothing). Its resolvers
   look the name up at the first next and again only after the channel reports an
   error; a failed lookup publishes no configuration and is not retried on its own. */
kest_resolver_factory *kest_dns_resolver_factory_create(void);

#endif
