/*
 * Provides channel and server credentials that lead to the fake security connectors instead of
 * real transport security. Each creator allocates a bare base struct and attaches a constant
 * vtable; when a connector is requested through that vtable, a new one is made and returned
 * through sc. The objects hold no settings of their own.
 */
#include <kest/support/alloc.h>

#include "src/core/security/credentials.h"

namespace {

// Passes the call credentials on to the connector, which takes its own reference. The target and
// arguments play no part, and new_args is left unwritten, so a caller that reads it must have
// initialised it.
kest_security_status fake_create_security_connector(kest_channel_credentials * /*creds*/,
                                                    kest_call_credentials *call_creds,
                                                    const char * /*target*/,
                                                    const kest_channel_args * /*args*/,
                                                    kest_channel_security_connector **sc,
                                                    kest_channel_args ** /*new_args*/) {
  *sc = kest_fake_channel_security_connector_create(call_creds);
  return KEST_SECURITY_OK;
}

// Gives the caller a new connector with one reference on each request; nothing is cached in the
// credentials.
kest_security_status fake_server_create_security_connector(kest_server_credentials * /*creds*/,
                                                           kest_security_connector **sc) {
  *sc = kest_fake_server_security_connector_create();
  return KEST_SECURITY_OK;
}

// The first slot is null because these credentials add no resources to the base struct.
const kest_channel_credentials_vtable fake_vtable = {nullptr, fake_create_security_connector};
const kest_server_credentials_vtable fake_server_vtable = {nullptr,
                                                           fake_server_create_security_connector};

}  // namespace

kest_channel_credentials *kest_fake_transport_security_credentials_create(void) {
  auto *c = static_cast<kest_channel_credentials *>(zup_malloc(sizeof(kest_channel_credentials)));
  kest_channel_credentials_init(c, &fake_vtable,
                                KEST_CHANNEL_CREDENTIALS_TYPE_FAKE_TRANSPORT_SECURITY);
  return c;
}

kest_server_credentials *kest_fake_transport_security_server_credentials_create(void) {
  auto *c = static_cast<kest_server_credentials *>(zup_malloc(sizeof(kest_server_credentials)));
  kest_server_credentials_init(c, &fake_server_vtable,
                               KEST_CHANNEL_CREDENTIALS_TYPE_FAKE_TRANSPORT_SECURITY);
  return c;
}
