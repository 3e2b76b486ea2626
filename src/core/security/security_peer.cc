/*
 * Converts between the peer properties of the TSI layer and the auth context that the rest of the
 * stack reads, and matches host names against a peer. Going to a context, the X.509 common name
 * and alternative names are copied over under the context's names and one of the two is made the
 * peer identity. Going back, the peer is shallow: it borrows its strings from the context, which
 * must outlive it.
 */
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/security/security_connector.h"
#include "src/core/tsi/ssl_transport_security.h"

namespace {

bool is_named(const tsi_peer_property &prop, const char *name) {
  return prop.name != nullptr && strcmp(prop.name, name) == 0;
}

// A name that holds a NUL byte would read as a shorter name through every C-string
// consumer of the context, so it is no identity at all.
bool has_embedded_nul(const tsi_peer_property &prop) {
  return prop.value.length > 0 && memchr(prop.value.data, '\0', prop.value.length) != nullptr;
}

}  // namespace

// Returns the first match, or null if there is none. A null name looks for a property that itself
// has no name.
const tsi_peer_property *tsi_peer_get_property_by_name(const tsi_peer *peer, const char *name) {
  if (peer == nullptr) return nullptr;
  for (size_t i = 0; i < peer->property_count; i++) {
    const tsi_peer_property *prop = &peer->properties[i];
    if (name == nullptr ? prop->name == nullptr : is_named(*prop, name)) return prop;
  }
  return nullptr;
}

// The peer must have at least one property. Properties other than the common name and the
// alternative names are left out of the context.
kest_auth_context *tsi_ssl_peer_to_auth_context(const tsi_peer *peer) {
  ZUP_ASSERT(peer->property_count >= 1);
  kest_auth_context *ctx = kest_auth_context_create(nullptr);
  kest_auth_context_add_cstring_property(ctx, KEST_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME,
                                         KEST_SSL_TRANSPORT_SECURITY_TYPE);
  const char *identity_name = nullptr;
  for (size_t i = 0; i < peer->property_count; i++) {
    const tsi_peer_property &prop = peer->properties[i];
    if (prop.name == nullptr) continue;
    const char *context_name = nullptr;
    bool is_san = false;
    if (strcmp(prop.name, TSI_X509_SUBJECT_COMMON_NAME_PEER_PROPERTY) == 0) {
      context_name = KEST_X509_CN_PROPERTY_NAME;
    } else if (strcmp(prop.name, TSI_X509_SUBJECT_ALTERNATIVE_NAME_PEER_PROPERTY) == 0) {
      context_name = KEST_X509_SAN_PROPERTY_NAME;
      is_san = true;
    } else {
      continue;
    }
    if (has_embedded_nul(prop)) {
      zup_log(ZUP_ERROR, "Dropping peer property %s: it holds a NUL byte.", prop.name);
      continue;
    }
    kest_auth_context_add_property(ctx, context_name, prop.value.data, prop.value.length);
    // Alternative names win over the common name.
    if (is_san || identity_name == nullptr) {
      identity_name = context_name;
    }
  }
  // Without a usable name the context has no peer identity.
  if (identity_name != nullptr) {
    ZUP_ASSERT(kest_auth_context_set_peer_identity_property_name(ctx, identity_name) == 1);
  }
  return ctx;
}

tsi_peer tsi_shallow_peer_from_ssl_auth_context(const kest_auth_context *ctx) {
  tsi_peer peer;
  memset(&peer, 0, sizeof(peer));
  // Counts all the context's properties, an upper bound for the array; property_count below counts
  // just the names really stored.
  size_t max_count = 0;
  kest_auth_property_iterator it = kest_auth_context_property_iterator(ctx);
  while (kest_auth_property_iterator_next(&it) != nullptr) max_count++;
  if (max_count == 0) return peer;
  peer.properties =
      static_cast<tsi_peer_property *>(zup_malloc(max_count * sizeof(tsi_peer_property)));
  it = kest_auth_context_property_iterator(ctx);
  const kest_auth_property *prop;
  while ((prop = kest_auth_property_iterator_next(&it)) != nullptr) {
    const char *peer_name = nullptr;
    if (strcmp(prop->name, KEST_X509_SAN_PROPERTY_NAME) == 0) {
      peer_name = TSI_X509_SUBJECT_ALTERNATIVE_NAME_PEER_PROPERTY;
    } else if (strcmp(prop->name, KEST_X509_CN_PROPERTY_NAME) == 0) {
      peer_name = TSI_X509_SUBJECT_COMMON_NAME_PEER_PROPERTY;
    } else {
      continue;
    }
    tsi_peer_property *out = &peer.properties[peer.property_count++];
    out->name = const_cast<char *>(peer_name);
    // Points into the context's property; no bytes are copied.
    out->value.data = prop->value;
    out->value.length = prop->value_length;
  }
  return peer;
}

// Frees the array alone, because the names are constants and the values belong to the context.
void tsi_shallow_peer_destruct(tsi_peer *peer) {
  zup_free(peer->properties);
  peer->properties = nullptr;
  peer->property_count = 0;
}

// The caller frees the result, which may be null if the name can't be split.
char *kest_host_without_port(const char *name) {
  char *host = nullptr;
  char *port = nullptr;
  zup_split_host_port(name, &host, &port);
  zup_free(port);
  return host;
}

int kest_ssl_host_matches_name(const tsi_peer *peer, const char *name) {
  if (name == nullptr) return 0;
  // A name without a colon has no port to strip and is matched directly, with no allocation.
  // "foo.test:443" is matched as "foo.test".
  if (strchr(name, ':') == nullptr) return tsi_ssl_peer_matches_name(peer, name);
  char *host = kest_host_without_port(name);
  int r = host != nullptr && tsi_ssl_peer_matches_name(peer, host);
  zup_free(host);
  return r;
}
