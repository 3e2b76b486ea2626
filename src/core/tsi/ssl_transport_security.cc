/*
 * Runs TLS 1.2 on OpenSSL behind the TSI handshaker and frame protector interfaces without
 * touching a socket: the caller carries bytes between the peer and two memory BIOs. A client or
 * server factory turns PEM text into SSL_CTX objects and makes handshakers. A handshaker drives
 * SSL_do_handshake to its end, reports the peer's certificate names and protocol, then gives its
 * SSL, BIOs and factory reference to a protector, which seals and opens application data. The
 * reference-counted factory is the shared state, read by OpenSSL callbacks. Certificate names also
 * serve the server's SNI choice and the public name check.
 */
#include "src/core/tsi/ssl_transport_security.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/debug/trace.h"
#include "src/core/support/memory.h"
#include "src/core/tsi/transport_security.h"

namespace {

constexpr size_t kDefaultMaxProtectedFrameSize = 16384;
constexpr size_t kMaxProtectedFrameSize = 16384;  // one TLS record
// The lower bound also keeps the subtraction of kMaxProtectionOverhead from wrapping: the smallest
// plaintext buffer is 1024 - 100 = 924 bytes.
constexpr size_t kMinProtectedFrameSize = 1024;
// Room left in a frame for the record header, MAC and padding of the sealed plaintext.
constexpr size_t kMaxProtectionOverhead = 100;
// Library error texts are cut to this many bytes in the log.
constexpr size_t kErrorStringSize = 256;

}  // namespace

/* Factories are shared by their owner and by every handshaker and protector made from
   them: the TLS library's callbacks read the factory (protocol lists, SNI names) for as
   long as a connection object lives, so the owner's destroy only drops its reference. */
struct tsi_ssl_handshaker_factory {
  // The public create function dispatches through this pointer, so client and server factories can
  // share one handle type.
  tsi_result (*create_handshaker)(tsi_ssl_handshaker_factory *self,
                                  const char *server_name_indication, tsi_handshaker **handshaker);
  // Runs once, when the last reference goes, and must free the whole enclosing struct, not just
  // this base.
  void (*destroy)(tsi_ssl_handshaker_factory *self);
  // Starts at 1 for the owner. A handshaker adds one, and that reference moves on to its protector
  // rather than being counted again.
  size_t refcount;
};

namespace {

// base has to stay the first member: the factory functions cast between a pointer to it and a
// pointer to the whole struct.
struct ssl_client_factory {
  tsi_ssl_handshaker_factory base;
  SSL_CTX *ssl_context;
  // Length-prefixed protocol names, or null with length 0 when the caller gave none. The NPN
  // callback reads the list during handshakes, so it lives as long as the factory.
  unsigned char *alpn_wire_list;
  size_t alpn_protocol_list_length;
};

// ssl_contexts and context_names are parallel arrays: entry i of both comes from key and
// certificate pair i. context_count stays 0 until both arrays exist, so destroying a half-built
// factory never indexes a missing one.
struct ssl_server_factory {
  tsi_ssl_handshaker_factory base;
  SSL_CTX **ssl_contexts;
  tsi_peer *context_names;
  size_t context_count;
  unsigned char *alpn_wire_list;
  size_t alpn_protocol_list_length;
};

// base comes first because the vtable functions cast the tsi_handshaker pointer back to this
// struct. The BIO pointers are borrowed: ssl owns both BIOs and frees them.
struct tsi_ssl_handshaker {
  tsi_handshaker base;
  SSL *ssl;
  // Bytes from the peer, written by us and read by the SSL object; network_out runs the other way.
  BIO *network_in;
  BIO *network_out;
  // Stays TSI_HANDSHAKE_IN_PROGRESS until the handshake finishes or fails fatally. Once it holds
  // another value, no further handshake step is run.
  tsi_result result;
  tsi_ssl_handshaker_factory *factory;  // a reference, handed to the protector
};

// Takes over the connection of a finished handshaker. Plaintext gathers in plain_buffer until it
// fills or a flush comes, so small writes share one TLS record instead of each paying for its own
// header and MAC.
struct tsi_ssl_frame_protector {
  tsi_frame_protector base;
  SSL *ssl;
  BIO *network_in;
  BIO *network_out;
  unsigned char *plain_buffer;
  // Fixed at creation. plain_used stays below it between successful calls, because a buffer that
  // fills up is sealed at once.
  size_t plain_capacity;
  size_t plain_used;
  tsi_ssl_handshaker_factory *factory;  // a reference
};

bool tracing() { return kest_tracer_flag_get(&tsi_tracing_enabled) != 0; }

// Relaxed order is enough: whoever adds a reference already holds one, so the factory cannot go
// away meanwhile and no other data is published by the count.
void factory_ref(tsi_ssl_handshaker_factory *factory) {
  std::atomic_ref<size_t>(factory->refcount).fetch_add(1, std::memory_order_relaxed);
}

void factory_unref(tsi_ssl_handshaker_factory *factory) {
  if (factory == nullptr) return;
  // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes the work other threads did before dropping theirs visible to
  // the thread that destroys the factory.
  if (std::atomic_ref<size_t>(factory->refcount).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    factory->destroy(factory);
  }
}

/* --- Library initialisation --- */

zup_once g_init_openssl_once = ZUP_ONCE_INIT;

// OpenSSL 3 locks internally and knows its threads: there is no locking or thread-id
// callback to install.
void init_ssl_library(void) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

const char *ssl_error_name(int error) {
  switch (error) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
    default: return "Unknown error";
  }
}

void ssl_log_where_info(const SSL *ssl, int where, int flag, const char *msg) {
  // where is a bit mask, so an event is tested with & and not compared for equality. The trace
  // flag is read at each event, so switching it also affects connections that already exist.
  if ((where & flag) && tracing()) {
    zup_log(ZUP_INFO, "%20.20s - %30.30s  - %5.10s", msg, SSL_state_string_long(ssl),
            SSL_state_string(ssl));
  }
}

void ssl_info_callback(const SSL *ssl, int where, int ret) {
  if (ret == 0) {
    zup_log(ZUP_ERROR, "ssl_info_callback: error occured.\n");
    return;
  }
  ssl_log_where_info(ssl, where, SSL_CB_LOOP, "LOOP");
  ssl_log_where_info(ssl, where, SSL_CB_HANDSHAKE_START, "HANDSHAKE START");
  ssl_log_where_info(ssl, where, SSL_CB_HANDSHAKE_DONE, "HANDSHAKE DONE");
}

/* --- Peers from certificates --- */

tsi_result peer_property_from_x509_common_name(X509 *cert, tsi_peer_property *property) {
  X509_NAME *subject_name = X509_get_subject_name(cert);
  if (subject_name == nullptr) {
    zup_log(ZUP_ERROR, "Could not get subject name from certificate.");
    return tsi_construct_string_peer_property(TSI_X509_SUBJECT_COMMON_NAME_PEER_PROPERTY, nullptr,
                                              0, property);
  }
  // Searching from -1 starts before the first entry, so of several common names the first one in
  // the subject is taken.
  int cn_index = X509_NAME_get_index_by_NID(subject_name, NID_commonName, -1);
  if (cn_index < 0) {
    zup_log(ZUP_ERROR, "Could not get common name of subject from certificate.");
    // A missing common name is no error: the property is still written, with length 0, so its
    // place in the peer is filled. entry_matches_name refuses an empty entry, so it can never
    // match a host.
    return tsi_construct_string_peer_property(TSI_X509_SUBJECT_COMMON_NAME_PEER_PROPERTY, nullptr,
                                              0, property);
  }
  X509_NAME_ENTRY *cn_entry = X509_NAME_get_entry(subject_name, cn_index);
  if (cn_entry == nullptr) {
    zup_log(ZUP_ERROR, "Could not get common name entry from certificate.");
    return TSI_INTERNAL_ERROR;
  }
  ASN1_STRING *cn_asn1 = X509_NAME_ENTRY_get_data(cn_entry);
  if (cn_asn1 == nullptr) {
    zup_log(ZUP_ERROR, "Could not get common name entry asn1 from certificate.");
    return TSI_INTERNAL_ERROR;
  }
  unsigned char *utf8 = nullptr;
  int utf8_length = ASN1_STRING_to_UTF8(&utf8, cn_asn1);
  // OpenSSL allocates the converted text. Handing it to an owner before the length is checked
  // frees it on every way out.
  kest::OpenSslBytes common_name(utf8);
  if (utf8_length < 0) {
    zup_log(ZUP_ERROR, "Could not extract utf8 from asn1 string.");
    return TSI_OUT_OF_RESOURCES;
  }
  // The length goes along explicitly, so a zero byte inside the name stays part of the value and
  // does not cut it short.
  return tsi_construct_string_peer_property(TSI_X509_SUBJECT_COMMON_NAME_PEER_PROPERTY,
                                            reinterpret_cast<const char *>(common_name.get()),
                                            static_cast<size_t>(utf8_length), property);
}

// Appends the DNS names; the counted properties shrink by the names first, so that
// names of other kinds leave spare zeroed entries at the end.
tsi_result add_subject_alt_names_properties_to_peer(tsi_peer *peer,
                                                    GENERAL_NAMES *subject_alt_names,
                                                    size_t subject_alt_name_count) {
  // Example: two fixed properties and three alternative names, one of them an e-mail address, give
  // a count of 5. It drops to 2 here, the two DNS names take slots 2 and 3, and the count ends at
  // 4 with slot 4 unused. Without the subtraction the names would be written past the array.
  peer->property_count -= subject_alt_name_count;
  for (size_t i = 0; i < subject_alt_name_count; i++) {
    GENERAL_NAME *subject_alt_name = sk_GENERAL_NAME_value(subject_alt_names, static_cast<int>(i));
    if (subject_alt_name->type != GEN_DNS) continue;
    unsigned char *utf8 = nullptr;
    int dns_name_length = ASN1_STRING_to_UTF8(&utf8, subject_alt_name->d.dNSName);
    kest::OpenSslBytes dns_name(utf8);
    if (dns_name_length < 0) {
      zup_log(ZUP_ERROR, "Could not get utf8 from asn1 string.");
      return TSI_INTERNAL_ERROR;
    }
    tsi_result result = tsi_construct_string_peer_property(
        TSI_X509_SUBJECT_ALTERNATIVE_NAME_PEER_PROPERTY,
        reinterpret_cast<const char *>(dns_name.get()), static_cast<size_t>(dns_name_length),
        &peer->properties[peer->property_count++]);
    if (result != TSI_OK) return result;
  }
  return TSI_OK;
}

// Fills a peer constructed with room for every property.
tsi_result fill_peer_from_x509(X509 *cert, int include_certificate_type,
                               GENERAL_NAMES *subject_alt_names, size_t subject_alt_name_count,
                               tsi_peer *peer) {
  // Slot 0 holds the certificate type when it is wanted, and the common name follows. Without the
  // type the common name moves to slot 0. The alternative names come after these.
  if (include_certificate_type) {
    tsi_result result = tsi_construct_string_peer_property_from_cstring(
        TSI_CERTIFICATE_TYPE_PEER_PROPERTY, TSI_X509_CERTIFICATE_TYPE, &peer->properties[0]);
    if (result != TSI_OK) return result;
  }
  tsi_result result = peer_property_from_x509_common_name(
      cert, &peer->properties[include_certificate_type ? 1 : 0]);
  if (result != TSI_OK || subject_alt_name_count == 0) return result;
  return add_subject_alt_names_properties_to_peer(peer, subject_alt_names, subject_alt_name_count);
}

tsi_result peer_from_x509(X509 *cert, int include_certificate_type, tsi_peer *peer) {
  // The result is null when the certificate has no alternative names, and it is ours to free. The
  // null test below matters because sk_GENERAL_NAME_num gives -1 for a null stack, which would
  // trip the assertion.
  kest::UniquePtr<GENERAL_NAMES> subject_alt_names(
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  int subject_alt_name_count =
      subject_alt_names != nullptr ? sk_GENERAL_NAME_num(subject_alt_names.get()) : 0;
  ZUP_ASSERT(subject_alt_name_count >= 0);
  // The common name always takes a slot and the certificate type takes one on request. Every
  // alternative name is given room here, whatever its kind;
  // add_subject_alt_names_properties_to_peer corrects the count afterwards.
  size_t property_count =
      static_cast<size_t>(subject_alt_name_count) + (include_certificate_type ? 2 : 1);
  tsi_result result = tsi_construct_peer(property_count, peer);
  if (result != TSI_OK) return result;
  result = fill_peer_from_x509(cert, include_certificate_type, subject_alt_names.get(),
                               static_cast<size_t>(subject_alt_name_count), peer);
  // The caller gets a whole peer or none.
  if (result != TSI_OK) tsi_peer_destruct(peer);
  return result;
}

/* --- Context configuration --- */

void log_ssl_error_stack(void) {
  unsigned long err;
  // ERR_get_error removes the oldest entry each time, so the loop logs errors in the order they
  // arose and leaves this thread's queue empty.
  while ((err = ERR_get_error()) != 0) {
    char details[kErrorStringSize];
    ERR_error_string_n(err, details, sizeof(details));
    zup_log(ZUP_ERROR, "%s", details);
  }
}

// An empty pass phrase: encrypted keys are refused instead of prompting.
void *empty_passphrase() { return const_cast<char *>(""); }

// Expects the connection's own certificate first in the PEM text and the certificates that lead to
// its root after it. The first becomes the context's certificate, the others its extra chain.
tsi_result ssl_ctx_use_certificate_chain(SSL_CTX *context, const unsigned char *pem_cert_chain,
                                         size_t pem_cert_chain_size) {
  ZUP_ASSERT(pem_cert_chain_size <= INT_MAX);
  kest::UniquePtr<BIO> pem(BIO_new_mem_buf(pem_cert_chain, static_cast<int>(pem_cert_chain_size)));
  if (pem == nullptr) return TSI_OUT_OF_RESOURCES;
  kest::UniquePtr<X509> certificate(
      PEM_read_bio_X509_AUX(pem.get(), nullptr, nullptr, empty_passphrase()));
  // SSL_CTX_use_certificate takes a reference of its own, so our owner still frees its copy. That
  // differs from SSL_CTX_add_extra_chain_cert below, which takes over the pointer itself.
  if (certificate == nullptr || !SSL_CTX_use_certificate(context, certificate.get())) {
    return TSI_INVALID_ARGUMENT;
  }
  for (;;) {
    kest::UniquePtr<X509> certificate_authority(
        PEM_read_bio_X509(pem.get(), nullptr, nullptr, empty_passphrase()));
    if (certificate_authority == nullptr) {
      // Reaching the end of the PEM text leaves an error in the queue. It must go, or a later
      // SSL_get_error on this thread could misread it as a failure of its own.
      ERR_clear_error();
      return TSI_OK;  // done
    }
    if (!SSL_CTX_add_extra_chain_cert(context, certificate_authority.get())) {
      return TSI_INVALID_ARGUMENT;
    }
    certificate_authority.release();  // the context owns it now
  }
}

tsi_result ssl_ctx_use_private_key(SSL_CTX *context, const unsigned char *pem_key,
                                   size_t pem_key_size) {
  ZUP_ASSERT(pem_key_size <= INT_MAX);
  kest::UniquePtr<BIO> pem(BIO_new_mem_buf(pem_key, static_cast<int>(pem_key_size)));
  if (pem == nullptr) return TSI_OUT_OF_RESOURCES;
  kest::UniquePtr<EVP_PKEY> private_key(
      PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, empty_passphrase()));
  // The check compares the key with the certificate already in the context, so the chain has to be
  // loaded first. A key that belongs to another certificate ends as TSI_INVALID_ARGUMENT.
  if (private_key == nullptr || !SSL_CTX_use_PrivateKey(context, private_key.get()) ||
      !SSL_CTX_check_private_key(context)) {
    return TSI_INVALID_ARGUMENT;
  }
  return TSI_OK;
}

// Adds each certificate in the PEM text to the context's trust store. When root_names is not null
// it also collects the subject names, which the server later sends to clients. On success the
// caller owns that list; on failure *root_names is null or not yet written, and the partial list
// is freed here.
tsi_result load_root_certificates(SSL_CTX *context, const unsigned char *pem_roots,
                                  size_t pem_roots_size, STACK_OF(X509_NAME) * *root_names) {
  size_t num_roots = 0;
  ZUP_ASSERT(pem_roots_size <= INT_MAX);
  // The store still belongs to the context; this is a borrowed pointer and is not freed here.
  X509_STORE *root_store = SSL_CTX_get_cert_store(context);
  if (root_store == nullptr) return TSI_INVALID_ARGUMENT;
  kest::UniquePtr<BIO> pem(BIO_new_mem_buf(pem_roots, static_cast<int>(pem_roots_size)));
  if (pem == nullptr) return TSI_OUT_OF_RESOURCES;
  kest::UniquePtr<STACK_OF(X509_NAME)> names;
  if (root_names != nullptr) {
    *root_names = nullptr;
    names.reset(sk_X509_NAME_new_null());
    if (names == nullptr) return TSI_OUT_OF_RESOURCES;
  }
  for (;;) {
    kest::UniquePtr<X509> root(
        PEM_read_bio_X509_AUX(pem.get(), nullptr, nullptr, empty_passphrase()));
    if (root == nullptr) {
      ERR_clear_error();
      break;  // done
    }
    if (names != nullptr) {
      X509_NAME *subject = X509_get_subject_name(root.get());
      if (subject == nullptr) {
        zup_log(ZUP_ERROR, "Could not get name from root certificate.");
        return TSI_INVALID_ARGUMENT;
      }
      // The subject belongs to the certificate, which is freed at the end of this turn, so the
      // list needs a copy.
      kest::UniquePtr<X509_NAME> root_name(X509_NAME_dup(subject));
      if (root_name == nullptr || sk_X509_NAME_push(names.get(), root_name.get()) == 0) {
        return TSI_OUT_OF_RESOURCES;
      }
      root_name.release();  // the stack owns it now
    }
    num_roots++;
    // Fill the extension cache now, on one thread: OpenSSL fills it on first use under a
    // lock that its readers skip, a race once handshakes on several threads share a root.
    X509_check_purpose(root.get(), -1, 0);
    // The store takes its own reference, so root can go out of scope each turn. In OpenSSL 3 a
    // certificate that is already in the store counts as success, so a bundle with duplicates
    // loads.
    if (!X509_STORE_add_cert(root_store, root.get())) {
      zup_log(ZUP_ERROR, "Could not add root certificate to ssl context.");
      return TSI_INTERNAL_ERROR;
    }
  }
  // Text without a single certificate fails here, at setup. With an empty store the trouble would
  // only show later, as verification failures in each handshake.
  if (num_roots == 0) {
    zup_log(ZUP_ERROR, "Could not load any root certificate.");
    return TSI_INVALID_ARGUMENT;
  }
  if (root_names != nullptr) *root_names = names.release();
  return TSI_OK;
}

// Applies the parts that clients and servers have in common. A null chain, key or cipher list
// skips its step, which is how a client without a certificate of its own is set up.
tsi_result configure_ssl_context(SSL_CTX *context, const unsigned char *pem_private_key,
                                 size_t pem_private_key_size,
                                 const unsigned char *pem_certificate_chain,
                                 size_t pem_certificate_chain_size, const char *cipher_list) {
  tsi_result result = TSI_OK;
  if (pem_certificate_chain != nullptr) {
    result =
        ssl_ctx_use_certificate_chain(context, pem_certificate_chain, pem_certificate_chain_size);
    if (result != TSI_OK) {
      zup_log(ZUP_ERROR, "Invalid cert chain file.");
      return result;
    }
  }
  // This comes after the chain on purpose: ssl_ctx_use_private_key checks the key against the
  // certificate. A key given without a chain is therefore refused.
  if (pem_private_key != nullptr) {
    result = ssl_ctx_use_private_key(context, pem_private_key, pem_private_key_size);
    if (result != TSI_OK) {
      zup_log(ZUP_ERROR, "Invalid private key.");
      return result;
    }
  }
  if (cipher_list != nullptr && !SSL_CTX_set_cipher_list(context, cipher_list)) {
    zup_log(ZUP_ERROR, "Invalid cipher list: %s.", cipher_list);
    return TSI_INVALID_ARGUMENT;
  }
  // Ephemeral ECDH on prime256v1 (OpenSSL 3 picks the ephemeral key from the group list).
  if (!SSL_CTX_set1_groups_list(context, "prime256v1")) {
    zup_log(ZUP_ERROR, "Could not set ephemeral ECDH key.");
    return TSI_INTERNAL_ERROR;
  }
  return TSI_OK;
}

// A TLS 1.2 context. Renegotiation is refused: the protectors cannot carry handshake
// messages once application data flows.
SSL_CTX *new_tls12_context(void) {
  kest::UniquePtr<SSL_CTX> context(SSL_CTX_new(TLS_method()));
  if (context == nullptr) return nullptr;
  // TLS_method negotiates over a range of versions, so both ends of the range have to be pinned to
  // leave just one.
  if (!SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION)) {
    return nullptr;
  }
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  return context.release();
}

// Builds the format that both ALPN and NPN use: each name preceded by one length byte, with no
// terminator. "h2" and "http/1.1" become 3 + 9 = 12 bytes: 2, h2, 8, http/1.1. The caller owns the
// buffer and frees it with free.
tsi_result build_alpn_wire_list(const unsigned char **alpn_protocols,
                                const unsigned char *alpn_protocols_lengths,
                                uint16_t num_alpn_protocols, unsigned char **protocol_name_list,
                                size_t *protocol_name_list_length) {
  *protocol_name_list = nullptr;
  *protocol_name_list_length = 0;
  if (num_alpn_protocols == 0) return TSI_INVALID_ARGUMENT;
  // The first pass checks and adds up the lengths, so that the second can copy into a buffer of
  // exactly the right size. An empty name is refused because select_alpn_protocol ends its walk at
  // a zero length and would never see the names behind it.
  for (uint16_t i = 0; i < num_alpn_protocols; i++) {
    if (alpn_protocols_lengths[i] == 0) {
      zup_log(ZUP_ERROR, "Invalid 0-length protocol name.");
      return TSI_INVALID_ARGUMENT;
    }
    *protocol_name_list_length += static_cast<size_t>(alpn_protocols_lengths[i]) + 1;
  }
  *protocol_name_list = static_cast<unsigned char *>(malloc(*protocol_name_list_length));
  if (*protocol_name_list == nullptr) return TSI_OUT_OF_RESOURCES;
  unsigned char *current = *protocol_name_list;
  for (uint16_t i = 0; i < num_alpn_protocols; i++) {
    *(current++) = alpn_protocols_lengths[i];
    memcpy(current, alpn_protocols[i], alpn_protocols_lengths[i]);
    current += alpn_protocols_lengths[i];
  }
  return TSI_OK;
}

/* --- Protocol selection --- */

// The first entry of list2 that equals an entry of list1, list1's order deciding. Both
// lists may come off the wire: an entry that runs past its list ends the walk of that
// list.
int select_alpn_protocol(const unsigned char **out, unsigned char *outlen,
                         const unsigned char *list1, size_t list1_length,
                         const unsigned char *list2, size_t list2_length) {
  // Since pos1 is below list1_length, list1_length - pos1 - 1 cannot wrap; it is the number of
  // bytes left after the length byte. In a 5-byte list, an entry at position 3 has 5 - 3 - 1 = 1
  // byte left, so a length of 2 there ends the walk.
  size_t pos1 = 0;
  while (pos1 < list1_length) {
    size_t length1 = list1[pos1];
    if (length1 == 0 || length1 > list1_length - pos1 - 1) break;
    const unsigned char *entry1 = list1 + pos1 + 1;
    size_t pos2 = 0;
    while (pos2 < list2_length) {
      size_t length2 = list2[pos2];
      if (length2 == 0 || length2 > list2_length - pos2 - 1) break;
      const unsigned char *entry2 = list2 + pos2 + 1;
      // The result points into list2 and is not copied, so that list must outlive the use of *out.
      // With no match *out and *outlen keep what they had.
      if (length1 == length2 && memcmp(entry1, entry2, length1) == 0) {
        *out = entry2;
        *outlen = static_cast<unsigned char>(length2);
        return SSL_TLSEXT_ERR_OK;
      }
      pos2 += length2 + 1;
    }
    pos1 += length1 + 1;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int client_npn_select(SSL * /*ssl*/, unsigned char **out, unsigned char *outlen,
                      const unsigned char *in, unsigned int inlen, void *arg) {
  ssl_client_factory *factory = static_cast<ssl_client_factory *>(arg);
  const unsigned char *selected = nullptr;
  // Our list goes first, so the client's order decides. server_alpn_select passes the client's
  // list first as well, which gives the client's preference there too.
  int result = select_alpn_protocol(&selected, outlen, factory->alpn_wire_list,
                                    factory->alpn_protocol_list_length, in, inlen);
  *out = const_cast<unsigned char *>(selected);
  return result;
}

// Marks (as the connection's app data) a connection whose client offered ALPN and
// shares no protocol with us.
char g_alpn_without_common_protocol;

int server_alpn_select(SSL *ssl, const unsigned char **out, unsigned char *outlen,
                       const unsigned char *in, unsigned int inlen, void *arg) {
  ssl_server_factory *factory = static_cast<ssl_server_factory *>(arg);
  // in is the client's offer. The match is returned from our own wire list, which the factory
  // keeps alive while the connection exists.
  int result = select_alpn_protocol(out, outlen, in, inlen, factory->alpn_wire_list,
                                    factory->alpn_protocol_list_length);
  // server_npn_advertise compares this slot with the address of the marker; the marker's content
  // does not matter. The slot belongs to a single connection, so connections of the same factory
  // do not affect each other.
  if (result != SSL_TLSEXT_ERR_OK) SSL_set_app_data(ssl, &g_alpn_without_common_protocol);
  return result;
}

int server_npn_advertise(SSL *ssl, const unsigned char **out, unsigned int *outlen, void *arg) {
  ssl_server_factory *factory = static_cast<ssl_server_factory *>(arg);
  // An NPN client must pick one of the advertised protocols or fail the handshake. So
  // no list goes to a client that found no common protocol through ALPN already, and
  // no empty list to anyone: such connections go on without a protocol.
  if (factory->alpn_protocol_list_length == 0 ||
      SSL_get_app_data(ssl) == &g_alpn_without_common_protocol) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = factory->alpn_wire_list;
  // The list fits easily: at most 65535 names of at most 255 bytes, each with its length byte,
  // make 65535 * 256 = 16776960 bytes.
  ZUP_ASSERT(factory->alpn_protocol_list_length <= UINT_MAX);
  *outlen = static_cast<unsigned int>(factory->alpn_protocol_list_length);
  return SSL_TLSEXT_ERR_OK;
}

int server_sni_callback(SSL *ssl, int * /*ap*/, void *arg) {
  ssl_server_factory *factory = static_cast<ssl_server_factory *>(arg);
  const char *servername = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A client that sends no name stays on the context its SSL was made with, which is the first
  // one.
  if (servername == nullptr || strlen(servername) == 0) return SSL_TLSEXT_ERR_NOACK;
  // The first context whose certificate names match wins, so the order of the key and certificate
  // pairs matters when two certificates cover the same host.
  for (size_t i = 0; i < factory->context_count; i++) {
    if (tsi_ssl_peer_matches_name(&factory->context_names[i], servername)) {
      // Switches this connection to the certificate and key of the matching context.
      // SSL_set_SSL_CTX takes its own reference, so the array keeps its own.
      SSL_set_SSL_CTX(ssl, factory->ssl_contexts[i]);
      return SSL_TLSEXT_ERR_OK;
    }
  }
  zup_log(ZUP_ERROR, "No match found for server name: %s.", servername);
  // This value does not end the handshake: the client gets a warning alert and the connection goes
  // on with the first context. It is then up to the client to accept or refuse that certificate.
  return SSL_TLSEXT_ERR_ALERT_WARNING;
}

/* --- Frame protector --- */

tsi_result ssl_read_plain(SSL *ssl, unsigned char *unprotected_bytes,
                          size_t *unprotected_bytes_size) {
  // SSL_read takes an int length, so a larger size would be cut or turn negative in the cast
  // below. On entry the size is the room in the buffer, and on success it becomes the number of
  // bytes opened, which may be 0.
  ZUP_ASSERT(*unprotected_bytes_size <= INT_MAX);
  // No room: nothing can be opened (a read of 0 bytes would look like a failure).
  if (*unprotected_bytes_size == 0) return TSI_OK;
  // The error queue is per thread: a stale entry would make SSL_get_error lie.
  ERR_clear_error();
  // Returns data from one record at most, so a short count does not mean that network_in is empty.
  // ssl_protector_unprotect makes two reads for this reason among others.
  int read_from_ssl = SSL_read(ssl, unprotected_bytes, static_cast<int>(*unprotected_bytes_size));
  if (read_from_ssl == 0) {
    zup_log(ZUP_ERROR, "SSL_read returned 0 unexpectedly.");
    return TSI_INTERNAL_ERROR;
  }
  if (read_from_ssl < 0) {
    int error = SSL_get_error(ssl, read_from_ssl);
    switch (error) {
      // network_in holds no complete record yet. That is normal when a record arrives in pieces;
      // what came so far is kept and the next call continues from there.
      case SSL_ERROR_WANT_READ:  // we need more data
        *unprotected_bytes_size = 0;
        return TSI_OK;
      case SSL_ERROR_WANT_WRITE:
        zup_log(ZUP_ERROR, "Peer tried to renegotiate SSL connection. This is unsupported.");
        return TSI_UNIMPLEMENTED;
      case SSL_ERROR_SSL:
        zup_log(ZUP_ERROR, "Corruption detected.");
        log_ssl_error_stack();
        return TSI_DATA_CORRUPTED;
      default:
        zup_log(ZUP_ERROR, "SSL_read failed with error %s.", ssl_error_name(error));
        return TSI_PROTOCOL_FAILURE;
    }
  }
  *unprotected_bytes_size = static_cast<size_t>(read_from_ssl);
  return TSI_OK;
}

// Seals the whole buffer or fails: partial writes are not enabled and network_out is a memory BIO
// that grows as needed. The callers pass between 1 and plain_capacity bytes, at most 16384 - 100 =
// 16284, so one call makes one record.
tsi_result ssl_write_plain(SSL *ssl, unsigned char *unprotected_bytes,
                           size_t unprotected_bytes_size) {
  ZUP_ASSERT(unprotected_bytes_size <= INT_MAX);
  // SSL_get_error below looks at this thread's error queue, so entries left by earlier calls have
  // to go first.
  ERR_clear_error();
  int ssl_write_result =
      SSL_write(ssl, unprotected_bytes, static_cast<int>(unprotected_bytes_size));
  // OpenSSL 3 reports failures as 0 too: the bytes were not sealed either way.
  if (ssl_write_result <= 0) {
    int error = SSL_get_error(ssl, ssl_write_result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) {
      zup_log(ZUP_ERROR, "Peer tried to renegotiate SSL connection. This is unsupported.");
      return TSI_UNIMPLEMENTED;
    }
    zup_log(ZUP_ERROR, "SSL_write failed with error %s.", ssl_error_name(error));
    return TSI_INTERNAL_ERROR;
  }
  return TSI_OK;
}

// Moves sealed bytes waiting in network_out into output: *output_size is its room on entry
// and what was read on return. failure_text names the moment in the error log; a read of
// nothing is a failure too unless empty_ok.
tsi_result read_sealed_bytes(BIO *network_out, unsigned char *output, size_t *output_size,
                             bool empty_ok, const char *failure_text) {
  // Reads as much as fits. Whatever does not fit stays in the BIO, in order, for the next call.
  int read_from_ssl = BIO_read(network_out, output, static_cast<int>(*output_size));
  if (read_from_ssl < 0 || (read_from_ssl == 0 && !empty_ok)) {
    zup_log(ZUP_ERROR, "%s", failure_text);
    return TSI_INTERNAL_ERROR;
  }
  *output_size = static_cast<size_t>(read_from_ssl);
  return TSI_OK;
}

// The number of sealed bytes not yet handed to the caller.
size_t sealed_bytes_pending(BIO *network_out) {
  int pending = static_cast<int>(BIO_pending(network_out));
  ZUP_ASSERT(pending >= 0);
  return static_cast<size_t>(pending);
}

// Takes input and gives out sealed bytes, reporting through the two sizes how much of each was
// handled. It may take less than offered, or nothing; the caller offers the rest again. Example
// with a capacity of 924 and 900 bytes held: 10 more are only stored, with no output, while of 100
// more just 24 are taken, a 924-byte record is sealed and the caller comes back with the other 76.
tsi_result ssl_protector_protect(tsi_frame_protector *self, const unsigned char *unprotected_bytes,
                                 size_t *unprotected_bytes_size,
                                 unsigned char *protected_output_frames,
                                 size_t *protected_output_frames_size) {
  tsi_ssl_frame_protector *impl = reinterpret_cast<tsi_ssl_frame_protector *>(self);
  ZUP_ASSERT(*protected_output_frames_size <= INT_MAX);
  int pending_in_ssl = static_cast<int>(BIO_pending(impl->network_out));

  // Sealed bytes still waiting go out before more input is taken.
  if (pending_in_ssl > 0) {
    *unprotected_bytes_size = 0;
    // Reporting no input taken tells the caller to offer the same bytes again. Sealing more first
    // would let network_out grow without bound when the caller's output buffers are small.
    return read_sealed_bytes(impl->network_out, protected_output_frames,
                             protected_output_frames_size, true,
                             "Could not read from BIO even though some data is pending");
  }

  // Collect input until a full record can be sealed.
  size_t available = impl->plain_capacity - impl->plain_used;
  // The comparison is strict, so input that exactly fills the buffer goes on to be sealed and does
  // not leave a full buffer behind.
  if (available > *unprotected_bytes_size) {
    memcpy(impl->plain_buffer + impl->plain_used, unprotected_bytes, *unprotected_bytes_size);
    impl->plain_used += *unprotected_bytes_size;
    *protected_output_frames_size = 0;
    return TSI_OK;
  }
  memcpy(impl->plain_buffer + impl->plain_used, unprotected_bytes, available);
  tsi_result result = ssl_write_plain(impl->ssl, impl->plain_buffer, impl->plain_capacity);
  if (result != TSI_OK) return result;

  // If the record is larger than the output room, the remainder waits in network_out; the next
  // protect or flush call hands it out.
  result =
      read_sealed_bytes(impl->network_out, protected_output_frames, protected_output_frames_size,
                        true, "Could not read from BIO after SSL_write.");
  if (result != TSI_OK) return result;
  *unprotected_bytes_size = available;
  // Reset only after both the write and the read have succeeded, since until then the buffer still
  // counts as holding its bytes.
  impl->plain_used = 0;
  return TSI_OK;
}

// Seals what the buffer holds even if it is not full, then hands out sealed bytes. The caller
// repeats the call while *still_pending_size is above 0. Example: with 1000 sealed bytes and room
// for 600, the first call gives 600 and reports 400 pending; the second seals nothing new, gives
// 400 and reports 0.
tsi_result ssl_protector_protect_flush(tsi_frame_protector *self,
                                       unsigned char *protected_output_frames,
                                       size_t *protected_output_frames_size,
                                       size_t *still_pending_size) {
  tsi_ssl_frame_protector *impl = reinterpret_cast<tsi_ssl_frame_protector *>(self);
  if (impl->plain_used > 0) {
    tsi_result result = ssl_write_plain(impl->ssl, impl->plain_buffer, impl->plain_used);
    if (result != TSI_OK) return result;
    // Without this a repeated call, made just to drain network_out, would seal and send the same
    // plaintext again.
    impl->plain_used = 0;
  }

  *still_pending_size = sealed_bytes_pending(impl->network_out);
  if (*still_pending_size == 0) {
    *protected_output_frames_size = 0;
    return TSI_OK;
  }

  ZUP_ASSERT(*protected_output_frames_size <= INT_MAX);
  // An empty read counts as a failure here, because the pending count was just seen to be above 0.
  tsi_result result =
      read_sealed_bytes(impl->network_out, protected_output_frames, protected_output_frames_size,
                        false, "Could not read from BIO after SSL_write.");
  if (result != TSI_OK) return result;
  *still_pending_size = sealed_bytes_pending(impl->network_out);
  return TSI_OK;
}

// Reads twice, once for data left from earlier calls and once after adding the new bytes. Example
// with room for 100: a waiting record of 60 bytes is opened first, leaving room for 40, then a new
// record of 30 bytes goes behind it and the total reported is 90. Records that do not fit stay
// inside the SSL object or network_in, so calling again without new input brings out more.
tsi_result ssl_protector_unprotect(tsi_frame_protector *self,
                                   const unsigned char *protected_frames_bytes,
                                   size_t *protected_frames_bytes_size,
                                   unsigned char *unprotected_bytes,
                                   size_t *unprotected_bytes_size) {
  tsi_ssl_frame_protector *impl = reinterpret_cast<tsi_ssl_frame_protector *>(self);
  size_t output_bytes_size = *unprotected_bytes_size;

  // What was opened already goes out first.
  tsi_result result = ssl_read_plain(impl->ssl, unprotected_bytes, unprotected_bytes_size);
  if (result != TSI_OK) return result;
  // Holds for a room of 0 as well. Leaving the input with the caller keeps network_in from growing
  // while nobody takes the plaintext.
  if (*unprotected_bytes_size == output_bytes_size) {
    // The room is full: the input waits for the next call.
    *protected_frames_bytes_size = 0;
    return TSI_OK;
  }
  size_t output_bytes_offset = *unprotected_bytes_size;
  unprotected_bytes += output_bytes_offset;
  *unprotected_bytes_size = output_bytes_size - output_bytes_offset;

  // BIO_write takes an int length, so the size must fit before the cast.
  ZUP_ASSERT(*protected_frames_bytes_size <= INT_MAX);
  int written_into_ssl = BIO_write(impl->network_in, protected_frames_bytes,
                                   static_cast<int>(*protected_frames_bytes_size));
  if (written_into_ssl < 0) {
    zup_log(ZUP_ERROR, "Sending protected frame to ssl failed with %d", written_into_ssl);
    return TSI_INTERNAL_ERROR;
  }
  *protected_frames_bytes_size = static_cast<size_t>(written_into_ssl);

  result = ssl_read_plain(impl->ssl, unprotected_bytes, unprotected_bytes_size);
  // The second read counted only its own bytes, so those of the first read are added to give the
  // total since the start of the caller's buffer.
  if (result == TSI_OK) *unprotected_bytes_size += output_bytes_offset;
  return result;
}

// The connection goes before the factory reference, because its callbacks were given the factory
// as their argument. SSL_free releases network_in and network_out too, so they are not freed
// separately.
void ssl_protector_destroy(tsi_frame_protector *self) {
  tsi_ssl_frame_protector *impl = reinterpret_cast<tsi_ssl_frame_protector *>(self);
  free(impl->plain_buffer);
  SSL_free(impl->ssl);
  factory_unref(impl->factory);
  free(self);
}

constexpr tsi_frame_protector_vtable kFrameProtectorVtable = {
    ssl_protector_protect,
    ssl_protector_protect_flush,
    ssl_protector_unprotect,
    ssl_protector_destroy,
};

/* --- Handshaker --- */

tsi_result ssl_handshaker_get_result(tsi_handshaker *self) {
  tsi_ssl_handshaker *impl = reinterpret_cast<tsi_ssl_handshaker *>(self);
  // Completion is noticed here, on demand, and not when SSL_do_handshake returns. The null test
  // covers a handshaker whose connection has moved to a protector: the stored result is then
  // simply returned.
  if (impl->result == TSI_HANDSHAKE_IN_PROGRESS && impl->ssl != nullptr &&
      SSL_is_init_finished(impl->ssl)) {
    impl->result = TSI_OK;
  }
  return impl->result;
}

// Hands out handshake bytes that the SSL object left in network_out. TSI_INCOMPLETE_DATA means
// that the buffer was too small for all of it and the caller should call again: with 1500 bytes
// waiting and room for 1024, the first call gives 1024 and that status, the second 476 and TSI_OK.
tsi_result ssl_handshaker_get_bytes_to_send_to_peer(tsi_handshaker *self, unsigned char *bytes,
                                                    size_t *bytes_size) {
  tsi_ssl_handshaker *impl = reinterpret_cast<tsi_ssl_handshaker *>(self);
  if (bytes == nullptr || bytes_size == nullptr || *bytes_size == 0 || *bytes_size > INT_MAX) {
    return TSI_INVALID_ARGUMENT;
  }
  int bytes_read_from_ssl = BIO_read(impl->network_out, bytes, static_cast<int>(*bytes_size));
  if (bytes_read_from_ssl < 0) {
    *bytes_size = 0;
    // An empty memory BIO answers a read with -1 and asks for a retry, so a negative result alone
    // is not an error. Without the retry flag it is a real failure and ends the handshake.
    if (!BIO_should_retry(impl->network_out)) {
      impl->result = TSI_INTERNAL_ERROR;
      return impl->result;
    }
    return TSI_OK;  // nothing to send
  }
  *bytes_size = static_cast<size_t>(bytes_read_from_ssl);
  return BIO_pending(impl->network_out) == 0 ? TSI_OK : TSI_INCOMPLETE_DATA;
}

// Stores the peer's bytes and moves the handshake on as far as they allow. TSI_INCOMPLETE_DATA
// asks for more input from the peer; TSI_OK means that there may be bytes to send or that the
// handshake is done, which ssl_handshaker_get_result tells apart.
tsi_result ssl_handshaker_process_bytes_from_peer(tsi_handshaker *self, const unsigned char *bytes,
                                                  size_t *bytes_size) {
  tsi_ssl_handshaker *impl = reinterpret_cast<tsi_ssl_handshaker *>(self);
  if (bytes == nullptr || bytes_size == nullptr || *bytes_size > INT_MAX) {
    return TSI_INVALID_ARGUMENT;
  }
  int bytes_written_into_ssl_size =
      BIO_write(impl->network_in, bytes, static_cast<int>(*bytes_size));
  if (bytes_written_into_ssl_size < 0) {
    zup_log(ZUP_ERROR, "Could not write to memory BIO.");
    impl->result = TSI_INTERNAL_ERROR;
    return impl->result;
  }
  *bytes_size = static_cast<size_t>(bytes_written_into_ssl_size);

  // After completion the bytes just stay in network_in. They can be the peer's first application
  // data, which the protector finds there because it takes over the same BIO. After a fatal error
  // this returns the stored failure.
  if (ssl_handshaker_get_result(self) != TSI_HANDSHAKE_IN_PROGRESS) return impl->result;

  // The error queue is per thread: a stale entry would make SSL_get_error lie.
  ERR_clear_error();
  int ssl_result = SSL_do_handshake(impl->ssl);
  ssl_result = SSL_get_error(impl->ssl, ssl_result);
  switch (ssl_result) {
    case SSL_ERROR_WANT_READ:
      // The SSL object wants input in both cases. With output waiting, though, the peer has to
      // receive that first, so the caller is told to go on and not to wait for data.
      if (BIO_pending(impl->network_out) == 0) {
        // We need more data.
        return TSI_INCOMPLETE_DATA;
      }
      return TSI_OK;
    case SSL_ERROR_NONE: return TSI_OK;
    default: {
      char err_str[kErrorStringSize];
      ERR_error_string_n(ERR_get_error(), err_str, sizeof(err_str));
      ERR_clear_error();
      zup_log(ZUP_ERROR, "Handshake failed with fatal error %s: %s.", ssl_error_name(ssl_result),
              err_str);
      // Stored as well as returned, so that later calls report the same failure and do not
      // continue a broken handshake.
      impl->result = TSI_PROTOCOL_FAILURE;
      return impl->result;
    }
  }
}

// Builds the peer from the certificate, if there is one, and appends the negotiated protocol.
// Without a certificate, peer is not set up here, so the caller must pass it with null properties
// and a count of 0: the append step reads both fields.
tsi_result ssl_handshaker_extract_peer(tsi_handshaker *self, tsi_peer *peer) {
  tsi_result result = TSI_OK;
  const unsigned char *alpn_selected = nullptr;
  unsigned int alpn_selected_len = 0;
  tsi_ssl_handshaker *impl = reinterpret_cast<tsi_ssl_handshaker *>(self);
  // Returns a new reference, or null when the peer sent no certificate, as a client may do when
  // the server does not insist on one.
  kest::UniquePtr<X509> peer_cert(SSL_get1_peer_certificate(impl->ssl));
  if (peer_cert != nullptr) {
    result = peer_from_x509(peer_cert.get(), 1, peer);
    if (result != TSI_OK) return result;
  }
  SSL_get0_alpn_selected(impl->ssl, &alpn_selected, &alpn_selected_len);
  if (alpn_selected == nullptr) {
    // Try NPN.
    SSL_get0_next_proto_negotiated(impl->ssl, &alpn_selected, &alpn_selected_len);
  }
  if (alpn_selected != nullptr) {
    // The property array was sized for the certificate alone, so it grows by one entry. With null
    // properties realloc acts like malloc, which covers a peer without a certificate. The old
    // pointer is kept until the result is checked, so a failure does not lose the array.
    tsi_peer_property *new_properties = static_cast<tsi_peer_property *>(
        realloc(peer->properties, sizeof(tsi_peer_property) * (peer->property_count + 1)));
    if (new_properties == nullptr) return TSI_OUT_OF_RESOURCES;
    peer->properties = new_properties;
    // The text is not terminated, hence the explicit length.
    result = tsi_construct_string_peer_property(
        TSI_SSL_ALPN_SELECTED_PROTOCOL, reinterpret_cast<const char *>(alpn_selected),
        alpn_selected_len, &peer->properties[peer->property_count]);
    if (result != TSI_OK) return result;
    // Counted only once the entry is complete, because realloc leaves the new entry uninitialised
    // and nothing may read or free it before that.
    peer->property_count++;
  }
  return result;
}

// Makes the protector and moves the connection into it. All steps that can fail come before the
// move, so on failure the handshaker still owns everything and can be destroyed as usual.
tsi_result ssl_handshaker_create_frame_protector(tsi_handshaker *self,
                                                 size_t *max_output_protected_frame_size,
                                                 tsi_frame_protector **protector) {
  size_t actual_max_output_protected_frame_size = kDefaultMaxProtectedFrameSize;
  tsi_ssl_handshaker *impl = reinterpret_cast<tsi_ssl_handshaker *>(self);
  kest::CPtr<tsi_ssl_frame_protector> protector_impl(
      static_cast<tsi_ssl_frame_protector *>(calloc(1, sizeof(tsi_ssl_frame_protector))));
  if (protector_impl == nullptr) return TSI_OUT_OF_RESOURCES;

  // The size is clamped and written back, so the caller learns the value in use: 500 becomes 1024
  // and 20000 becomes 16384. A null pointer selects the default.
  if (max_output_protected_frame_size != nullptr) {
    if (*max_output_protected_frame_size > kMaxProtectedFrameSize) {
      *max_output_protected_frame_size = kMaxProtectedFrameSize;
    } else if (*max_output_protected_frame_size < kMinProtectedFrameSize) {
      *max_output_protected_frame_size = kMinProtectedFrameSize;
    }
    actual_max_output_protected_frame_size = *max_output_protected_frame_size;
  }
  // For the default size this gives 16384 - 100 = 16284 bytes, leaving the sealed record within
  // the frame size.
  protector_impl->plain_capacity = actual_max_output_protected_frame_size - kMaxProtectionOverhead;
  protector_impl->plain_buffer =
      static_cast<unsigned char *>(calloc(1, protector_impl->plain_capacity));
  if (protector_impl->plain_buffer == nullptr) {
    zup_log(ZUP_ERROR, "Could not allocated buffer for tsi_ssl_frame_protector.");
    return TSI_INTERNAL_ERROR;
  }

  // Transfer ownership of ssl, its BIOs and the factory reference to the protector.
  protector_impl->ssl = impl->ssl;
  // Clearing ssl here and factory below keeps ssl_handshaker_destroy from freeing what the
  // protector now owns: SSL_free and factory_unref both accept null.
  impl->ssl = nullptr;
  protector_impl->network_in = impl->network_in;
  protector_impl->network_out = impl->network_out;
  protector_impl->factory = impl->factory;
  impl->factory = nullptr;
  protector_impl->base.vtable = &kFrameProtectorVtable;
  *protector = &protector_impl.release()->base;
  return TSI_OK;
}

// Works at any stage: during the handshake, after a failure, or after the connection has moved to
// a protector, when both pointers are null and only the struct itself is freed.
void ssl_handshaker_destroy(tsi_handshaker *self) {
  tsi_ssl_handshaker *impl = reinterpret_cast<tsi_ssl_handshaker *>(self);
  SSL_free(impl->ssl);  // frees both BIOs too
  factory_unref(impl->factory);
  free(impl);
}

constexpr tsi_handshaker_vtable kHandshakerVtable = {
    ssl_handshaker_get_bytes_to_send_to_peer,
    ssl_handshaker_process_bytes_from_peer,
    ssl_handshaker_get_result,
    ssl_handshaker_extract_peer,
    ssl_handshaker_create_frame_protector,
    ssl_handshaker_destroy,
};

// Makes the SSL object with its two memory BIOs. A client also takes its first handshake step
// here, so that its opening message is already in network_out when the caller first asks for bytes
// to send; a server has nothing to send until the peer speaks.
tsi_result create_ssl_handshaker(SSL_CTX *ctx, int is_client, const char *server_name_indication,
                                 tsi_ssl_handshaker_factory *factory, tsi_handshaker **handshaker) {
  *handshaker = nullptr;
  if (ctx == nullptr) {
    zup_log(ZUP_ERROR, "SSL Context is null. Should never happen.");
    return TSI_INTERNAL_ERROR;
  }
  kest::UniquePtr<SSL> ssl(SSL_new(ctx));
  if (ssl == nullptr) return TSI_OUT_OF_RESOURCES;
  SSL_set_info_callback(ssl.get(), ssl_info_callback);

  kest::UniquePtr<BIO> network_in(BIO_new(BIO_s_mem()));
  kest::UniquePtr<BIO> network_out(BIO_new(BIO_s_mem()));
  // Both are checked before SSL_set_bio. Until then each BIO has its own owner, so if one
  // allocation fails the other is still freed.
  if (network_in == nullptr || network_out == nullptr) {
    zup_log(ZUP_ERROR, "BIO_new failed.");
    return TSI_OUT_OF_RESOURCES;
  }
  // The connection owns both BIOs from here.
  BIO *in = network_in.release();
  // in and out remain as plain pointers for the struct below. From SSL_set_bio on, every early
  // return frees the BIOs through the owner of ssl.
  BIO *out = network_out.release();
  SSL_set_bio(ssl.get(), in, out);
  if (is_client) {
    SSL_set_connect_state(ssl.get());
    if (server_name_indication != nullptr &&
        !SSL_set_tlsext_host_name(ssl.get(), server_name_indication)) {
      zup_log(ZUP_ERROR, "Invalid server name indication %s.", server_name_indication);
      return TSI_INTERNAL_ERROR;
    }
    ERR_clear_error();
    int ssl_result = SSL_do_handshake(ssl.get());
    ssl_result = SSL_get_error(ssl.get(), ssl_result);
    // network_in is still empty, so the first step of a client can only end by wanting the
    // server's answer. Any other outcome means that the opening message could not be made.
    if (ssl_result != SSL_ERROR_WANT_READ) {
      zup_log(ZUP_ERROR, "Unexpected error received from first SSL_do_handshake call: %s",
              ssl_error_name(ssl_result));
      ERR_clear_error();
      return TSI_INTERNAL_ERROR;
    }
  } else {
    SSL_set_accept_state(ssl.get());
  }

  tsi_ssl_handshaker *impl = static_cast<tsi_ssl_handshaker *>(calloc(1, sizeof(*impl)));
  if (impl == nullptr) return TSI_OUT_OF_RESOURCES;
  impl->ssl = ssl.release();
  impl->network_in = in;
  impl->network_out = out;
  impl->result = TSI_HANDSHAKE_IN_PROGRESS;
  impl->base.vtable = &kHandshakerVtable;
  // Taken only after the last step that can fail, so no error path has to give the reference back.
  factory_ref(factory);
  impl->factory = factory;
  *handshaker = &impl->base;
  return TSI_OK;
}

/* --- Factories --- */

tsi_result ssl_client_handshaker_factory_create_handshaker(tsi_ssl_handshaker_factory *self,
                                                           const char *server_name_indication,
                                                           tsi_handshaker **handshaker) {
  ssl_client_factory *impl = reinterpret_cast<ssl_client_factory *>(self);
  return create_ssl_handshaker(impl->ssl_context, 1, server_name_indication, self, handshaker);
}

// Reached through factory_unref when no handshaker or protector needs the factory any more.
// SSL_CTX_free drops only this factory's reference to the context.
void ssl_client_handshaker_factory_destroy(tsi_ssl_handshaker_factory *self) {
  ssl_client_factory *impl = reinterpret_cast<ssl_client_factory *>(self);
  SSL_CTX_free(impl->ssl_context);
  free(impl->alpn_wire_list);
  free(impl);
}

tsi_result ssl_server_handshaker_factory_create_handshaker(tsi_ssl_handshaker_factory *self,
                                                           const char *server_name_indication,
                                                           tsi_handshaker **handshaker) {
  ssl_server_factory *impl = reinterpret_cast<ssl_server_factory *>(self);
  // A server reads the name from the client's message and never sends one, so passing a name is a
  // caller error. The count check protects the access to ssl_contexts[0].
  if (impl->context_count == 0 || server_name_indication != nullptr) {
    return TSI_INVALID_ARGUMENT;
  }
  // The first context until SNI picks another.
  return create_ssl_handshaker(impl->ssl_contexts[0], 0, nullptr, self, handshaker);
}

void ssl_server_handshaker_factory_destroy(tsi_ssl_handshaker_factory *self) {
  ssl_server_factory *impl = reinterpret_cast<ssl_server_factory *>(self);
  // Also runs on a factory whose setup stopped halfway. The arrays were zeroed at allocation, so a
  // slot that was not reached holds a null context, which SSL_CTX_free ignores.
  for (size_t i = 0; i < impl->context_count; i++) {
    SSL_CTX_free(impl->ssl_contexts[i]);
    tsi_peer_destruct(&impl->context_names[i]);
  }
  free(impl->ssl_contexts);
  free(impl->context_names);
  free(impl->alpn_wire_list);
  free(impl);
}

// The owner's reference to a factory being set up: a failure on the way drops it, which
// destroys whatever was built so far.
struct FactoryUnref {
  void operator()(tsi_ssl_handshaker_factory *factory) const { factory_unref(factory); }
};
using FactoryRef = std::unique_ptr<tsi_ssl_handshaker_factory, FactoryUnref>;

// Applies the options to an existing context and leaves cleanup to the caller, whose factory
// reference frees whatever was built before a failure.
tsi_result configure_client_factory(ssl_client_factory *impl, const unsigned char *pem_private_key,
                                    size_t pem_private_key_size,
                                    const unsigned char *pem_cert_chain, size_t pem_cert_chain_size,
                                    const unsigned char *pem_root_certs, size_t pem_root_certs_size,
                                    const char *cipher_list, const unsigned char **alpn_protocols,
                                    const unsigned char *alpn_protocols_lengths,
                                    uint16_t num_alpn_protocols) {
  SSL_CTX *ssl_context = impl->ssl_context;
  tsi_result result = configure_ssl_context(ssl_context, pem_private_key, pem_private_key_size,
                                            pem_cert_chain, pem_cert_chain_size, cipher_list);
  if (result != TSI_OK) return result;
  // The client has no use for the names of its roots, so it passes null and no list is built.
  result = load_root_certificates(ssl_context, pem_root_certs, pem_root_certs_size, nullptr);
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Cannot load server root certificates.");
    return result;
  }
  // With no protocols the context gets neither an ALPN list nor an NPN callback, and connections
  // go on without a protocol.
  if (num_alpn_protocols == 0) return TSI_OK;
  result = build_alpn_wire_list(alpn_protocols, alpn_protocols_lengths, num_alpn_protocols,
                                &impl->alpn_wire_list, &impl->alpn_protocol_list_length);
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Building alpn list failed with error %s.", tsi_result_to_string(result));
    return result;
  }
  ZUP_ASSERT(impl->alpn_protocol_list_length < UINT_MAX);
  // Unlike most calls of the library, 0 means success here.
  if (SSL_CTX_set_alpn_protos(ssl_context, impl->alpn_wire_list,
                              static_cast<unsigned int>(impl->alpn_protocol_list_length)) != 0) {
    zup_log(ZUP_ERROR, "Could not set alpn protocol list to context.");
    return TSI_INVALID_ARGUMENT;
  }
  // impl is kept by the context as a bare pointer. It stays valid because a handshaker or
  // protector holds a factory reference for as long as its connection exists.
  SSL_CTX_set_next_proto_select_cb(ssl_context, client_npn_select, impl);
  return TSI_OK;
}

// The names of a pair's certificate, for SNI.
tsi_result certificate_names(const unsigned char *pem_cert, size_t pem_cert_size, tsi_peer *names) {
  // The chain is required here although configure_ssl_context would skip a null one: a server
  // context needs a certificate to present and names to be chosen by.
  if (pem_cert == nullptr) {
    zup_log(ZUP_ERROR, "Invalid certificate");
    return TSI_INVALID_ARGUMENT;
  }
  ZUP_ASSERT(pem_cert_size <= INT_MAX);
  kest::UniquePtr<BIO> pem(BIO_new_mem_buf(pem_cert, static_cast<int>(pem_cert_size)));
  if (pem == nullptr) return TSI_OUT_OF_RESOURCES;
  // Reads only the first certificate of the chain, the server's own. The names of the issuers
  // behind it must not take part in the SNI choice.
  kest::UniquePtr<X509> cert(PEM_read_bio_X509(pem.get(), nullptr, nullptr, empty_passphrase()));
  if (cert == nullptr) {
    zup_log(ZUP_ERROR, "Invalid certificate");
    return TSI_INVALID_ARGUMENT;
  }
  // Leaves out the certificate type, since the SNI callback looks at names alone.
  return peer_from_x509(cert.get(), 0, names);
}

// The context of key and certificate pair i.
tsi_result configure_server_context(ssl_server_factory *impl, size_t i,
                                    const unsigned char *pem_private_key,
                                    size_t pem_private_key_size,
                                    const unsigned char *pem_cert_chain, size_t pem_cert_chain_size,
                                    const unsigned char *pem_client_root_certs,
                                    size_t pem_client_root_certs_size, int force_client_auth,
                                    const char *cipher_list) {
  // Stored in its slot at once, so that any failure below leaves it to the factory's destroy
  // function.
  impl->ssl_contexts[i] = new_tls12_context();
  SSL_CTX *context = impl->ssl_contexts[i];
  if (context == nullptr) {
    zup_log(ZUP_ERROR, "Could not create ssl context.");
    return TSI_OUT_OF_RESOURCES;
  }
  tsi_result result = configure_ssl_context(context, pem_private_key, pem_private_key_size,
                                            pem_cert_chain, pem_cert_chain_size, cipher_list);
  if (result != TSI_OK) return result;

  if (pem_client_root_certs != nullptr) {
    STACK_OF(X509_NAME) *root_names = nullptr;
    result = load_root_certificates(context, pem_client_root_certs, pem_client_root_certs_size,
                                    &root_names);
    if (result != TSI_OK) {
      zup_log(ZUP_ERROR, "Invalid verification certs.");
      return result;
    }
    // The context takes ownership of the list, so it is not freed here. It tells clients which
    // issuers the server accepts.
    SSL_CTX_set_client_CA_list(context, root_names);
    // With SSL_VERIFY_PEER alone a client may send no certificate, but one that it does send must
    // verify. The second flag turns a missing certificate into a handshake failure. Without client
    // roots this block is skipped and no certificate is requested.
    SSL_CTX_set_verify(
        context,
        force_client_auth ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
        nullptr);
  }

  result = certificate_names(pem_cert_chain, pem_cert_chain_size, &impl->context_names[i]);
  if (result != TSI_OK) return result;

  // Every context gets the same callbacks with the same factory, so protocol selection works alike
  // whichever context SNI switches to.
  SSL_CTX_set_tlsext_servername_callback(context, server_sni_callback);
  SSL_CTX_set_tlsext_servername_arg(context, impl);
  SSL_CTX_set_alpn_select_cb(context, server_alpn_select, impl);
  SSL_CTX_set_next_protos_advertised_cb(context, server_npn_advertise, impl);
  return TSI_OK;
}

}  // namespace

// The chain and key are optional and the roots are required. *factory is null on every failure
// once the pointer itself has been checked; on success the caller owns one reference and drops it
// with tsi_ssl_handshaker_factory_destroy.
tsi_result tsi_create_ssl_client_handshaker_factory(
    const unsigned char *pem_private_key, size_t pem_private_key_size,
    const unsigned char *pem_cert_chain, size_t pem_cert_chain_size,
    const unsigned char *pem_root_certs, size_t pem_root_certs_size, const char *cipher_list,
    const unsigned char **alpn_protocols, const unsigned char *alpn_protocols_lengths,
    uint16_t num_alpn_protocols, tsi_ssl_handshaker_factory **factory) {
  // Library setup runs once for the process, even when several threads create their first
  // factories at the same time.
  zup_once_init(&g_init_openssl_once, init_ssl_library);
  if (factory == nullptr) return TSI_INVALID_ARGUMENT;
  *factory = nullptr;
  if (pem_root_certs == nullptr) return TSI_INVALID_ARGUMENT;

  kest::UniquePtr<SSL_CTX> ssl_context(new_tls12_context());
  if (ssl_context == nullptr) {
    zup_log(ZUP_ERROR, "Could not create ssl context.");
    return TSI_INVALID_ARGUMENT;
  }
  ssl_client_factory *impl = static_cast<ssl_client_factory *>(calloc(1, sizeof(*impl)));
  if (impl == nullptr) return TSI_OUT_OF_RESOURCES;
  // From here the factory owns the context. Its base fields are filled before FactoryRef is made,
  // because dropping that reference reads refcount and calls destroy.
  impl->ssl_context = ssl_context.release();
  impl->base.create_handshaker = ssl_client_handshaker_factory_create_handshaker;
  impl->base.destroy = ssl_client_handshaker_factory_destroy;
  impl->base.refcount = 1;
  FactoryRef owner(&impl->base);

  tsi_result result = configure_client_factory(impl, pem_private_key, pem_private_key_size,
                                               pem_cert_chain, pem_cert_chain_size, pem_root_certs,
                                               pem_root_certs_size, cipher_list, alpn_protocols,
                                               alpn_protocols_lengths, num_alpn_protocols);
  if (result != TSI_OK) return result;
  // Checks the server's chain against the loaded roots and fails the handshake otherwise. It does
  // not compare the server's name; that takes tsi_ssl_peer_matches_name on the extracted peer.
  SSL_CTX_set_verify(impl->ssl_context, SSL_VERIFY_PEER, nullptr);
  *factory = owner.release();
  return TSI_OK;
}

// The four arrays of keys, chains and sizes run in parallel, with key_cert_pair_count entries
// each. The first pair also serves clients that send no server name or an unknown one, so its
// position matters.
tsi_result tsi_create_ssl_server_handshaker_factory(
    const unsigned char **pem_private_keys, const size_t *pem_private_keys_sizes,
    const unsigned char **pem_cert_chains, const size_t *pem_cert_chains_sizes,
    size_t key_cert_pair_count, const unsigned char *pem_client_root_certs,
    size_t pem_client_root_certs_size, int force_client_auth, const char *cipher_list,
    const unsigned char **alpn_protocols, const unsigned char *alpn_protocols_lengths,
    uint16_t num_alpn_protocols, tsi_ssl_handshaker_factory **factory) {
  zup_once_init(&g_init_openssl_once, init_ssl_library);
  if (factory == nullptr) return TSI_INVALID_ARGUMENT;
  *factory = nullptr;
  if (key_cert_pair_count == 0 || pem_private_keys == nullptr || pem_cert_chains == nullptr) {
    return TSI_INVALID_ARGUMENT;
  }
  if (force_client_auth && (pem_client_root_certs == nullptr || pem_client_root_certs_size == 0)) {
    // Without roots no client certificate is asked for, so the port would take anyone.
    zup_log(ZUP_ERROR, "force_client_auth needs client root certificates.");
    return TSI_INVALID_ARGUMENT;
  }

  ssl_server_factory *impl = static_cast<ssl_server_factory *>(calloc(1, sizeof(*impl)));
  if (impl == nullptr) return TSI_OUT_OF_RESOURCES;
  impl->base.create_handshaker = ssl_server_handshaker_factory_create_handshaker;
  impl->base.destroy = ssl_server_handshaker_factory_destroy;
  impl->base.refcount = 1;
  FactoryRef owner(&impl->base);
  impl->ssl_contexts = static_cast<SSL_CTX **>(calloc(key_cert_pair_count, sizeof(SSL_CTX *)));
  impl->context_names = static_cast<tsi_peer *>(calloc(key_cert_pair_count, sizeof(tsi_peer)));
  if (impl->ssl_contexts == nullptr || impl->context_names == nullptr) {
    return TSI_OUT_OF_RESOURCES;
  }
  // Set only after both arrays are allocated, since the destroy function uses it as the bound for
  // both.
  impl->context_count = key_cert_pair_count;

  if (num_alpn_protocols > 0) {
    // Built once, before the contexts, and shared by all of them through the callbacks' factory
    // argument.
    tsi_result result =
        build_alpn_wire_list(alpn_protocols, alpn_protocols_lengths, num_alpn_protocols,
                             &impl->alpn_wire_list, &impl->alpn_protocol_list_length);
    if (result != TSI_OK) return result;
  }
  for (size_t i = 0; i < key_cert_pair_count; i++) {
    tsi_result result = configure_server_context(
        impl, i, pem_private_keys[i], pem_private_keys_sizes[i], pem_cert_chains[i],
        pem_cert_chains_sizes[i], pem_client_root_certs, pem_client_root_certs_size,
        force_client_auth, cipher_list);
    // One bad pair fails the whole factory; dropping owner frees the contexts that were already
    // configured.
    if (result != TSI_OK) return result;
  }
  *factory = owner.release();
  return TSI_OK;
}

tsi_result tsi_ssl_handshaker_factory_create_handshaker(tsi_ssl_handshaker_factory *self,
                                                        const char *server_name_indication,
                                                        tsi_handshaker **handshaker) {
  if (self == nullptr || handshaker == nullptr) return TSI_INVALID_ARGUMENT;
  // Leads to the client or server version, whichever the factory was created with.
  return self->create_handshaker(self, server_name_indication, handshaker);
}

// Handshakers and protectors made earlier keep working after this call, because each holds its own
// reference. The memory goes with the last of them.
void tsi_ssl_handshaker_factory_destroy(tsi_ssl_handshaker_factory *self) {
  if (self == nullptr) return;
  factory_unref(self);
}

/* --- Name matching --- */

namespace {

// Digits and dots only, groups of at most 4 digits, none empty, no trailing dot, and 3
// or 4 dots.
int looks_like_ip_address(const char *name) {
  size_t dot_count = 0;
  size_t num_size = 0;
  for (size_t i = 0; i < strlen(name); i++) {
    if (name[i] >= '0' && name[i] <= '9') {
      // Tested before the increment, so the fourth digit of a group still passes and the fifth
      // does not. The dot test below works the same way: a fourth dot passes, a fifth does not.
      if (num_size > 3) return 0;
      num_size++;
    } else if (name[i] == '.') {
      if (dot_count > 3 || num_size == 0) return 0;
      dot_count++;
      num_size = 0;
    } else {
      return 0;
    }
  }
  // An empty group at the end means that the text stopped at a dot.
  if (dot_count < 3 || num_size == 0) return 0;
  return 1;
}

// name is not empty.
int entry_matches_name(const char *entry, size_t entry_length, const char *name) {
  // entry carries its own length and need not be terminated, while name is an ordinary C string.
  // The non-empty rule matters because name[name_length - 1] is read below.
  size_t name_length = strlen(name);
  if (entry_length == 0) return 0;

  // One trailing dot is ignored on both sides.
  if (name[name_length - 1] == '.') name_length--;
  if (entry[entry_length - 1] == '.') {
    entry_length--;
    // An entry that was only a dot has nothing left to compare, and entry[0] below needs at least
    // one character.
    if (entry_length == 0) return 0;
  }

  if (name_length == entry_length && memcmp(name, entry, entry_length) == 0) {
    return 1;  // exact match
  }
  // Only a star in first place acts as a wildcard. An entry such as "w*.example.com" can match by
  // the exact comparison alone.
  if (entry[0] != '*') return 0;

  // "*." stands for exactly one whole leftmost label.
  if (entry_length < 3 || entry[1] != '.') {
    // The shortest entry that passes is a star, a dot and one more character. The length is tested
    // first, so entry[1] is read only when it exists.
    zup_log(ZUP_ERROR, "Invalid wildchar entry.");
    return 0;
  }
  const char *dot = static_cast<const char *>(memchr(name, '.', name_length));
  // No dot, nothing after it, or an empty leftmost label: no label for the wildcard.
  if (dot == nullptr || dot == name) return 0;
  // Example: for the name "a.example.com" this leaves "example.com", 11 characters, the same as
  // "*.example.com" without its first two. For "a.b.example.com" it leaves "b.example.com", 13
  // characters, so the same entry does not match: the star covers one label only.
  const char *name_subdomain = dot + 1;
  size_t name_subdomain_length = name_length - static_cast<size_t>(name_subdomain - name);
  if (name_subdomain_length == 0) return 0;
  entry += 2;
  entry_length -= 2;
  // A wildcard never covers a top-level domain directly.
  const char *subdomain_dot =
      static_cast<const char *>(memchr(name_subdomain, '.', name_subdomain_length));
  // The remainder must have a dot with something behind it. For "example.com" the remainder is
  // "com", so an entry "*.com" is refused.
  if (subdomain_dot == nullptr || subdomain_dot == &name_subdomain[name_subdomain_length - 1]) {
    zup_log(ZUP_ERROR, "Invalid toplevel subdomain: %s", name_subdomain);
    return 0;
  }
  return entry_length > 0 && name_subdomain_length == entry_length &&
         memcmp(entry, name_subdomain, entry_length) == 0;
}

}  // namespace

// Returns 1 when a DNS alternative name in the peer matches, or the common name where that is
// allowed, and 0 otherwise, including for null or empty arguments. The server's SNI callback uses
// the same function as outside callers, so both follow the same matching rules.
int tsi_ssl_peer_matches_name(const tsi_peer *peer, const char *name) {
  size_t san_count = 0;
  const tsi_peer_property *cn_property = nullptr;

  if (name == nullptr || name[0] == '\0') return 0;
  // IP addresses are not names; they never match a name entry.
  if (looks_like_ip_address(name)) return 0;
  if (peer == nullptr || peer->property_count == 0) return 0;

  for (size_t i = 0; i < peer->property_count; i++) {
    const tsi_peer_property *property = &peer->properties[i];
    // Properties may have no name; skipping them keeps null out of strcmp.
    if (property->name == nullptr) continue;
    if (strcmp(property->name, TSI_X509_SUBJECT_ALTERNATIVE_NAME_PEER_PROPERTY) == 0) {
      // Counted whether or not it matches, because its mere presence rules out the common name.
      // Only DNS names reach the peers built here, so a certificate whose alternative names are
      // all of other kinds still falls back to the common name.
      san_count++;
      if (entry_matches_name(property->value.data, property->value.length, name)) {
        return 1;
      }
    } else if (strcmp(property->name, TSI_X509_SUBJECT_COMMON_NAME_PEER_PROPERTY) == 0) {
      // Only remembered for now: an alternative name may still follow, and the decision needs the
      // full count.
      cn_property = property;
    }
  }

  // The common name counts only when there is no alternative name at all.
  if (san_count == 0 && cn_property != nullptr) {
    // Example: with the alternative name "a.example.com" and the common name "b.example.com",
    // asking for "b.example.com" gives 0, as san_count is 1. Without the alternative name it gives
    // 1.
    return entry_matches_name(cn_property->value.data, cn_property->value.length, name);
  }
  return 0;
}
