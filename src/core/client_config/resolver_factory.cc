/*
 * Passes calls on to the resolver factory's vtable and supplies a path-based authority function
 * that factories can put in their own vtable.
 */
#include "src/core/client_config/resolver_factory.h"

#include <kest/support/string_util.h>

void kest_resolver_factory_ref(kest_resolver_factory *factory) { factory->vtable->ref(factory); }

void kest_resolver_factory_unref(kest_resolver_factory *factory) {
  factory->vtable->unref(factory);
}

kest_resolver *kest_resolver_factory_create_resolver(kest_resolver_factory *factory,
                                                     kest_resolver_args *args) {
  if (factory == nullptr) return nullptr;
  return factory->vtable->create_resolver(factory, args);
}

char *kest_resolver_factory_get_default_authority(kest_resolver_factory *factory, kest_uri *uri) {
  if (factory == nullptr) return nullptr;
  return factory->vtable->get_default_authority(factory, uri);
}

char *kest_resolver_default_authority_from_path(kest_resolver_factory *, kest_uri *uri) {
  const char *path = uri->path;
  // Drops one leading slash only: "/host:443" gives "host:443", "//a" gives "/a", and an empty
  // path gives an empty copy.
  if (path[0] == '/') path++;
  return zup_strdup(path);
}
