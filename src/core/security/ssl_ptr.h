#ifndef KEST_CORE_SECURITY_SSL_PTR_H
#define KEST_CORE_SECURITY_SSL_PTR_H

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <kest/support/alloc.h>

/* Owners of the OpenSSL objects and zup_malloc'd buffers that credentials and the JWT
   verifier hold while they work; every early return frees what was made so far. */
namespace kest_security {

template <typename T, void (*Free)(T *)>
struct SslDeleter {
  void operator()(T *p) const { Free(p); }
};

using BioPtr = std::unique_ptr<BIO, SslDeleter<BIO, BIO_free_all>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, SslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, SslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, SslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, SslDeleter<X509, X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, SslDeleter<BIGNUM, BN_free>>;
using ParamBldPtr =
    std::unique_ptr<OSSL_PARAM_BLD, SslDeleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using OsslParamPtr = std::unique_ptr<OSSL_PARAM, SslDeleter<OSSL_PARAM, OSSL_PARAM_free>>;

struct ZupFree {
  void operator()(void *p) const { zup_free(p); }
};
template <typename T>
using ZupPtr = std::unique_ptr<T, ZupFree>;

}  // namespace kest_security

#endif
