/*
 * Supplies the process-wide TLS defaults: the root certificates used when a channel brings none,
 * and the cipher suite list. Each is computed on first use under its own zup_once and then kept,
 * so later changes to the environment or the callback have no effect on the cached values. Roots
 * are sought in the file named by the environment, then from the override callback, then in the
 * installed file.
 */
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice.h>
#include <kest/support/sync.h>

#include "src/core/security/security_connector.h"
#include "src/core/support/env.h"
#include "src/core/support/load_file.h"

namespace {

constexpr char kDefaultRootsEnvVar[] = "KEST_DEFAULT_SSL_ROOTS_FILE_PATH";
constexpr char kInstalledRootsPath[] = "/usr/local/share/kest/roots.pem";
constexpr char kCipherSuitesEnvVar[] = "KEST_SSL_CIPHER_SUITES";
constexpr char kDefaultCipherSuites[] =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384";

kest_ssl_roots_override_callback roots_override_callback = nullptr;

zup_once roots_once = ZUP_ONCE_INIT;
zup_slice default_roots;

zup_once ciphers_once = ZUP_ONCE_INIT;
const char *cipher_suites = nullptr;

void free_override_text(void *p) { zup_free(p); }

zup_slice load_roots_file(const char *path) {
  int ok = 0;
  zup_slice roots = zup_load_file(path, 0, &ok);
  // An unreadable file and an empty one look the same to the caller, which then tries its next
  // source.
  if (ok && !ZUP_SLICE_IS_EMPTY(roots)) return roots;
  zup_slice_unref(roots);
  return zup_empty_slice();
}

zup_slice compute_default_roots() {
  zup_slice result = zup_empty_slice();
  char *path = zup_getenv(kDefaultRootsEnvVar);
  if (path != nullptr) {
    result = load_roots_file(path);
    zup_free(path);
  }
  // Starting from plain failure lets the installed file be tried when the callback is absent or
  // was not needed.
  kest_ssl_roots_override_result code = KEST_SSL_ROOTS_OVERRIDE_FAIL;
  if (ZUP_SLICE_IS_EMPTY(result) && roots_override_callback != nullptr) {
    char *pem_root_certs = nullptr;
    code = roots_override_callback(&pem_root_certs);
    if (code == KEST_SSL_ROOTS_OVERRIDE_OK) {
      ZUP_ASSERT(pem_root_certs != NULL);
      if (pem_root_certs[0] == '\0') {
        zup_free(pem_root_certs);
      } else {
        // The slice takes over the callback's string and releases it through zup_free, so the
        // callback must allocate with the matching allocator.
        result = zup_slice_new(pem_root_certs, strlen(pem_root_certs), free_override_text);
      }
    }
  }
  // A callback that reports OK with empty text still falls through to here; only a permanent
  // failure rules out the installed file.
  if (ZUP_SLICE_IS_EMPTY(result) && code != KEST_SSL_ROOTS_OVERRIDE_FAIL_PERMANENTLY) {
    result = load_roots_file(kInstalledRootsPath);
  }
  return result;
}

void init_default_roots() { default_roots = compute_default_roots(); }

void init_cipher_suites() {
  char *overridden = zup_getenv(kCipherSuitesEnvVar);
  // Kept for the life of the process.
  cipher_suites = overridden != nullptr ? overridden : kDefaultCipherSuites;
}

}  // namespace

// Must be called before the first kest_get_default_ssl_roots, which fixes the cached roots.
void kest_set_ssl_roots_override_callback(kest_ssl_roots_override_callback cb) {
  roots_override_callback = cb;
}

size_t kest_get_default_ssl_roots(const unsigned char **pem_root_certs) {
  zup_once_init(&roots_once, init_default_roots);
  *pem_root_certs = ZUP_SLICE_START_PTR(default_roots);
  return ZUP_SLICE_LENGTH(default_roots);
}

zup_slice kest_get_default_ssl_roots_for_testing(void) { return compute_default_roots(); }

const char *kest_ssl_cipher_suites(void) {
  zup_once_init(&ciphers_once, init_cipher_suites);
  return cipher_suites;
}
