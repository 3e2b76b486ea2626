#ifndef KEST_CORE_CLIENT_CONFIG_RESOLVER_FACTORY_H
#define KEST_CORE_CLIENT_CONFIG_RESOLVER_FACTORY_H

#include "src/core/client_config/resolver.h"
#include "src/core/client_config/uri_parser.h"

/* Makes the connections of a configuration; defined with the subchannels. */
typedef struct kest_subchannel_factory kest_subchannel_factory;

typedef struct kest_resolver_factory_vtable kest_resolver_factory_vtable;

/* Makes the resolvers of one URI scheme. */
typedef struct kest_resolver_factory {
  const kest_resolver_factory_vtable *vtable;
} kest_resolver_factory;

typedef struct kest_resolver_args {
  kest_uri *uri;                               /* valid only during create_resolver */
  kest_subchannel_factory *subchannel_factory; /* the resolver takes its own reference */
} kest_resolver_args;

struct kest_resolver_factory_vtable {
  void (*ref)(kest_resolver_factory *factory);
  void (*unref)(kest_resolver_factory *factory);
  /* NULL when the URI does not suit this factory. */
  kest_resolver *(*create_resolver)(kest_resolver_factory *factory, kest_resolver_args *args);
  /* The authority to use for a channel to uri, owned by the caller. */
  char *(*get_default_authority)(kest_resolver_factory *factory, kest_uri *uri);
  const char *scheme;
};

void kest_resolver_factory_ref(kest_resolver_factory *factory);
void kest_resolver_factory_unref(kest_resolver_factory *factory);

/* Both give NULL for a NULL factory. */
kest_resolver *kest_resolver_factory_create_resolver(kest_resolver_factory *factory,
                                                     kest_resolver_args *args);
char *kest_resolver_factory_get_default_authority(kest_resolver_factory *factory, kest_uri *uri);

/* The default authority of every factory here: a copy of uri's path without its first
   character when that is '/'. */
char *kest_resolver_default_authority_from_path(kest_resolver_factory *factory, kest_uri *uri);

#endif
