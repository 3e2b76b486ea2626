/*
 * Copies the caller's PEM texts into credentials objects, and builds security connectors from
 * those objects on request. Each create function returns the base struct, whose vtable leads back
 * to the functions here; they cast the base pointer to the full struct to reach its config. The
 * config owns its PEM buffers from creation until the destruct function frees them, and connector
 * creation is handed a pointer to that same config. Missing channel roots are accepted here and
 * replaced by defaults only when a connector is built.
 */
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/debug/api_trace.h"
#include "src/core/security/credentials.h"

namespace {

struct ssl_credentials {
  // Must stay the first member: the vtable functions receive a pointer to base and
  // reinterpret_cast it to the whole struct. The server struct below depends on the same layout.
  kest_channel_credentials base;
  kest_ssl_config config;
};

struct ssl_server_credentials {
  kest_server_credentials base;
  kest_ssl_server_config config;
};

// A copy of text without its NUL; *size receives its length.
unsigned char *copy_text(const char *text, size_t *size) {
  *size = strlen(text);
  // Empty text still gets a one-byte buffer, so zup_malloc is never asked for zero bytes, while
  // *size stays 0. For "abc" the size is 3 and three bytes are copied with no terminator, so
  // readers must go by the size and not use string functions.
  auto *copy = static_cast<unsigned char *>(zup_malloc(*size > 0 ? *size : 1));
  memcpy(copy, text, *size);
  return copy;
}

// Passing a null pointer to a %s conversion is undefined, and the root certs are optional in both
// create functions.
const char *trace_text(const char *s) { return s != nullptr ? s : "(null)"; }

// Frees the buffers the config owns but not the struct that holds them.
void ssl_destruct(kest_channel_credentials *creds) {
  auto *c = reinterpret_cast<ssl_credentials *>(creds);
  zup_free(c->config.pem_root_certs);
  zup_free(c->config.pem_private_key);
  zup_free(c->config.pem_cert_chain);
}

kest_security_status ssl_create_security_connector(kest_channel_credentials *creds,
                                                   kest_call_credentials *call_creds,
                                                   const char *target,
                                                   const kest_channel_args *args,
                                                   kest_channel_security_connector **sc,
                                                   kest_channel_args **new_args) {
  auto *c = reinterpret_cast<ssl_credentials *>(creds);
  const char *overridden_target_name = nullptr;
  // The first string argument with the override key wins. An argument with that key but another
  // type is skipped and the search goes on; null args simply mean no override.
  for (size_t i = 0; args != nullptr && i < args->num_args; i++) {
    const kest_arg &arg = args->args[i];
    if (strcmp(arg.key, KEST_SSL_TARGET_NAME_OVERRIDE_ARG) == 0 && arg.type == KEST_ARG_STRING) {
      overridden_target_name = arg.value.string;
      break;
    }
  }
  kest_security_status status = kest_ssl_channel_security_connector_create(
      call_creds, &c->config, target, overridden_target_name, sc);
  // On failure *new_args is left unwritten, so callers may read it only after KEST_SECURITY_OK.
  if (status != KEST_SECURITY_OK) return status;
  kest_arg scheme;
  memset(&scheme, 0, sizeof(scheme));
  scheme.type = KEST_ARG_STRING;
  scheme.key = const_cast<char *>(KEST_HTTP2_SCHEME_ARG);
  scheme.value.string = const_cast<char *>(KEST_SSL_URL_SCHEME);
  *new_args = kest_channel_args_copy_and_add(args, &scheme, 1);
  return status;
}

const kest_channel_credentials_vtable ssl_vtable = {ssl_destruct, ssl_create_security_connector};

void ssl_server_destruct(kest_server_credentials *creds) {
  auto *c = reinterpret_cast<ssl_server_credentials *>(creds);
  // Frees the copied texts before the arrays that point to them; the other order would read freed
  // memory.
  for (size_t i = 0; i < c->config.num_key_cert_pairs; i++) {
    zup_free(c->config.pem_private_keys[i]);
    zup_free(c->config.pem_cert_chains[i]);
  }
  zup_free(c->config.pem_private_keys);
  zup_free(c->config.pem_private_keys_sizes);
  zup_free(c->config.pem_cert_chains);
  zup_free(c->config.pem_cert_chains_sizes);
  zup_free(c->config.pem_root_certs);
}

kest_security_status ssl_server_create_security_connector(kest_server_credentials *creds,
                                                          kest_security_connector **sc) {
  auto *c = reinterpret_cast<ssl_server_credentials *>(creds);
  return kest_ssl_server_security_connector_create(&c->config, sc);
}

const kest_server_credentials_vtable ssl_server_vtable = {ssl_server_destruct,
                                                          ssl_server_create_security_connector};

}  // namespace

kest_channel_credentials *kest_ssl_credentials_create(const char *pem_root_certs,
                                                      kest_ssl_pem_key_cert_pair *pem_key_cert_pair,
                                                      void *reserved) {
  KEST_API_TRACE(
      "kest_ssl_credentials_create(pem_root_certs=%s, pem_key_cert_pair=%p, reserved=%p)",
      trace_text(pem_root_certs), static_cast<void *>(pem_key_cert_pair), reserved);
  ZUP_ASSERT(reserved == NULL);
  auto *c = static_cast<ssl_credentials *>(zup_malloc(sizeof(ssl_credentials)));
  // Options the caller leaves out must read as null with size 0: the connector code tests the
  // roots for null, and ssl_destruct hands all three pointers to zup_free whether or not they were
  // set.
  memset(c, 0, sizeof(*c));
  kest_channel_credentials_init(&c->base, &ssl_vtable, KEST_CHANNEL_CREDENTIALS_TYPE_SSL);
  if (pem_root_certs != nullptr) {
    c->config.pem_root_certs = copy_text(pem_root_certs, &c->config.pem_root_certs_size);
  }
  // A client may go without a key pair, but a pair that is given must have both halves; a missing
  // half stops the process.
  if (pem_key_cert_pair != nullptr) {
    ZUP_ASSERT(pem_key_cert_pair->private_key != NULL);
    ZUP_ASSERT(pem_key_cert_pair->cert_chain != NULL);
    c->config.pem_private_key =
        copy_text(pem_key_cert_pair->private_key, &c->config.pem_private_key_size);
    c->config.pem_cert_chain =
        copy_text(pem_key_cert_pair->cert_chain, &c->config.pem_cert_chain_size);
  }
  return &c->base;
}

kest_server_credentials *kest_ssl_server_credentials_create(
    const char *pem_root_certs, kest_ssl_pem_key_cert_pair *pem_key_cert_pairs,
    size_t num_key_cert_pairs, int force_client_auth, void *reserved) {
  KEST_API_TRACE(
      "kest_ssl_server_credentials_create(pem_root_certs=%s, pem_key_cert_pairs=%p, "
      "num_key_cert_pairs=%lu, force_client_auth=%d, reserved=%p)",
      trace_text(pem_root_certs), static_cast<void *>(pem_key_cert_pairs),
      static_cast<unsigned long>(num_key_cert_pairs), force_client_auth, reserved);
  ZUP_ASSERT(reserved == NULL);
  auto *c = static_cast<ssl_server_credentials *>(zup_malloc(sizeof(ssl_server_credentials)));
  memset(c, 0, sizeof(*c));
  kest_server_credentials_init(&c->base, &ssl_server_vtable, KEST_SERVER_CREDENTIALS_TYPE_SSL);
  kest_ssl_server_config &config = c->config;
  if (pem_root_certs != nullptr) {
    config.pem_root_certs = copy_text(pem_root_certs, &config.pem_root_certs_size);
  }
  config.force_client_auth = force_client_auth;
  // Four parallel arrays: entry i of each belongs to pair i. With no pairs they stay null and
  // creation still succeeds; it is the server connector that refuses a config with a count of 0.
  if (num_key_cert_pairs > 0) {
    ZUP_ASSERT(pem_key_cert_pairs != NULL);
    config.pem_private_keys =
        static_cast<unsigned char **>(zup_malloc(num_key_cert_pairs * sizeof(unsigned char *)));
    config.pem_cert_chains =
        static_cast<unsigned char **>(zup_malloc(num_key_cert_pairs * sizeof(unsigned char *)));
    config.pem_private_keys_sizes =
        static_cast<size_t *>(zup_malloc(num_key_cert_pairs * sizeof(size_t)));
    config.pem_cert_chains_sizes =
        static_cast<size_t *>(zup_malloc(num_key_cert_pairs * sizeof(size_t)));
  }
  for (size_t i = 0; i < num_key_cert_pairs; i++) {
    ZUP_ASSERT(pem_key_cert_pairs[i].private_key != NULL);
    ZUP_ASSERT(pem_key_cert_pairs[i].cert_chain != NULL);
    config.pem_private_keys[i] =
        copy_text(pem_key_cert_pairs[i].private_key, &config.pem_private_keys_sizes[i]);
    config.pem_cert_chains[i] =
        copy_text(pem_key_cert_pairs[i].cert_chain, &config.pem_cert_chains_sizes[i]);
    // The count grows with the loop, so it covers only pairs whose key and chain are both stored.
    // With two pairs it is 1 after the first pass and 2 after the second, which is how many
    // ssl_server_destruct frees.
    config.num_key_cert_pairs = i + 1;
  }
  return &c->base;
}
