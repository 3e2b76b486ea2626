#ifndef KEST_CORE_CLIENT_CONFIG_RESOLVER_REGISTRY_H
#define KEST_CORE_CLIENT_CONFIG_RESOLVER_REGISTRY_H

#include "src/core/client_config/resolver_factory.h"

/* The process-wide map from URI schemes to resolver factories. It has no lock: it is
   filled during library initialisation, before any channel exists, and emptied at
   shutdown after the last one. */

/* Empties the registry and keeps a copy of default_prefix (NULL for none), which is put
   before a target whose scheme no factory knows. */
void kest_resolver_registry_init(const char *default_prefix);

/* Drops the registry's factory references and the prefix; the registry is empty
   afterwards. */
void kest_resolver_registry_shutdown(void);

/* Takes a reference to factory. Its scheme must be new, and the registry not full
   (assertions). */
void kest_register_resolver_type(kest_resolver_factory *factory);

/* A resolver for target from the factory of its scheme, or of the default prefix put
   before it; NULL (after logging why) when neither has one or the factory refuses. */
kest_resolver *kest_resolver_create(const char *target,
                                    kest_subchannel_factory *subchannel_factory);

/* The default authority for a channel to target, owned by the caller; NULL when no
   factory is found, as for kest_resolver_create. */
char *kest_get_default_authority(const char *target);

#endif
