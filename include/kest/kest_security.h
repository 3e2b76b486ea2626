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
KEST_API kest_auth_property_iterator
kest_auth_context_property_iterator(const kest_auth_context *ctx);

/* The properties that carry the peer's identity; empty when the peer is not
   authenticated or ctx is NULL. */
KEST_API kest_auth_property_iterator kest_auth_context_peer_identity(const kest_auth_context *ctx);

/* The properties called name; empty for a NULL ctx or a NULL name. */
KEST_API kest_auth_property_iterator
kest_auth_context_find_properties_by_name(const kest_auth_context *ctx, const char *name);

/* The name of the identity properties, or NULL when the peer is not authenticated
   or ctx is NULL. */
KEST_API const char *kest_auth_context_peer_identity_property_name(const kest_auth_context *ctx);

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
KEST_API void kest_auth_context_add_cstring_property(kest_auth_context *ctx, const char *name,
                                                     const char *value);

/* Makes the properties called name (own or chained) the peer's identity. Returns 1,
   or 0 (logged, ctx unchanged) when no property is called name. */
KEST_API int kest_auth_context_set_peer_identity_property_name(kest_auth_context *ctx,
                                                               const char *name);

/* --- Credentials ---

   Channel credentials decide how a channel's connections are secured; call
   credentials add request metadata (an "authorization" header, say) to every call;
   server credentials secure a listening port and may carry a metadata processor.
   Every creator returns one reference, dropped with the family's release function. */
typedef struct kest_channel_credentials kest_channel_credentials;
typedef struct kest_call_credentials kest_call_credentials;
typedef struct kest_server_credentials kest_server_credentials;

KEST_API void kest_channel_credentials_release(kest_channel_credentials *creds);
KEST_API void kest_call_credentials_release(kest_call_credentials *creds);
KEST_API void kest_server_credentials_release(kest_server_credentials *creds);

/* A PEM private key and its PEM certificate chain. */
typedef struct kest_ssl_pem_key_cert_pair {
  const char *private_key;
  const char *cert_chain;
} kest_ssl_pem_key_cert_pair;

/* TLS channel credentials. NULL pem_root_certs uses the default roots; a pair, when
   given, authenticates the client. Both texts are copied. reserved must be NULL. */
KEST_API kest_channel_credentials *kest_ssl_credentials_create(
    const char *pem_root_certs, kest_ssl_pem_key_cert_pair *pem_key_cert_pair, void *reserved);

/* TLS server credentials with num_key_cert_pairs pairs (the port needs at least one).
   pem_root_certs, when given, are the roots that client certificates are checked
   against; force_client_auth requires them. reserved must be NULL. */
KEST_API kest_server_credentials *kest_ssl_server_credentials_create(
    const char *pem_root_certs, kest_ssl_pem_key_cert_pair *pem_key_cert_pairs,
    size_t num_key_cert_pairs, int force_client_auth, void *reserved);

/* Channel credentials that add call_creds to every call of the channel. Takes its own
   reference of both; none may be NULL, and reserved must be. */
KEST_API kest_channel_credentials *kest_composite_channel_credentials_create(
    kest_channel_credentials *channel_creds, kest_call_credentials *call_creds, void *reserved);

/* Call credentials that answer with creds1's metadata followed by creds2's. */
KEST_API kest_call_credentials *kest_composite_call_credentials_create(
    kest_call_credentials *creds1, kest_call_credentials *creds2, void *reserved);

/* "authorization: Bearer <access_token>". The token never reaches a log. */
KEST_API kest_call_credentials *kest_access_token_credentials_create(const char *access_token,
                                                                     void *reserved);

/* The IAM token and authority selector headers. */
KEST_API kest_call_credentials *kest_ulvane_iam_credentials_create(const char *token,
                                                                   const char *authority_selector,
                                                                   void *reserved);

/* What call credentials and plugins learn about the call they answer for. The texts
   and the context are valid during the request only. */
typedef struct kest_auth_metadata_context {
  const char *service_url;
  const char *method_name;
  const kest_auth_context *channel_auth_context;
  void *reserved;
} kest_auth_metadata_context;

/* A plugin's answer; may run on any thread, before or after get_metadata returns. md
   is read during the call only. */
typedef void (*kest_credentials_plugin_metadata_cb)(void *user_data, const kest_metadata *md,
                                                    size_t num_md, kest_status_code status,
                                                    const char *error_details);

typedef struct kest_metadata_credentials_plugin {
  void (*get_metadata)(void *state, kest_auth_metadata_context context,
                       kest_credentials_plugin_metadata_cb cb, void *user_data);
  void (*destroy)(void *state);
  void *state;
  const char *type;
} kest_metadata_credentials_plugin;

/* Call credentials whose metadata an application plugin produces. */
KEST_API kest_call_credentials *kest_metadata_credentials_create_from_plugin(
    kest_metadata_credentials_plugin plugin, void *reserved);

/* The processor's answer, exactly once, on any thread: consumed_md are removed from the
   call's metadata; a status other than OK fails the call with error_details (or a
   default text). */
typedef void (*kest_process_auth_metadata_done_cb)(void *user_data,
                                                   const kest_metadata *consumed_md,
                                                   size_t num_consumed_md,
                                                   const kest_metadata *response_md,
                                                   size_t num_response_md, kest_status_code status,
                                                   const char *error_details);

/* Sees every incoming call's metadata on a secure port before the application does; it
   may add properties to the call's context. md stays valid until cb has run. */
typedef struct kest_auth_metadata_processor {
  void (*process)(void *state, kest_auth_context *context, const kest_metadata *md, size_t num_md,
                  kest_process_auth_metadata_done_cb cb, void *user_data);
  void (*destroy)(void *state);
  void *state;
} kest_auth_metadata_processor;

/* Installs processor on creds (NULL creds is ignored), destroying the one installed
   before. Set it before the credentials secure a port. */
KEST_API void kest_server_credentials_set_auth_metadata_processor(
    kest_server_credentials *creds, kest_auth_metadata_processor processor);

/* --- Credentials and contexts of calls --- */

/* Call credentials for a client call, used with the channel's own (which come first);
   NULL removes them. The call takes its own reference. KEST_CALL_ERROR_NOT_ON_SERVER
   on a server call. Set them before the first batch. */
KEST_API kest_call_error kest_call_set_credentials(kest_call *call, kest_call_credentials *creds);

/* The call's authentication context with a new reference for the caller (release it
   with kest_auth_context_release), or NULL when the call is not secured. */
KEST_API kest_auth_context *kest_call_auth_context(kest_call *call);

/* --- Secure channels and ports --- */

/* A client channel to target whose connections are secured by creds (TLS peers are
   checked against the target's host, or "kest.ssl_target_name_override"). A lame
   channel (calls fail with status 3) when security cannot be set up; NULL when no
   resolver accepts the target. reserved must be NULL. */
KEST_API kest_channel *kest_secure_channel_create(kest_channel_credentials *creds,
                                                  const char *target, const kest_channel_args *args,
                                                  void *reserved);

/* As kest_server_add_insecure_http2_port, with every connection secured by creds.
   Returns the port, or 0 (logged) when the credentials cannot secure a port or nothing
   could be bound. */
KEST_API int kest_server_add_secure_http2_port(kest_server *server, const char *addr,
                                               kest_server_credentials *creds);

/* --- Token credentials --- */

/* The longest lifetime of a signed token: 3600 s, as a time span. Longer requests are
   cropped to it. */
KEST_API zup_timespec kest_max_auth_token_lifetime(void);

/* Tokens of the VM's service account, fetched from the metadata server and cached.
   reserved must be NULL. */
KEST_API kest_call_credentials *kest_ulvane_velder_credentials_create(void *reserved);

/* Tokens traded for a refresh token (the text of a refresh-token JSON file) at the
   token endpoint over HTTPS, and cached. NULL when the text is not such a file. */
KEST_API kest_call_credentials *kest_ulvane_refresh_token_credentials_create(
    const char *json_refresh_token, void *reserved);

/* JWTs signed locally with a service-account key (the text of its JSON key file), one
   per service URL, with the given lifetime (cropped to kest_max_auth_token_lifetime()).
   NULL when the key is not valid. */
KEST_API kest_call_credentials *kest_service_account_jwt_access_credentials_create(
    const char *json_key, zup_timespec token_lifetime, void *reserved);

/* TLS channel credentials with the default roots, combined with call credentials found
   in the environment: the JSON file named by ULVANE_APPLICATION_CREDENTIALS, the
   well-known file, or the VM metadata server. The result is cached for the process;
   every call returns a new reference. NULL when no source was found. */
KEST_API kest_channel_credentials *kest_ulvane_default_credentials_create(void);

KEST_EXTERN_C_END

#endif
