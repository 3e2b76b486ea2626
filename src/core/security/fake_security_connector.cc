/*
 * Implements client and server connectors over the fake handshaker. A connector starts the shared
 * handshake routine with a handshaker for its side, and both sides use the same peer check, which
 * accepts a single certificate-type property and reports an auth context. The client connector
 * also holds call credentials and approves call hosts without looking at them. No real identity is
 * verified, so a successful check proves only that the peer speaks the fake protocol.
 */
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/security/credentials.h"
#include "src/core/security/security_connector.h"
#include "src/core/security/security_handshake.h"
#include "src/core/tsi/fake_transport_security.h"

namespace {

constexpr char kFakeCertificateType[] = "FAKE";

void fake_channel_destroy(kest_security_connector *sc) {
  // The cast back relies on base lying at the start of the channel connector.
  auto *c = reinterpret_cast<kest_channel_security_connector *>(sc);
  // Balances the reference taken when the connector was created.
  kest_call_credentials_unref(c->request_metadata_creds);
  zup_free(c);
}

void fake_server_destroy(kest_security_connector *sc) {
  // Only the server connector sets up this mutex in its creator, so the channel version has none
  // to destroy.
  zup_mu_destroy(&sc->mu);
  zup_free(sc);
}

// The value must be "FAKE" exactly: a prefix or an empty value is no fake certificate.
bool is_fake_certificate_type(const tsi_peer_property &prop) {
  // Comparing lengths first keeps memcmp inside the value: a 3-byte value is refused before its
  // data is read.
  return prop.value.length == strlen(kFakeCertificateType) &&
         memcmp(prop.value.data, kFakeCertificateType, prop.value.length) == 0;
}

// Takes ownership of peer and calls cb exactly once, before it returns, on success and on failure
// alike.
void fake_check_peer(kest_exec_ctx *exec_ctx, kest_security_connector * /*sc*/, tsi_peer peer,
                     kest_security_check_peer_cb cb, void *user_data) {
  // Starts as a failure with no context; the last branch, reached when the property count, name
  // and value all match, is the only one that changes this.
  kest_security_status status = KEST_SECURITY_ERROR;
  kest_auth_context *auth_context = nullptr;
  if (peer.property_count != 1) {
    zup_log(ZUP_ERROR, "Fake peers should only have 1 property.");
  } else if (peer.properties[0].name == nullptr ||
             strcmp(peer.properties[0].name, TSI_CERTIFICATE_TYPE_PEER_PROPERTY) != 0) {
    zup_log(ZUP_ERROR, "Unexpected property in fake peer: %s.",
            peer.properties[0].name != nullptr ? peer.properties[0].name : "<EMPTY>");
  } else if (!is_fake_certificate_type(peer.properties[0])) {
    zup_log(ZUP_ERROR, "Invalid value for cert type property.");
  } else {
    auth_context = kest_auth_context_create(nullptr);
    // Records the transport type in the context, so later code can tell that the connection used
    // fake security.
    kest_auth_context_add_cstring_property(auth_context, KEST_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME,
                                           KEST_FAKE_TRANSPORT_SECURITY_TYPE);
    status = KEST_SECURITY_OK;
  }
  cb(exec_ctx, user_data, status, auth_context);
  // The local reference ends right after the callback, so a receiver that wants to keep the
  // context must take its own.
  kest_auth_context_unref(auth_context);
  // Runs after the log calls and checks above, which read names and values owned by the peer.
  tsi_peer_destruct(&peer);
}

void fake_channel_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                               kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                               kest_security_handshake_done_cb cb, void *user_data) {
  // The argument 1 asks for the client side of the fake handshake, matching is_client_side in the
  // creator below; the server passes 0. The two ends must differ for the handshake to pair up.
  kest_do_security_handshake(exec_ctx, tsi_create_fake_handshaker(1), sc, nonsecure_endpoint,
                             deadline, cb, user_data);
}

void fake_server_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                              kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                              kest_security_handshake_done_cb cb, void *user_data) {
  kest_do_security_handshake(exec_ctx, tsi_create_fake_handshaker(0), sc, nonsecure_endpoint,
                             deadline, cb, user_data);
}

// Approves whatever host the call names and answers before returning, so callers must cope with
// the callback running inside their own call.
void fake_check_call_host(kest_exec_ctx *exec_ctx, kest_channel_security_connector * /*sc*/,
                          const char * /*host*/, kest_auth_context * /*auth_context*/,
                          kest_security_call_host_check_cb cb, void *user_data) {
  cb(exec_ctx, user_data, KEST_SECURITY_OK);
}

// Both vtables share fake_check_peer and differ in cleanup and in the side of the handshake.
const kest_security_connector_vtable fake_channel_vtable = {
    fake_channel_destroy, fake_channel_do_handshake, fake_check_peer};
const kest_security_connector_vtable fake_server_vtable = {
    fake_server_destroy, fake_server_do_handshake, fake_check_peer};

}  // namespace

kest_channel_security_connector *kest_fake_channel_security_connector_create(
    kest_call_credentials *request_metadata_creds) {
  auto *c = static_cast<kest_channel_security_connector *>(
      zup_malloc(sizeof(kest_channel_security_connector)));
  // Fields that are not set below stay zero.
  memset(c, 0, sizeof(*c));
  // The creator's single reference goes to the caller; the vtable's destroy function frees the
  // memory.
  zup_ref_init(&c->base.refcount, 1);
  c->base.is_client_side = 1;
  c->base.url_scheme = KEST_FAKE_SECURITY_URL_SCHEME;
  c->base.vtable = &fake_channel_vtable;
  // The connector keeps its own reference, so the caller may release its credentials after this
  // returns.
  c->request_metadata_creds = kest_call_credentials_ref(request_metadata_creds);
  c->check_call_host = fake_check_call_host;
  return c;
}

kest_security_connector *kest_fake_server_security_connector_create(void) {
  auto *c = static_cast<kest_security_connector *>(zup_malloc(sizeof(kest_security_connector)));
  memset(c, 0, sizeof(*c));
  zup_ref_init(&c->refcount, 1);
  c->is_client_side = 0;
  c->vtable = &fake_server_vtable;
  c->url_scheme = KEST_FAKE_SECURITY_URL_SCHEME;
  // Paired with the destroy call in fake_server_destroy.
  zup_mu_init(&c->mu);
  return c;
}
