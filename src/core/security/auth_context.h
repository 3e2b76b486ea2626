#ifndef KEST_CORE_SECURITY_AUTH_CONTEXT_H
#define KEST_CORE_SECURITY_AUTH_CONTEXT_H

#include <stddef.h>

#include <kest/kest_security.h>
#include <kest/support/sync.h>

#include "src/core/channel/channel_args.h"

/* Property names written by the peer checks. */
#define KEST_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME "transport_security_type"
#define KEST_SSL_TRANSPORT_SECURITY_TYPE "ssl"
#define KEST_FAKE_TRANSPORT_SECURITY_TYPE "fake"
#define KEST_X509_CN_PROPERTY_NAME "x509_common_name"
#define KEST_X509_SAN_PROPERTY_NAME "x509_subject_alternative_name"

#define KEST_AUTH_CONTEXT_ARG "kest.auth_context"

typedef struct kest_auth_property_array {
  kest_auth_property *array;
  size_t count;
  size_t capacity;
} kest_auth_property_array;

struct kest_auth_context {
  kest_auth_context *chained; /* one reference, or NULL */
  kest_auth_property_array properties;
  zup_refcount refcount;
  /* Borrowed: the name text of a property of this context or of a chained one. NULL
     means the peer is not authenticated. */
  const char *peer_identity_property_name;
};

/* A new context with one reference. With a chained context: takes a reference of it
   and starts with its peer identity. */
kest_auth_context *kest_auth_context_create(kest_auth_context *chained);
/* Both NULL-safe; the last unref releases the chained context, every property and the
   record. */
kest_auth_context *kest_auth_context_ref(kest_auth_context *ctx);
void kest_auth_context_unref(kest_auth_context *ctx);

/* Frees the texts of property and zeroes it. */
void kest_auth_property_reset(kest_auth_property *property);

/* A pointer argument "kest.auth_context" for ctx; copying the argument adds a
   reference, destroying it drops one. The call itself takes no reference. */
kest_arg kest_auth_context_to_arg(kest_auth_context *ctx);
/* ctx of a "kest.auth_context" argument; NULL for another key, and NULL (logged) when
   the key matches with a type other than pointer. */
kest_auth_context *kest_auth_context_from_arg(const kest_arg *arg);
/* The first context found in args, in order; NULL for NULL args or none. */
kest_auth_context *kest_find_auth_context_in_args(const kest_channel_args *args);

/* The security context of a server call (call context slot KEST_CONTEXT_SECURITY). */
typedef struct kest_server_security_context {
  kest_auth_context *auth_context; /* one reference, or NULL */
} kest_server_security_context;

/* A record with auth_context NULL. */
kest_server_security_context *kest_server_security_context_create(void);
/* The slot's destroy function: drops auth_context and frees the record. */
void kest_server_security_context_destroy(void *ctx);

#endif
