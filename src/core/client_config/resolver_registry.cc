#include "src/core/client_config/resolver_registry.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

namespace {

// The library registers three schemes; the rest leaves room for tests and applications
// without making the table grow (it is read without a lock).
constexpr int MAX_RESOLVERS = 10;

kest_resolver_factory *g_all_of_the_resolvers[MAX_RESOLVERS];
int g_number_of_resolvers = 0;
char *g_default_resolver_prefix = nullptr;

kest_resolver_factory *LookupFactory(const kest_uri *uri) {
  if (uri == nullptr) return nullptr;
  for (int i = 0; i < g_number_of_resolvers; i++) {
    if (strcmp(uri->scheme, g_all_of_the_resolvers[i]->vtable->scheme) == 0) {
      return g_all_of_the_resolvers[i];
    }
  }
  return nullptr;
}

// Parses text only for the error lines the parser logs.
void LogParseErrors(const char *text) { kest_uri_destroy(kest_uri_parse(text, 0)); }

// The factory for target and, in *uri (owned by the caller, possibly NULL), the URI it
// should be given: the target's own, or the prefixed one.
kest_resolver_factory *ResolveFactory(const char *target, kest_uri **uri) {
  *uri = kest_uri_parse(target, 1);
  kest_resolver_factory *factory = LookupFactory(*uri);
  if (factory != nullptr) return factory;
  kest_uri_destroy(*uri);
  *uri = nullptr;

  if (g_default_resolver_prefix == nullptr) {
    LogParseErrors(target);
    zup_log(ZUP_ERROR, "don't know how to resolve '%s'", target);
    return nullptr;
  }

  char *prefixed = nullptr;
  zup_asprintf(&prefixed, "%s%s", g_default_resolver_prefix, target);
  *uri = kest_uri_parse(prefixed, 1);
  factory = LookupFactory(*uri);
  if (factory == nullptr) {
    LogParseErrors(target);
    LogParseErrors(prefixed);
    zup_log(ZUP_ERROR, "don't know how to resolve '%s' or '%s'", target, prefixed);
  }
  zup_free(prefixed);
  return factory;
}

}  // namespace

void kest_resolver_registry_init(const char *default_prefix) {
  g_number_of_resolvers = 0;
  g_default_resolver_prefix = zup_strdup(default_prefix);
}

void kest_resolver_registry_shutdown(void) {
  for (int i = 0; i < g_number_of_resolvers; i++) {
    kest_resolver_factory_unref(g_all_of_the_resolvers[i]);
    g_all_of_the_resolvers[i] = nullptr;
  }
  // Left empty, so a late lookup finds nothing rather than freed factories.
  g_number_of_resolvers = 0;
  zup_free(g_default_resolver_prefix);
  g_default_resolver_prefix = nullptr;
}

void kest_register_resolver_type(kest_resolver_factory *factory) {
  for (int i = 0; i < g_number_of_resolvers; i++) {
    ZUP_ASSERT(0 != strcmp(factory->vtable->scheme, g_all_of_the_resolvers[i]->vtable->scheme));
  }
  ZUP_ASSERT(g_number_of_resolvers != MAX_RESOLVERS);
  kest_resolver_factory_ref(factory);
  g_all_of_the_resolvers[g_number_of_resolvers++] = factory;
}

kest_resolver *kest_resolver_create(const char *target,
                                    kest_subchannel_factory *subchannel_factory) {
  kest_uri *uri = nullptr;
  kest_resolver_factory *factory = ResolveFactory(target, &uri);
  kest_resolver_args args = {uri, subchannel_factory};
  kest_resolver *resolver = kest_resolver_factory_create_resolver(factory, &args);
  kest_uri_destroy(uri);
  return resolver;
}

char *kest_get_default_authority(const char *target) {
  kest_uri *uri = nullptr;
  kest_resolver_factory *factory = ResolveFactory(target, &uri);
  char *authority = kest_resolver_factory_get_default_authority(factory, uri);
  kest_uri_destroy(uri);
  return authority;
}
