#ifndef KEST_KEST_SECURITY_H
#define KEST_KEST_SECURITY_H

/* Credentials, secure channels and ports, authentication contexts. */
#include <kest/kest.h>

KEST_EXTERN_C_BEGIN

/* --- Authentication contexts ---

   The peer properties (name, value) that a secured connection established. A context
   may be chained on another: it then also shows the other's properties, after its
   own. Contexts are reference-counted and have no lock: a context is filled once and
   shared read-only afterwards. */
typedef struct kest_auth_context kest_auth_context;

/* One property; both texts belong to the context. value holds value_length bytes
   followed by a NUL that is not counted. */
typedef struct kest_auth_property {
  char *name;
  char *value;
  size_t value_length;
} kest_auth_property;

/* A cursor over a context's properties, passed by value. name NULL walks every
   property; otherwise only those called name (the caller's text, not copied). */
typedef struct kest_auth_property_iterator {
  const kest_auth_context *ctx;
  size_t index;
  const char *name;
} kest_auth_property_iterator;

/* The next property: own ones in insertion order, then each chained context's; NULL
   at the end or for a NULL iterator. */
KEST_API const kest_auth_property *kest_auth_property_iterator_next(
    kest_auth_property_iterator *it);

/* Every property of ctx (an empty iterator for a NULL ctx). */
KEST_API kest_auth_property_iterator kest_auth_context_property_iterator(
    const kest_auth_context *ctx);

/* The properties that carry the peer's identity; empty when the peer is not
   authenticated or ctx is NULL. */
KEST_API kest_auth_property_iterator kest_auth_context_peer_identity(
    const kest_auth_context *ctx);

/* The properties called name; empty for a NULL ctx or a NULL name. */
KEST_API kest_auth_property_iterator kest_auth_context_find_properties_by_name(
    const kest_auth_context *ctx, const char *name);

/* The name of the identity properties, or NULL when the peer is not authenticated
   or ctx is NULL. */
KEST_API const char *kest_auth_context_peer_identity_property_name(
    const kest_auth_context *ctx);

/* 1 when the peer is authenticated (an identity property name is set), else 0 (also
   for a NULL ctx). */
KEST_API int kest_auth_context_peer_is_authenticated(const kest_auth_context *ctx);

/* Drops the caller's reference (from kest_call_auth_context); NULL is ignored. */
KEST_API void kest_auth_context_release(kest_auth_context *context);

/* Appends a property; name and the value_length bytes of value are copied. name must
   not be NULL, nor value unless value_length is 0. */
KEST_API void kest_auth_context_add_property(kest_auth_context *ctx, const char *name,
                                             const char *value, size_t value_length);

/* Appends a property with a NUL-terminated value; both texts are copied. */
KEST_API void kest_auth_context_add_cstring_property(kest_auth_context *ctx,
                                                     const char *name,
                                                     const char *value);

/* Makes the properties called name (own or chained) the peer's identity. Returns 1,
   or 0 (logged, ctx unchanged) when no property is called name. */
KEST_API int kest_auth_context_set_peer_identity_property_name(kest_auth_context *ctx,
                                                               const char *name);

/* --- Token credentials --- */

/* The longest lifetime of a signed token: 3600 s, as a time span. Longer requests are
   cropped to it. */
KEST_API zup_timespec kest_max_auth_token_lifetime(void);

KEST_EXTERN_C_END

#endif
