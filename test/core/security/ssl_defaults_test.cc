// The process-wide TLS defaults: the default roots and the cipher list.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

#include "src/core/security/security_connector.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/tsi_util.h"

namespace {

// A plain function pointer without user data serves as the callback, so these two globals carry
// the answer in and the call count out. A row must set both before it asks for the roots.
int override_calls = 0;
kest_ssl_roots_override_result override_code = KEST_SSL_ROOTS_OVERRIDE_OK;

kest_ssl_roots_override_result TestOverride(char **pem_root_certs) {
  override_calls++;
  // Only an OK answer writes the out parameter, and it gives a heap copy. A row with a failure
  // code therefore tests how the loader treats the code alone.
  if (override_code == KEST_SSL_ROOTS_OVERRIDE_OK) *pem_root_certs = zup_strdup("OVERRIDE PEM");
  return override_code;
}

// Takes over the caller's reference: the bytes are copied by length first and the slice is
// released afterwards, so the argument must not be used again.
std::string Text(zup_slice s) {
  std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
  zup_slice_unref(s);
  return out;
}

std::string TestFile(const char *name) { return std::string(KEST_TEST_DATA_DIR "/") + name; }

TEST(SslDefaultsTest, RootsTable) {
  // A writable array, because mkstemp replaces the six X characters in place. Closing the
  // descriptor without writing leaves a file that exists but holds zero bytes, which a row below
  // needs.
  char empty_path[] = "/tmp/kest_empty_rootsXXXXXX";
  int fd = mkstemp(empty_path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string ca = kest_test::ReadTsiTestFile("ca.pem");
  struct Case {
    const char *what;
    std::string env;  // empty: unset
    bool callback;
    kest_ssl_roots_override_result code;
    std::string want;
    int want_calls;
  } cases[] = {
      {"the file named by the variable", TestFile("tsi/ca.pem"), true, KEST_SSL_ROOTS_OVERRIDE_OK,
       ca, 0},
      {"a missing file falls to the callback", TestFile("tsi/missing.pem"), true,
       KEST_SSL_ROOTS_OVERRIDE_OK, "OVERRIDE PEM", 1},
      {"an empty file falls to the callback", empty_path, true, KEST_SSL_ROOTS_OVERRIDE_OK,
       "OVERRIDE PEM", 1},
      {"no variable: the callback", "", true, KEST_SSL_ROOTS_OVERRIDE_OK, "OVERRIDE PEM", 1},
      {"a permanent failure gives none", "", true, KEST_SSL_ROOTS_OVERRIDE_FAIL_PERMANENTLY, "", 1},
      {"a failure tries the installed file (absent here)", "", true, KEST_SSL_ROOTS_OVERRIDE_FAIL,
       "", 1},
      {"nothing at all", "", false, KEST_SSL_ROOTS_OVERRIDE_OK, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kest_test::ScopedLogCapture log;  // the loader logs missing files
    if (c.env.empty()) {
      unsetenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH");
    } else {
      setenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH", c.env.c_str(), 1);
    }
    // Reset for each row, or the count would carry over: after the missing-file row's one call,
    // the empty-file row would read 2 instead of 1.
    override_calls = 0;
    override_code = c.code;
    kest_set_ssl_roots_override_callback(c.callback ? TestOverride : nullptr);
    // The rows want different roots within one process, which works only because this call loads
    // them afresh and does not go through the cached value.
    EXPECT_EQ(Text(kest_get_default_ssl_roots_for_testing()), c.want);
    EXPECT_EQ(override_calls, c.want_calls);
  }
  // The callback and the variable belong to the whole process, so both are cleared for the tests
  // that run after this one.
  kest_set_ssl_roots_override_callback(nullptr);
  unsetenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH");
  unlink(empty_path);
}

// The cached values are computed once per process, so each case runs in a child.
TEST(SslDefaultsDeathTest, CachedRootsAndCiphers) {
  // The child reports through its exit code, since a failed expectation inside it would not reach
  // the parent. It exits with 0 only if creating the connector fails and the default roots have
  // size 0; the message is matched against the child's stderr.
  EXPECT_EXIT(
      {
        unsetenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH");
        kest_ssl_config config;
        memset(&config, 0, sizeof(config));
        kest_channel_security_connector *sc = nullptr;
        kest_security_status status =
            kest_ssl_channel_security_connector_create(nullptr, &config, "x", nullptr, &sc);
        const unsigned char *roots = nullptr;
        exit(status == KEST_SECURITY_ERROR && kest_get_default_ssl_roots(&roots) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Could not get default pem root certs.");
  // Comparing the two pointers, not just the sizes, shows that the second call returns the same
  // buffer. The 27 compared bytes are the full length of the PEM opening line.
  EXPECT_EXIT(
      {
        setenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH", KEST_TEST_DATA_DIR "/tsi/ca.pem", 1);
        const unsigned char *roots = nullptr;
        size_t size = kest_get_default_ssl_roots(&roots);
        // Read once: a later change of the variable is not seen.
        unsetenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH");
        const unsigned char *again = nullptr;
        bool ok = size > 0 && kest_get_default_ssl_roots(&again) == size && again == roots &&
                  memcmp(roots, "-----BEGIN CERTIFICATE-----", 27) == 0;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  struct CipherCase {
    const char *env;  // nullptr: unset
    const char *want;
  } ciphers[] = {
      {nullptr,
       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
  };
  for (const CipherCase &c : ciphers) {
    // The variable is altered between the two calls, so an equal pointer proves that the second
    // one did not read the environment again. Each row needs its own child because the first call
    // fixes the list.
    EXPECT_EXIT(
        {
          if (c.env == nullptr) {
            unsetenv("KEST_SSL_CIPHER_SUITES");
          } else {
            setenv("KEST_SSL_CIPHER_SUITES", c.env, 1);
          }
          const char *first = kest_ssl_cipher_suites();
          setenv("KEST_SSL_CIPHER_SUITES", "changed", 1);
          exit(strcmp(first, c.want) == 0 && kest_ssl_cipher_suites() == first ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
