/*
 * Secures a connected endpoint with TLS for the HTTP client. ssl_handshake builds a security
 * connector for this one connection from the default root certificates and the host name, then
 * starts the handshake on it. The connector's peer check compares the certificate with that name,
 * and the outcome returns through on_secure_transport_setup_done to the client's callback, as a
 * secure endpoint or as null.
 */
#include "src/core/httpcli/httpcli_security_connector.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/security/security_connector.h"
#include "src/core/security/security_handshake.h"
#include "src/core/tsi/ssl_transport_security.h"

namespace {

// The hook has no deadline of its own to pass on: a silent server is dropped after this.
constexpr int kHandshakeTimeoutSeconds = 20;

// base must stay the first member: the vtable functions receive a pointer to the connector inside
// it and cast that back to this struct.
struct httpcli_ssl_channel_security_connector {
  kest_channel_security_connector base;
  tsi_ssl_handshaker_factory *handshaker_factory;
  // Owned copy without the port; null turns the name comparison off.
  char *secure_peer_name;
};

// Reached through the vtable, and directly from httpcli_ssl_connector_create when the factory
// cannot be made.
void httpcli_ssl_destroy(kest_security_connector *sc) {
  auto *c = reinterpret_cast<httpcli_ssl_channel_security_connector *>(sc);
  tsi_ssl_handshaker_factory_destroy(c->handshaker_factory);
  zup_free(c->secure_peer_name);
  zup_free(c);
}

void httpcli_ssl_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                              kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                              kest_security_handshake_done_cb cb, void *user_data) {
  auto *c = reinterpret_cast<httpcli_ssl_channel_security_connector *>(sc);
  kest_ssl_do_handshake(exec_ctx, sc, c->handshaker_factory, c->secure_peer_name,
                        nonsecure_endpoint, deadline, cb, user_data);
}

// Compares only the name: for host "example.com:443" the certificate has to match "example.com".
// The result goes to cb, with no auth context in either case.
void httpcli_ssl_check_peer(kest_exec_ctx *exec_ctx, kest_security_connector *sc, tsi_peer peer,
                            kest_security_check_peer_cb cb, void *user_data) {
  auto *c = reinterpret_cast<httpcli_ssl_channel_security_connector *>(sc);
  kest_security_status status = KEST_SECURITY_OK;
  if (c->secure_peer_name != nullptr && !tsi_ssl_peer_matches_name(&peer, c->secure_peer_name)) {
    zup_log(ZUP_ERROR, "Peer name %s is not in peer certificate", c->secure_peer_name);
    status = KEST_SECURITY_ERROR;
  }
  cb(exec_ctx, user_data, status, nullptr);
  // The peer's contents are released here on a match and on a mismatch alike, after cb has run.
  tsi_peer_destruct(&peer);
}

const kest_security_connector_vtable httpcli_ssl_vtable = {
    httpcli_ssl_destroy, httpcli_ssl_do_handshake, httpcli_ssl_check_peer};

kest_security_connector *httpcli_ssl_connector_create(const unsigned char *roots, size_t roots_size,
                                                      const char *host) {
  auto *c = static_cast<httpcli_ssl_channel_security_connector *>(
      zup_malloc(sizeof(httpcli_ssl_channel_security_connector)));
  // Leaves secure_peer_name null when no host is given.
  memset(c, 0, sizeof(*c));
  // The single reference belongs to the caller, ssl_handshake, which drops it once the handshake
  // has been started.
  zup_ref_init(&c->base.base.refcount, 1);
  c->base.base.vtable = &httpcli_ssl_vtable;
  c->base.base.is_client_side = 1;
  // The certificate names hosts, never "host:port".
  if (host != nullptr) c->secure_peer_name = kest_host_without_port(host);
  tsi_result result =
      tsi_create_ssl_client_handshaker_factory(nullptr, 0, nullptr, 0, roots, roots_size, nullptr,
                                               nullptr, nullptr, 0, &c->handshaker_factory);
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Handshaker factory creation failed with %s.", tsi_result_to_string(result));
    httpcli_ssl_destroy(&c->base.base);
    return nullptr;
  }
  return &c->base.base;
}

// Carries the client's callback and its argument across the handshake; freed after the one call
// that uses it.
struct on_done_closure {
  void (*func)(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint);
  void *arg;
};

void on_secure_transport_setup_done(kest_exec_ctx *exec_ctx, void *user_data,
                                    kest_security_status status, kest_endpoint *secure_endpoint,
                                    kest_auth_context * /*auth_context*/) {
  auto *c = static_cast<on_done_closure *>(user_data);
  if (status != KEST_SECURITY_OK) {
    zup_log(ZUP_ERROR, "Secure transport setup failed with error %d.", status);
    c->func(exec_ctx, c->arg, nullptr);
  } else {
    c->func(exec_ctx, c->arg, secure_endpoint);
  }
  zup_free(c);
}

// Takes over tcp whatever happens.
void ssl_handshake(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *tcp, const char *host,
                   void (*on_done)(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint)) {
  const unsigned char *roots = nullptr;
  size_t roots_size = kest_get_default_ssl_roots(&roots);
  kest_security_connector *sc = nullptr;
  if (roots == nullptr || roots_size == 0) {
    zup_log(ZUP_ERROR, "Could not get default pem root certs.");
  } else {
    sc = httpcli_ssl_connector_create(roots, roots_size, host);
  }
  // Covers missing roots as well as a failed connector. The endpoint is closed here because a null
  // result tells the client that it has nothing left to release.
  if (sc == nullptr) {
    kest_endpoint_shutdown(exec_ctx, tcp);
    kest_endpoint_destroy(exec_ctx, tcp);
    on_done(exec_ctx, arg, nullptr);
    return;
  }
  auto *c = static_cast<on_done_closure *>(zup_malloc(sizeof(on_done_closure)));
  c->func = on_done;
  c->arg = arg;
  // Measured on the monotonic clock, so a change of the wall clock does not shift the limit.
  zup_timespec deadline = zup_time_add(
      zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(kHandshakeTimeoutSeconds, ZUP_TIMESPAN));
  kest_security_connector_do_handshake(exec_ctx, sc, tcp, deadline, on_secure_transport_setup_done,
                                       c);
  // Gives up only this function's reference; a handshake still in progress has to hold its own.
  kest_security_connector_unref(sc);
}

}  // namespace

// "https" is the service the client passes to the resolver for hosts without a port.
const kest_httpcli_handshaker kest_httpcli_ssl = {"https", ssl_handshake};
