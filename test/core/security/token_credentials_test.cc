// test-labels: threaded
// The access-token, IAM, plugin and JWT call credentials, asked directly.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>

#include "src/core/debug/api_trace.h"
#include "src/core/security/jwt_credentials.h"
#include "test/core/security/credentials_fixture.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/subprocess_util.h"

namespace {

using kest_test::MetadataAnswer;
using Md = std::vector<std::pair<std::string, std::string>>;

class TokenCredentialsTest : public kest_test::CredentialsTest {};

// The answer is compared as an ordered vector, so the access token's header must come before the
// two IAM headers, following the order in which the composite was given its parts.
TEST_F(TokenCredentialsTest, AccessTokenAndIamInCompositeOrder) {
  kest_test::ScopedLogCapture log;
  kest_call_credentials *access = kest_access_token_credentials_create("T1", nullptr);
  kest_call_credentials *iam = kest_ulvane_iam_credentials_create("IAMTOK", "sel", nullptr);
  EXPECT_STREQ(access->type, "Oauth2");
  EXPECT_STREQ(iam->type, "Iam");
  kest_call_credentials *both = kest_composite_call_credentials_create(access, iam, nullptr);
  MetadataAnswer answer;
  Get(both, &answer);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_OK);
  EXPECT_EQ(answer.md, (Md{{"authorization", "Bearer T1"},
                           {"x-ulva-iam-authorization-token", "IAMTOK"},
                           {"x-ulva-iam-authority-selector", "sel"}}));
  // Creating the composite does not use up the caller's references to its parts, so all three
  // objects are released here.
  kest_call_credentials_release(both);
  kest_call_credentials_release(access);
  kest_call_credentials_release(iam);
}

// The api trace names the constructors without their secrets.
TEST_F(TokenCredentialsTest, TracesCarryNoSecrets) {
  // The flag is global, so its old value is kept and put back as soon as the four constructors
  // have run, before any expectation can fail.
  const int was_tracing = kest_api_trace;
  kest_api_trace = 1;
  kest_test::ScopedLogCapture log;
  kest_call_credentials *a = kest_access_token_credentials_create("SECRET-AT", nullptr);
  kest_call_credentials *i = kest_ulvane_iam_credentials_create("SECRET-IAM", "sel", nullptr);
  kest_call_credentials *r = kest_ulvane_refresh_token_credentials_create(
      R"({"type":"authorized_user","client_id":"c","client_secret":"SECRET-CS",)"
      R"("refresh_token":"SECRET-RT"})",
      nullptr);
  kest_call_credentials *v = kest_ulvane_velder_credentials_create(nullptr);
  kest_api_trace = was_tracing;
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO,
                      "kest_access_token_credentials_create(access_token=<redacted>, reserved="),
            1u);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO,
                      "kest_iam_credentials_create(token=<redacted>, authority_selector=sel, "),
            1u);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO,
                      "kest_refresh_token_credentials_create(json_refresh_token=<redacted>, "),
            1u);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO, "kest_velder_credentials_create(reserved="), 1u);
  // All four secret values, SECRET-AT, SECRET-IAM, SECRET-CS and SECRET-RT, share this prefix, so
  // a single search covers them. The selector "sel" is no secret and is expected in the trace.
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO, "SECRET"), 0u);
  for (kest_call_credentials *c : {a, i, r, v}) kest_call_credentials_release(c);
}

// A plugin that answers as its mode says.
struct TestPlugin {
  enum Mode { kSync, kThread, kError, kIllegalValue, kIllegalKey, kEmpty };
  Mode mode = kSync;
  // Atomic because the release that leads to Destroy need not happen on the thread that reads the
  // count.
  std::atomic<int> destroyed{0};
  // Filled only in kThread mode. The test must join these threads before the plugin goes out of
  // scope.
  std::vector<std::thread> threads;
  std::string seen_url;

  // Notes the service URL, then runs one answer routine either before returning or later from a
  // new thread. Both paths build the same metadata, so the rows differ only in their mode and in
  // the thread that calls back.
  static void GetMetadata(void *state, kest_auth_metadata_context context,
                          kest_credentials_plugin_metadata_cb cb, void *user_data) {
    auto *p = static_cast<TestPlugin *>(state);
    p->seen_url = context.service_url;
    // Captures by value because in kThread mode it runs after GetMetadata has returned and its
    // parameters are gone. The metadata array is built inside for the same reason: it lives on the
    // answering thread's stack until the callback returns.
    auto answer = [p, cb, user_data] {
      kest_metadata md[2] = {};
      md[0].key = "x-a";
      md[0].value = "va";
      md[0].value_length = 2;
      md[1].key = "x-b-bin";
      // The value starts with a NUL byte, so its length has to be given explicitly; strlen would
      // yield 0 rather than 2.
      md[1].value = "\x00\xff";
      md[1].value_length = 2;
      switch (p->mode) {
        case kError:
          cb(user_data, nullptr, 0, KEST_STATUS_UNAUTHENTICATED, "plugin secret detail");
          return;
        case kIllegalValue:
          // The length grows to 3 along with the value. Left at 2 it would cut the entry to "v\r"
          // and lose the byte after the carriage return.
          md[0].value = "v\rx";
          md[0].value_length = 3;
          break;
        case kIllegalKey: md[0].key = "X-Upper"; break;
        case kEmpty: cb(user_data, nullptr, 0, KEST_STATUS_OK, nullptr); return;
        default: break;
      }
      cb(user_data, md, 2, KEST_STATUS_OK, nullptr);
    };
    if (p->mode == kThread) {
      // The thread gets its own copy of the closure, and the 50 ms delay makes it very likely that
      // GetMetadata has returned before the callback runs.
      p->threads.emplace_back([answer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer();
      });
    } else {
      answer();
    }
  }
  static void Destroy(void *state) { static_cast<TestPlugin *>(state)->destroyed++; }
};

// Each mode is run through a credentials object of its own. One illegal entry fails the whole
// answer: entry 1 is still legal in those two rows, yet no metadata is expected.
TEST_F(TokenCredentialsTest, PluginAnswers) {
  struct Case {
    const char *name;
    TestPlugin::Mode mode;
    kest_credentials_status status;
    Md md;
    const char *line;
  };
  const Case cases[] = {
      {"synchronous",
       TestPlugin::kSync,
       KEST_CREDENTIALS_OK,
       {{"x-a", "va"}, {"x-b-bin", std::string("\x00\xff", 2)}},
       nullptr},
      {"from a thread after 50 ms",
       TestPlugin::kThread,
       KEST_CREDENTIALS_OK,
       {{"x-a", "va"}, {"x-b-bin", std::string("\x00\xff", 2)}},
       nullptr},
      {"empty", TestPlugin::kEmpty, KEST_CREDENTIALS_OK, {}, nullptr},
      {"error",
       TestPlugin::kError,
       KEST_CREDENTIALS_ERROR,
       {},
       "Getting metadata from plugin failed with error: plugin secret detail"},
      {"CR in a value",
       TestPlugin::kIllegalValue,
       KEST_CREDENTIALS_ERROR,
       {},
       "Plugin metadata entry 0 is not a legal header."},
      {"upper-case key",
       TestPlugin::kIllegalKey,
       KEST_CREDENTIALS_ERROR,
       {},
       "Plugin metadata entry 0 is not a legal header."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the credentials because they hold its address as plugin state. It has to
    // stay alive until the release below has called Destroy.
    TestPlugin plugin;
    plugin.mode = c.mode;
    kest_metadata_credentials_plugin p = {TestPlugin::GetMetadata, TestPlugin::Destroy, &plugin,
                                          "test-plugin"};
    kest_call_credentials *creds = kest_metadata_credentials_create_from_plugin(p, nullptr);
    EXPECT_STREQ(creds->type, "test-plugin");
    kest_test::ScopedLogCapture log;
    MetadataAnswer answer;
    Get(creds, &answer, "https://h/svc");
    EXPECT_EQ(plugin.seen_url, "https://h/svc");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.md, c.md);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.line), 1u);
    } else {
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, ""), 0u);
    }
    // Destroying a std::thread that is still joinable ends the process, so the join comes before
    // the plugin leaves scope.
    for (std::thread &t : plugin.threads) t.join();
    // The state must survive as long as the credentials do, and be destroyed exactly once: the
    // count is 0 after the answer and 1 after the last release.
    EXPECT_EQ(plugin.destroyed, 0);
    kest_call_credentials_release(creds);
    EXPECT_EQ(plugin.destroyed, 1);
  }
}

// Generates a fresh 2048-bit RSA key with the openssl tool, so no private key has to be stored
// with the tests, and wraps it in the JSON of a service account.
std::string MakeKeyFile() {
  const std::string pem = kest_test::RunCommand(
                              "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                              "2>/dev/null")
                              .out;
  std::string quoted;
  for (char ch : pem) {
    // A JSON string may not contain a raw line break, so each one in the PEM text becomes a
    // backslash followed by the letter n, which the JSON parser turns back into a line break.
    if (ch == '\n') {
      quoted += "\\n";
    } else {
      quoted += ch;
    }
  }
  return "{\"type\":\"service_account\",\"private_key_id\":\"k1\",\"client_id\":\"c\","
         "\"client_email\":\"x@sa.test\",\"private_key\":\"" +
         quoted + "\"}";
}

TEST_F(TokenCredentialsTest, JwtCachedPerServiceUrlAndNeverPastItsExpiry) {
  kest_test::ScopedLogCapture log;
  // Asks for two hours, more than the maximum lifetime, so signing has to crop the value. The log
  // line about cropping then serves as a counter of signings.
  kest_call_credentials *creds = kest_service_account_jwt_access_credentials_create(
      MakeKeyFile().c_str(), zup_time_from_hours(2, ZUP_TIMESPAN), nullptr);
  ASSERT_NE(creds, nullptr);
  EXPECT_STREQ(creds->type, "Jwt");
  MetadataAnswer first, second, other;
  Get(creds, &first, "https://localhost:1/pkg.Service");
  Get(creds, &second, "https://localhost:1/pkg.Service");
  ASSERT_EQ(first.md.size(), 1u);
  EXPECT_EQ(first.md[0].first, "authorization");
  EXPECT_EQ(first.md[0].second.rfind("Bearer ", 0), 0u);
  EXPECT_EQ(first.md, second.md);
  // The token says 3600 s; the cache must not serve it any longer.
  auto *jwt = reinterpret_cast<kest_service_account_jwt_access_credentials *>(creds);
  // Computed after the token was made. The clock has only moved on since then, so an expiry of
  // signing time plus the maximum cannot lie beyond this limit.
  const zup_timespec limit =
      zup_time_add(zup_now(ZUP_CLOCK_REALTIME), kest_max_auth_token_lifetime());
  EXPECT_LE(zup_time_cmp(jwt->cached_jwt_expiration, limit), 0);
  // One line after two calls: the second was served from the cache. Equal metadata alone would
  // prove less, because two signings within the same second could give the same token.
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO, "Cropping token lifetime"), 1u);
  // Another service URL must not be given the cached token, so this call signs again and logs a
  // second cropping.
  Get(creds, &other, "https://localhost:2/pkg.Other");
  EXPECT_NE(other.md, first.md);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO, "Cropping token lifetime"), 2u);
  kest_call_credentials_release(creds);
}

TEST_F(TokenCredentialsTest, JwtSigningFailureIsAnError) {
  kest_call_credentials *creds = kest_service_account_jwt_access_credentials_create(
      MakeKeyFile().c_str(), zup_time_from_minutes(10, ZUP_TIMESPAN), nullptr);
  ASSERT_NE(creds, nullptr);
  // A lambda without captures converts to the plain function pointer wanted here. Its null result
  // stands for a failed signing.
  kest_jwt_encode_and_sign_set_override([](const kest_auth_json_key *, const char *, zup_timespec,
                                           const char *) -> char * { return nullptr; });
  MetadataAnswer answer;
  Get(creds, &answer);
  // The override is process-wide. It is removed before the expectations so that the next call, and
  // later tests, use the real signer.
  kest_jwt_encode_and_sign_set_override(nullptr);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_ERROR);
  EXPECT_TRUE(answer.md.empty());
  // The cache stayed empty: the next call signs for real.
  Get(creds, &answer);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_OK);
  kest_call_credentials_release(creds);
}

// Needs no fixture because no metadata is asked for. The JSON names its type but has no key
// fields, so creation logs one error and returns null, which leaves nothing to release.
TEST(JwtCredentialsCreateTest, InvalidKeyGivesNull) {
  kest_test::ScopedLogCapture log;
  EXPECT_EQ(kest_service_account_jwt_access_credentials_create(
                "{\"type\":\"service_account\"}", kest_max_auth_token_lifetime(), nullptr),
            nullptr);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid input for jwt credentials creation"), 1u);
}

}  // namespace
