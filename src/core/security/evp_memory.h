#ifndef KEST_CORE_SECURITY_EVP_MEMORY_H
#define KEST_CORE_SECURITY_EVP_MEMORY_H

// Owners (kest::UniquePtr) for the digest, key-building and big-number objects that
// signing and verifying JWTs use, beside those of src/core/support/memory.h.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "src/core/support/memory.h"

namespace kest {

template <>
struct Deleter<EVP_MD_CTX> {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
template <>
struct Deleter<EVP_PKEY_CTX> {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
template <>
struct Deleter<BIGNUM> {
  void operator()(BIGNUM *p) const { BN_free(p); }
};
template <>
struct Deleter<OSSL_PARAM_BLD> {
  void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
};
template <>
struct Deleter<OSSL_PARAM> {
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};

}  // namespace kest

#endif
