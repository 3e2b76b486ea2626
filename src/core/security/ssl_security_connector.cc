/*
 * Builds the client and server TLS connectors, starts their handshakes and judges the peer
 * afterwards. The constructors create a TSI handshaker factory from the PEM config, the cipher
 * suites and the ALPN list, and the connector keeps that factory until it is destroyed. Each
 * handshake draws a new handshaker from it; the peer check then demands a supported ALPN protocol
 * and, on a channel, a certificate that matches the expected name. Channels also check the host of
 * individual calls against the certificate seen in the handshake.
 */
#include <string.h>

#include <memory>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/security/credentials.h"
#include "src/core/security/security_connector.h"
#include "src/core/security/security_handshake.h"
#include "src/core/transport/chttp2/alpn.h"
#include "src/core/tsi/ssl_transport_security.h"

void kest_ssl_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                           tsi_ssl_handshaker_factory *factory, const char *server_name,
                           kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                           kest_security_handshake_done_cb cb, void *user_data) {
  tsi_handshaker *handshaker = nullptr;
  // Starts as an error so that a null factory takes the same failure path as a failed creation.
  tsi_result result = TSI_INVALID_ARGUMENT;
  if (factory != nullptr) {
    result = tsi_ssl_handshaker_factory_create_handshaker(factory, server_name, &handshaker);
    if (result != TSI_OK) {
      zup_log(ZUP_ERROR, "Handshaker creation failed with error %s.", tsi_result_to_string(result));
    }
  }
  if (result != TSI_OK) {
    // Nobody else holds the connection: close it rather than leak it.
    kest_endpoint_shutdown(exec_ctx, nonsecure_endpoint);
    // The callback gets the error with null results, and the endpoint is destroyed only after it
    // returns. On this path the endpoint must not be used again by the caller.
    cb(exec_ctx, user_data, KEST_SECURITY_ERROR, nullptr, nullptr);
    kest_endpoint_destroy(exec_ctx, nonsecure_endpoint);
    return;
  }
  kest_do_security_handshake(exec_ctx, handshaker, sc, nonsecure_endpoint, deadline, cb, user_data);
}

namespace {

struct ssl_channel_security_connector {
  // Has to be the first member, since the vtable functions cast the base pointer back to this
  // struct.
  kest_channel_security_connector base;
  tsi_ssl_handshaker_factory *handshaker_factory;
  char *target_name;
  char *overridden_target_name;
};

struct ssl_server_security_connector {
  kest_security_connector base;
  tsi_ssl_handshaker_factory *handshaker_factory;
};

// The protocols both TLS kinds offer, freed on every path out of the constructors.
class AlpnList {
 public:
  AlpnList() : count_(kest_chttp2_num_alpn_versions()) {
    names_ = std::make_unique<const unsigned char *[]>(count_);
    lengths_ = std::make_unique<unsigned char[]>(count_);
    for (size_t i = 0; i < count_; i++) {
      const char *name = kest_chttp2_get_alpn_version_index(i);
      // The name pointers are borrowed, not copied; only the two arrays belong to this object.
      names_[i] = reinterpret_cast<const unsigned char *>(name);
      // ALPN lengths are single bytes, so a name may have at most 255 characters. A name such as
      // "h2" is stored with length 2.
      lengths_[i] = static_cast<unsigned char>(strlen(name));
    }
  }
  const unsigned char **names() { return names_.get(); }
  const unsigned char *lengths() { return lengths_.get(); }
  uint16_t count() const { return static_cast<uint16_t>(count_); }

 private:
  size_t count_;
  std::unique_ptr<const unsigned char *[]> names_;
  std::unique_ptr<unsigned char[]> lengths_;
};

// Also called by the constructor when the factory cannot be made, so it has to cope with a
// connector that has no factory yet.
void ssl_channel_destroy(kest_security_connector *sc) {
  auto *c = reinterpret_cast<ssl_channel_security_connector *>(sc);
  kest_call_credentials_unref(c->base.request_metadata_creds);
  tsi_ssl_handshaker_factory_destroy(c->handshaker_factory);
  zup_free(c->target_name);
  zup_free(c->overridden_target_name);
  zup_free(c);
}

void ssl_server_destroy(kest_security_connector *sc) {
  auto *c = reinterpret_cast<ssl_server_security_connector *>(sc);
  tsi_ssl_handshaker_factory_destroy(c->handshaker_factory);
  zup_mu_destroy(&sc->mu);
  zup_free(c);
}

// The one name used both to start the handshake and to check the certificate, so the two cannot
// disagree. With target foo.test and override bar.test it is bar.test; without an override it is
// foo.test.
const char *checked_name(const ssl_channel_security_connector *c) {
  return c->overridden_target_name != nullptr ? c->overridden_target_name : c->target_name;
}

void ssl_channel_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                              kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                              kest_security_handshake_done_cb cb, void *user_data) {
  auto *c = reinterpret_cast<ssl_channel_security_connector *>(sc);
  kest_ssl_do_handshake(exec_ctx, sc, c->handshaker_factory, checked_name(c), nonsecure_endpoint,
                        deadline, cb, user_data);
}

void ssl_server_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                             kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                             kest_security_handshake_done_cb cb, void *user_data) {
  auto *c = reinterpret_cast<ssl_server_security_connector *>(sc);
  // A server has no expected name for its client, hence the null server name here and the null
  // peer name in ssl_server_check_peer.
  kest_ssl_do_handshake(exec_ctx, sc, c->handshaker_factory, nullptr, nonsecure_endpoint, deadline,
                        cb, user_data);
}

kest_security_status ssl_check_peer_with_name(const char *peer_name, const tsi_peer *peer,
                                              kest_auth_context **auth_context) {
  const tsi_peer_property *alpn =
      tsi_peer_get_property_by_name(peer, TSI_SSL_ALPN_SELECTED_PROTOCOL);
  // A peer that negotiated no protocol is refused, even if its certificate would match.
  if (alpn == nullptr) {
    zup_log(ZUP_ERROR, "Missing selected ALPN property.");
    return KEST_SECURITY_ERROR;
  }
  if (!kest_chttp2_is_alpn_version_supported(alpn->value.data, alpn->value.length)) {
    zup_log(ZUP_ERROR, "Invalid ALPN value.");
    return KEST_SECURITY_ERROR;
  }
  // A null peer_name skips the name test. *auth_context is set only once all checks have passed,
  // so it stays null on failure.
  if (peer_name != nullptr && !kest_ssl_host_matches_name(peer, peer_name)) {
    zup_log(ZUP_ERROR, "Peer name %s is not in peer certificate", peer_name);
    return KEST_SECURITY_ERROR;
  }
  *auth_context = tsi_ssl_peer_to_auth_context(peer);
  return KEST_SECURITY_OK;
}

void finish_peer_check(kest_exec_ctx *exec_ctx, const char *peer_name, tsi_peer peer,
                       kest_security_check_peer_cb cb, void *user_data) {
  kest_auth_context *auth_context = nullptr;
  kest_security_status status = ssl_check_peer_with_name(peer_name, &peer, &auth_context);
  cb(exec_ctx, user_data, status, auth_context);
  // This drops the reference held here once the callback is done, so a callback that keeps the
  // context must take its own. The peer's contents are also released here, after their last use.
  kest_auth_context_unref(auth_context);
  tsi_peer_destruct(&peer);
}

void ssl_channel_check_peer(kest_exec_ctx *exec_ctx, kest_security_connector *sc, tsi_peer peer,
                            kest_security_check_peer_cb cb, void *user_data) {
  auto *c = reinterpret_cast<ssl_channel_security_connector *>(sc);
  finish_peer_check(exec_ctx, checked_name(c), peer, cb, user_data);
}

void ssl_server_check_peer(kest_exec_ctx *exec_ctx, kest_security_connector * /*sc*/, tsi_peer peer,
                           kest_security_check_peer_cb cb, void *user_data) {
  finish_peer_check(exec_ctx, nullptr, peer, cb, user_data);
}

void ssl_channel_check_call_host(kest_exec_ctx *exec_ctx, kest_channel_security_connector *sc,
                                 const char *host, kest_auth_context *auth_context,
                                 kest_security_call_host_check_cb cb, void *user_data) {
  auto *c = reinterpret_cast<ssl_channel_security_connector *>(sc);
  tsi_peer peer = tsi_shallow_peer_from_ssl_auth_context(auth_context);
  kest_security_status status = KEST_SECURITY_ERROR;
  // Suppose the target is foo.test, the override bar.test and the certificate names only bar.test.
  // A call to bar.test passes here, one to foo.test passes through the comparison below, and one
  // to baz.test is refused.
  if (kest_ssl_host_matches_name(&peer, host)) status = KEST_SECURITY_OK;
  // With an override the certificate names the override; the channel's own target
  // is still a host the application may call.
  if (c->overridden_target_name != nullptr && host != nullptr &&
      strcmp(host, c->target_name) == 0) {
    status = KEST_SECURITY_OK;
  }
  cb(exec_ctx, user_data, status);
  // The shallow peer is built from auth_context for this check alone and needs its own destruct
  // function, not tsi_peer_destruct.
  tsi_shallow_peer_destruct(&peer);
}

const kest_security_connector_vtable ssl_channel_vtable = {
    ssl_channel_destroy, ssl_channel_do_handshake, ssl_channel_check_peer};
const kest_security_connector_vtable ssl_server_vtable = {
    ssl_server_destroy, ssl_server_do_handshake, ssl_server_check_peer};

}  // namespace

kest_security_status kest_ssl_channel_security_connector_create(
    kest_call_credentials *request_metadata_creds, const kest_ssl_config *config,
    const char *target_name, const char *overridden_target_name,
    kest_channel_security_connector **sc) {
  AlpnList alpn;
  *sc = nullptr;
  if (config == nullptr || target_name == nullptr) {
    zup_log(ZUP_ERROR, "An ssl channel needs a config and a target name.");
    return KEST_SECURITY_ERROR;
  }
  const unsigned char *roots = config->pem_root_certs;
  size_t roots_size = config->pem_root_certs_size;
  // Defaults replace only absent roots. Roots given as an empty string arrive non-null with size
  // 0, so they do not fall back and are refused by the next test.
  if (roots == nullptr) roots_size = kest_get_default_ssl_roots(&roots);
  if (roots == nullptr || roots_size == 0) {
    zup_log(ZUP_ERROR, "Could not get default pem root certs.");
    return KEST_SECURITY_ERROR;
  }
  auto *c = static_cast<ssl_channel_security_connector *>(
      zup_malloc(sizeof(ssl_channel_security_connector)));
  // Zeroing leaves unset fields null, which checked_name relies on to tell whether there is an
  // override.
  memset(c, 0, sizeof(*c));
  zup_ref_init(&c->base.base.refcount, 1);
  c->base.base.vtable = &ssl_channel_vtable;
  c->base.base.is_client_side = 1;
  c->base.base.url_scheme = KEST_SSL_URL_SCHEME;
  // The connector holds its own reference, given back in ssl_channel_destroy.
  c->base.request_metadata_creds = kest_call_credentials_ref(request_metadata_creds);
  c->base.check_call_host = ssl_channel_check_call_host;
  c->target_name = kest_host_without_port(target_name);
  // When no host can be split off, the whole target is kept, so target_name can be compared with
  // strcmp later.
  if (c->target_name == nullptr) c->target_name = zup_strdup(target_name);
  if (overridden_target_name != nullptr) {
    c->overridden_target_name = zup_strdup(overridden_target_name);
  }
  tsi_result result = tsi_create_ssl_client_handshaker_factory(
      config->pem_private_key, config->pem_private_key_size, config->pem_cert_chain,
      config->pem_cert_chain_size, roots, roots_size, kest_ssl_cipher_suites(), alpn.names(),
      alpn.lengths(), alpn.count(), &c->handshaker_factory);
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Handshaker factory creation failed with %s.", tsi_result_to_string(result));
    ssl_channel_destroy(&c->base.base);
    return KEST_SECURITY_ERROR;
  }
  *sc = &c->base;
  return KEST_SECURITY_OK;
}

kest_security_status kest_ssl_server_security_connector_create(const kest_ssl_server_config *config,
                                                               kest_security_connector **sc) {
  AlpnList alpn;
  *sc = nullptr;
  // Checked before anything is allocated, so this return has nothing to release.
  if (config == nullptr || config->num_key_cert_pairs == 0) {
    zup_log(ZUP_ERROR, "An SSL server needs a key and a cert.");
    return KEST_SECURITY_ERROR;
  }
  auto *c = static_cast<ssl_server_security_connector *>(
      zup_malloc(sizeof(ssl_server_security_connector)));
  memset(c, 0, sizeof(*c));
  zup_ref_init(&c->base.refcount, 1);
  c->base.vtable = &ssl_server_vtable;
  c->base.is_client_side = 0;
  c->base.url_scheme = KEST_SSL_URL_SCHEME;
  // Unlike the channel, the server does not substitute default roots: null root certs are passed
  // on as they are. The casts only add const to the inner pointers, which C++ does not do
  // implicitly at this depth.
  tsi_result result = tsi_create_ssl_server_handshaker_factory(
      const_cast<const unsigned char **>(config->pem_private_keys), config->pem_private_keys_sizes,
      const_cast<const unsigned char **>(config->pem_cert_chains), config->pem_cert_chains_sizes,
      config->num_key_cert_pairs, config->pem_root_certs, config->pem_root_certs_size,
      config->force_client_auth, kest_ssl_cipher_suites(), alpn.names(), alpn.lengths(),
      alpn.count(), &c->handshaker_factory);
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Handshaker factory creation failed with %s.", tsi_result_to_string(result));
    // The mutex is not initialised until the factory exists, so ssl_server_destroy, which destroys
    // it, must not be used here.
    zup_free(c);
    return KEST_SECURITY_ERROR;
  }
  zup_mu_init(&c->base.mu);
  *sc = &c->base;
  return KEST_SECURITY_OK;
}
