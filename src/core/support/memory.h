#ifndef KEST_CORE_SUPPORT_MEMORY_H
#define KEST_CORE_SUPPORT_MEMORY_H

// Owning pointers for what the library frees by a call: zup_malloc memory, C-heap memory,
// and the TLS library's objects. A function that acquires several of them holds each in
// one of these, returns early on failure and calls release() on what it hands over, so
// no path frees by hand.

#include <stdlib.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <kest/support/alloc.h>

namespace kest {

struct ZupFree {
  void operator()(void *p) const { zup_free(p); }
};
template <typename T>
using ZupPtr = std::unique_ptr<T, ZupFree>;
using ZupString = ZupPtr<char>;

// Memory from malloc or calloc.
struct CFree {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, CFree>;

// Bytes the TLS library allocated (ASN1_STRING_to_UTF8 and the like).
struct OpenSslFree {
  void operator()(void *p) const { OPENSSL_free(p); }
};
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;

// UniquePtr<T> for a TLS library type T frees it with T's own free call.
template <typename T>
struct Deleter;
template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

#define KEST_DEFINE_DELETER(type, free_call)         \
  template <>                                        \
  struct Deleter<type> {                             \
    void operator()(type *p) const { free_call(p); } \
  }

KEST_DEFINE_DELETER(BIO, BIO_free);
KEST_DEFINE_DELETER(EVP_PKEY, EVP_PKEY_free);
KEST_DEFINE_DELETER(SSL, SSL_free);
KEST_DEFINE_DELETER(SSL_CTX, SSL_CTX_free);
KEST_DEFINE_DELETER(X509, X509_free);
KEST_DEFINE_DELETER(X509_NAME, X509_NAME_free);

#undef KEST_DEFINE_DELETER

// Stacks free their elements too.
template <>
struct Deleter<GENERAL_NAMES> {
  void operator()(GENERAL_NAMES *p) const { sk_GENERAL_NAME_pop_free(p, GENERAL_NAME_free); }
};
template <>
struct Deleter<STACK_OF(X509_NAME)> {
  void operator()(STACK_OF(X509_NAME) * p) const { sk_X509_NAME_pop_free(p, X509_NAME_free); }
};

}  // namespace kest

#endif
