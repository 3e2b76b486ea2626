#ifndef KEST_CORE_SECURITY_SECURITY_CONNECTOR_H
#define KEST_CORE_SECURITY_SECURITY_CONNECTOR_H

#include <stddef.h>

#include <kest/kest_security.h>
#include <kest/support/slice.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/channel/channel_args.h"
#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/security/auth_context.h"
#include "src/core/tsi/transport_security_interface.h"

typedef enum kest_security_status {
  KEST_SECURITY_OK = 0,
  KEST_SECURITY_ERROR = 1
} kest_security_status;

#define KEST_SECURITY_CONNECTOR_ARG "kest.security_connector"
#define KEST_SSL_TARGET_NAME_OVERRIDE_ARG "kest.ssl_target_name_override"
#define KEST_SSL_URL_SCHEME "https"
#define KEST_FAKE_SECURITY_URL_SCHEME "http+fake_security"

typedef struct kest_security_connector kest_security_connector;
typedef struct kest_channel_security_connector kest_channel_security_connector;
typedef struct kest_security_handshake kest_security_handshake;

/* A finished handshake: on OK, the secure endpoint and the peer's context (borrowed:
   the callback takes its own reference to keep it); both NULL on error. */
typedef void (*kest_security_handshake_done_cb)(kest_exec_ctx *exec_ctx, void *user_data,
                                                kest_security_status status,
                                                kest_endpoint *secure_endpoint,
                                                kest_auth_context *auth_context);

/* Runs synchronously; auth_context is borrowed as above. */
typedef void (*kest_security_check_peer_cb)(kest_exec_ctx *exec_ctx, void *user_data,
                                            kest_security_status status,
                                            kest_auth_context *auth_context);

typedef void (*kest_security_call_host_check_cb)(kest_exec_ctx *exec_ctx, void *user_data,
                                                 kest_security_status status);

typedef struct kest_security_connector_vtable {
  void (*destroy)(kest_security_connector *sc);
  void (*do_handshake)(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                       kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                       kest_security_handshake_done_cb cb, void *user_data);
  /* Owns peer and destructs it. */
  void (*check_peer)(kest_exec_ctx *exec_ctx, kest_security_connector *sc, tsi_peer peer,
                     kest_security_check_peer_cb cb, void *user_data);
} kest_security_connector_vtable;

typedef struct kest_handshake_list_entry {
  kest_security_handshake *handshake;
  struct kest_handshake_list_entry *next;
} kest_handshake_list_entry;

struct kest_security_connector {
  const kest_security_connector_vtable *vtable;
  zup_refcount refcount;
  int is_client_side;
  const char *url_scheme; /* static */
  zup_mu mu;              /* server kinds: guards handshaking */
  kest_handshake_list_entry *handshaking;
  const kest_channel_args *channel_args; /* borrowed: the listening server's */
};

struct kest_channel_security_connector {
  kest_security_connector base;
  kest_call_credentials *request_metadata_creds; /* one reference, or NULL */
  void (*check_call_host)(kest_exec_ctx *exec_ctx, kest_channel_security_connector *sc,
                          const char *host, kest_auth_context *auth_context,
                          kest_security_call_host_check_cb cb, void *user_data);
};

kest_security_connector *kest_security_connector_ref(kest_security_connector *sc);
void kest_security_connector_unref(kest_security_connector *sc);

/* Takes ownership of nonsecure_endpoint, which is shut down and destroyed when the
   handshake fails (also when no handshake can start): shut down before cb runs,
   destroyed after it returns. cb runs exactly once. A peer that has not finished by
   deadline (infinite: no bound) is dropped. */
void kest_security_connector_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                                          kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                                          kest_security_handshake_done_cb cb, void *user_data);
void kest_security_connector_check_peer(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                                        tsi_peer peer, kest_security_check_peer_cb cb,
                                        void *user_data);
void kest_channel_security_connector_check_call_host(
    kest_exec_ctx *exec_ctx, kest_channel_security_connector *sc, const char *host,
    kest_auth_context *auth_context, kest_security_call_host_check_cb cb, void *user_data);
/* Server connectors: shuts down every running handshake. */
void kest_security_connector_shutdown(kest_exec_ctx *exec_ctx, kest_security_connector *sc);

kest_arg kest_security_connector_to_arg(kest_security_connector *sc);
kest_security_connector *kest_security_connector_from_arg(const kest_arg *arg);
kest_security_connector *kest_find_security_connector_in_args(const kest_channel_args *args);

/* The configurations that TLS credentials hand to their connectors. Texts are not
   NUL-terminated; a NULL root text means the default roots. */
typedef struct kest_ssl_config {
  unsigned char *pem_private_key;
  size_t pem_private_key_size;
  unsigned char *pem_cert_chain;
  size_t pem_cert_chain_size;
  unsigned char *pem_root_certs;
  size_t pem_root_certs_size;
} kest_ssl_config;

typedef struct kest_ssl_server_config {
  unsigned char **pem_private_keys;
  size_t *pem_private_keys_sizes;
  unsigned char **pem_cert_chains;
  size_t *pem_cert_chains_sizes;
  size_t num_key_cert_pairs;
  unsigned char *pem_root_certs;
  size_t pem_root_certs_size;
  int force_client_auth;
} kest_ssl_server_config;

kest_channel_security_connector *kest_fake_channel_security_connector_create(
    kest_call_credentials *request_metadata_creds);
kest_security_connector *kest_fake_server_security_connector_create(void);

kest_security_status kest_ssl_channel_security_connector_create(
    kest_call_credentials *request_metadata_creds, const kest_ssl_config *config,
    const char *target_name, const char *overridden_target_name,
    kest_channel_security_connector **sc);
kest_security_status kest_ssl_server_security_connector_create(const kest_ssl_server_config *config,
                                                               kest_security_connector **sc);

/* Starts a TLS handshake for sc with a handshaker of factory (server_name: the server
   name indication, or NULL). When none can be made (no factory, a name that cannot be
   sent) the error is logged, the endpoint is closed and cb gets KEST_SECURITY_ERROR. */
struct tsi_ssl_handshaker_factory;
void kest_ssl_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                           struct tsi_ssl_handshaker_factory *factory, const char *server_name,
                           kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                           kest_security_handshake_done_cb cb, void *user_data);

/* --- Process-wide TLS defaults --- */

typedef enum kest_ssl_roots_override_result {
  KEST_SSL_ROOTS_OVERRIDE_OK = 0,
  KEST_SSL_ROOTS_OVERRIDE_FAIL_PERMANENTLY = 1,
  KEST_SSL_ROOTS_OVERRIDE_FAIL = 2
} kest_ssl_roots_override_result;

/* On OK, *pem_root_certs holds a zup_malloc'ed text that the library owns. */
typedef kest_ssl_roots_override_result (*kest_ssl_roots_override_callback)(char **pem_root_certs);

/* Set before the first TLS connector is made. */
void kest_set_ssl_roots_override_callback(kest_ssl_roots_override_callback cb);
/* The roots (computed once per process); 0 when there are none. */
size_t kest_get_default_ssl_roots(const unsigned char **pem_root_certs);
/* Computes the roots again, bypassing the cache; the caller owns the slice. */
zup_slice kest_get_default_ssl_roots_for_testing(void);
/* "KEST_SSL_CIPHER_SUITES" or the built-in list, computed once per process. */
const char *kest_ssl_cipher_suites(void);

/* --- Peers and contexts --- */

/* The first property called name (with a NULL name: the first without a name). */
const tsi_peer_property *tsi_peer_get_property_by_name(const tsi_peer *peer, const char *name);
/* A context for a TLS peer: its type, common name and subject alternative names, with
   the names (or else the common name) as its identity. */
kest_auth_context *tsi_ssl_peer_to_auth_context(const tsi_peer *peer);
/* A peer whose values point into ctx; release with tsi_shallow_peer_destruct. */
tsi_peer tsi_shallow_peer_from_ssl_auth_context(const kest_auth_context *ctx);
void tsi_shallow_peer_destruct(tsi_peer *peer);
/* The host of "host", "host:port" or "[v6]:port" in a new text; NULL when malformed. */
char *kest_host_without_port(const char *name);
/* name (its host part when it has a port) matches peer's certificate. */
int kest_ssl_host_matches_name(const tsi_peer *peer, const char *name);

/* The security context of a client call (call context slot KEST_CONTEXT_SECURITY). */
typedef struct kest_client_security_context {
  kest_call_credentials *creds;    /* one reference, or NULL */
  kest_auth_context *auth_context; /* one reference, or NULL */
} kest_client_security_context;

kest_client_security_context *kest_client_security_context_create(void);
void kest_client_security_context_destroy(void *ctx);

#endif
