#ifndef KEST_CORE_TSI_SSL_TRANSPORT_SECURITY_H
#define KEST_CORE_TSI_SSL_TRANSPORT_SECURITY_H

#include <stdint.h>

#include "src/core/tsi/transport_security_interface.h"

/* TLS 1.2 over in-memory buffers: all network I/O stays with the caller. */

/* Peer properties of a TLS peer, in this order: certificate type, common name, the DNS
   subject alternative names in certificate order, the negotiated protocol. */
#define TSI_X509_CERTIFICATE_TYPE "X509"
#define TSI_X509_SUBJECT_COMMON_NAME_PEER_PROPERTY "x509_subject_common_name"
#define TSI_X509_SUBJECT_ALTERNATIVE_NAME_PEER_PROPERTY "x509_subject_alternative_name"
#define TSI_SSL_ALPN_SELECTED_PROTOCOL "ssl_alpn_selected_protocol"

typedef struct tsi_ssl_handshaker_factory tsi_ssl_handshaker_factory;

/* Key and chain are optional PEM texts; the roots (PEM) are required; cipher_list NULL
   means the library default; an alpn_protocol_count of 0 offers no protocol. The
   server's certificate chain is verified against the roots during the handshake; its
   name is the caller's to check with tsi_ssl_peer_matches_name. */
tsi_result tsi_create_ssl_client_handshaker_factory(
    const unsigned char *private_key, size_t private_key_size, const unsigned char *cert_chain,
    size_t cert_chain_size, const unsigned char *root_certs, size_t root_certs_size,
    const char *cipher_list, const unsigned char **alpn_protocols,
    const unsigned char *alpn_protocol_lengths, uint16_t alpn_protocol_count,
    tsi_ssl_handshaker_factory **factory);

/* One TLS context per key/certificate pair (the first is used unless the client names
   another pair's certificate by SNI). Without client roots no client certificate is
   asked for; with them, one is verified when sent, and required with
   force_client_auth. */
tsi_result tsi_create_ssl_server_handshaker_factory(
    const unsigned char **private_keys, const size_t *private_key_sizes,
    const unsigned char **cert_chains, const size_t *cert_chain_sizes, size_t key_cert_pair_count,
    const unsigned char *client_root_certs, size_t client_root_certs_size, int force_client_auth,
    const char *cipher_list, const unsigned char **alpn_protocols,
    const unsigned char *alpn_protocol_lengths, uint16_t alpn_protocol_count,
    tsi_ssl_handshaker_factory **factory);

/* A client handshaker has already produced its client hello. Servers take no server
   name indication (TSI_INVALID_ARGUMENT). */
tsi_result tsi_ssl_handshaker_factory_create_handshaker(tsi_ssl_handshaker_factory *self,
                                                        const char *server_name_indication,
                                                        tsi_handshaker **handshaker);

/* NULL-safe. Handshakers made by the factory may outlive it. */
void tsi_ssl_handshaker_factory_destroy(tsi_ssl_handshaker_factory *self);

/* 1 when name is one of the peer's DNS subject alternative names (or, when it has none,
   its common name); "*." entries stand for one leftmost label. Case-sensitive; names
   that look like IPv4 addresses never match. */
int tsi_ssl_peer_matches_name(const tsi_peer *peer, const char *name);

#endif
