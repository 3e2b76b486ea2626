// test-labels: threaded
// test-timeout: 120
// Default credentials from the environment file, the well-known file and the metadata
// server probe, each served by the HTTP stub.
#include "src/core/security/default_credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>

#include "src/core/channel/channel_args.h"
#include "src/core/security/security_connector.h"
#include "test/core/security/credentials_fixture.h"
#include "test/core/util/http_stub.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/subprocess_util.h"

namespace {

using kest_test::HttpStub;
using kest_test::MetadataAnswer;

constexpr char kRefreshToken[] =
    R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";

// Builds a service account file around a new RSA key. Each call runs openssl, so two calls give
// two different keys.
std::string KeyFile() {
  const std::string pem = kest_test::RunCommand(
                              "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                              "2>/dev/null")
                              .out;
  std::string quoted;
  // A JSON string cannot hold a raw line break, so each one becomes a backslash and an n. PEM text
  // has no quotes or backslashes, so nothing else needs escaping.
  for (char ch : pem) quoted += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return "{\"type\":\"service_account\",\"private_key_id\":\"k1\",\"client_id\":\"c\","
         "\"client_email\":\"x@sa.test\",\"private_key\":\"" +
         quoted + "\"}";
}

// Gives each test an empty home folder, no credential variables and an empty cache, so that a
// result can come only from what the test itself sets up.
class DefaultCredentialsTest : public kest_test::CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters.
    char dir[] = "/tmp/kest_home_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    for (const char *v : {"ULVANE_APPLICATION_CREDENTIALS", "APPDATA", "XDG_CONFIG_HOME"}) {
      unsetenv(v);
    }
    setenv("HOME", home_.c_str(), 1);
    // The default credentials are cached for the whole process; without this a test could get the
    // ones an earlier test created.
    kest_flush_cached_ulvane_default_credentials();
    // The probe goes to a port where nothing listens unless a test says otherwise.
    UpdateHosts([](kest_credentials_hosts *h) {
      // Set for every test, since the base TearDown puts the default hosts back.
      kest_credentials_hosts_copy(h->probe_host, "127.0.0.1:1");
    });
  }
  void TearDown() override {
    // Runs before the base TearDown, so cached credentials are let go while the executor is still
    // up.
    kest_flush_cached_ulvane_default_credentials();
    kest_test::RunCommand("rm -rf '" + home_ + "'");
    CredentialsTest::TearDown();
  }

  // Creates the parent folders, replaces any file already there and returns the full path. Paths
  // are put in single quotes for the shell, so relative must not contain one.
  std::string Write(const std::string &relative, const std::string &text) {
    const std::string path = home_ + "/" + relative;
    kest_test::RunCommand("mkdir -p \"$(dirname '" + path + "')\"");
    std::ofstream(path) << text;
    return path;
  }

  // The call credentials inside default channel credentials, through a TLS connector.
  static kest_call_credentials *CallCredentials(kest_channel_credentials *creds) {
    kest_channel_security_connector *sc = nullptr;
    kest_channel_args *new_args = nullptr;
    EXPECT_EQ(kest_channel_credentials_create_security_connector(creds, "localhost:443", nullptr,
                                                                 &sc, &new_args),
              KEST_SECURITY_OK);
    if (sc == nullptr) return nullptr;
    // Takes a reference before the connector goes, as the connector's own may be the last one. The
    // caller must release the result, which is null if no connector was made.
    kest_call_credentials *call = kest_call_credentials_ref(sc->request_metadata_creds);
    kest_security_connector_unref(&sc->base);
    kest_channel_args_destroy(new_args);
    return call;
  }

  std::string home_;
};

TEST_F(DefaultCredentialsTest, EnvironmentFileWithServiceAccountKey) {
  // The home folder holds no well-known file and the probe host refuses connections, so the
  // credentials can come only from this file.
  setenv("ULVANE_APPLICATION_CREDENTIALS", Write("key.json", KeyFile()).c_str(), 1);
  kest_channel_credentials *creds = kest_ulvane_default_credentials_create();
  ASSERT_NE(creds, nullptr);
  EXPECT_STREQ(creds->type, "Ssl");
  // Cached: the same record again, with its own reference.
  kest_channel_credentials *again = kest_ulvane_default_credentials_create();
  EXPECT_EQ(again, creds);
  kest_channel_credentials_release(again);
  kest_call_credentials *call = CallCredentials(creds);
  ASSERT_NE(call, nullptr);
  EXPECT_STREQ(call->type, "Jwt");
  MetadataAnswer answer;
  // The service URL becomes the audience of the token, so it has to match the one given to PyJWT
  // below.
  Get(call, &answer, "https://localhost:1/pkg.Service");
  ASSERT_EQ(answer.md.size(), 1u);
  const std::string jwt = answer.md[0].second.substr(strlen("Bearer "));
  // PyJWT reads the signed token (signature checked against the file's own key).
  kest_test::CommandResult r = kest_test::RunCommand(
      "/usr/bin/python3 -c 'import sys, json, jwt\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "key = serialization.load_pem_private_key(json.load(open(sys.argv[1]))[\"private_key\"]"
      ".encode(), None).public_key()\n"
      "c = jwt.decode(sys.stdin.read(), key, algorithms=[\"RS256\"], "
      "audience=\"https://localhost:1/pkg.Service\")\n"
      "print(c[\"exp\"] - c[\"iat\"])' " +
          home_ + "/key.json",
      jwt);
  // The token is valid for one hour: expiry minus issue time is 3600 seconds.
  EXPECT_EQ(r.out, "3600\n");
  kest_call_credentials_release(call);
  kest_channel_credentials_release(creds);
}

TEST_F(DefaultCredentialsTest, WellKnownFileWithRefreshToken) {
  std::unique_ptr<HttpStub> token_endpoint = StartTokenEndpoint();
  ASSERT_TRUE(token_endpoint->ok());
  HttpStub &stub = *token_endpoint;
  // A missing environment file is skipped.
  setenv("ULVANE_APPLICATION_CREDENTIALS", (home_ + "/missing.json").c_str(), 1);
  // Each case leaves just one folder variable in effect. With both columns null, HOME from SetUp
  // decides and the file is sought under .config.
  struct Case {
    const char *name;
    const char *appdata;  // relative to home, or nullptr
    const char *xdg;
    const char *file;
  } cases[] = {
      {"APPDATA", "appdata", nullptr, "appdata/nimbot/application_default_credentials.json"},
      {"XDG_CONFIG_HOME", nullptr, "xdg", "xdg/nimbot/application_default_credentials.json"},
      {"HOME/.config", nullptr, nullptr, ".config/nimbot/application_default_credentials.json"},
  };
  // Each case creates new credentials with no token yet, so each adds one refresh: 1, 2 and then 3
  // requests in all.
  int expected_requests = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without the flush the second and third cases would get the first one's cached credentials,
    // and their own files would never be read.
    kest_flush_cached_ulvane_default_credentials();
    unsetenv("APPDATA");
    unsetenv("XDG_CONFIG_HOME");
    if (c.appdata != nullptr) setenv("APPDATA", (home_ + "/" + c.appdata).c_str(), 1);
    if (c.xdg != nullptr) setenv("XDG_CONFIG_HOME", (home_ + "/" + c.xdg).c_str(), 1);
    const std::string path = Write(c.file, kRefreshToken);
    kest_test::ScopedLogCapture log;
    kest_channel_credentials *creds = kest_ulvane_default_credentials_create();
    ASSERT_NE(creds, nullptr);
    kest_call_credentials *call = CallCredentials(creds);
    ASSERT_NE(call, nullptr);
    EXPECT_STREQ(call->type, "Oauth2");
    MetadataAnswer answer;
    Get(call, &answer);
    EXPECT_EQ(answer.status, KEST_CREDENTIALS_OK);
    EXPECT_EQ(stub.requests(), ++expected_requests);
    kest_call_credentials_release(call);
    kest_channel_credentials_release(creds);
    // Leaves no file behind that a later case could pick up instead of its own.
    unlink(path.c_str());
  }
}

TEST_F(DefaultCredentialsTest, WellKnownPathNeedsAFolder) {
  // SetUp already cleared the other folder variables, so now there is nothing left to build a path
  // from.
  unsetenv("HOME");
  kest_test::ScopedLogCapture log;
  EXPECT_EQ(kest_get_well_known_ulvane_credentials_file_path_impl(), nullptr);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Could not get APPDATA environment variable."), 1u);
  // One folder variable is enough, even with HOME still unset. The folder /x need not exist, as
  // the path is only put together here; the caller frees it.
  setenv("XDG_CONFIG_HOME", "/x", 1);
  char *path = kest_get_well_known_ulvane_credentials_file_path_impl();
  EXPECT_STREQ(path, "/x/nimbot/application_default_credentials.json");
  zup_free(path);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, ""), 1u);
}

TEST_F(DefaultCredentialsTest, MetadataServerProbe) {
  struct Case {
    const char *name;
    const char *headers;
    bool found;
  } cases[] = {
      {"exact header", R"({"Metadata-Flavor": "Ulvane"})", true},
      {"no header", "{}", false},
      {"lower-case key", R"({"metadata-flavor": "Ulvane"})", false},
      {"other value", R"({"Metadata-Flavor": "ulvane"})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_flush_cached_ulvane_default_credentials();
    // The status is 200 in every case, so only the header decides. Both its name and its value
    // must match in exact case.
    HttpStub stub(std::string("{\"GET /\": {\"status\": 200, \"headers\": ") + c.headers + "}}");
    ASSERT_TRUE(stub.ok());
    UpdateHosts([&](kest_credentials_hosts *h) {
      kest_credentials_hosts_copy(h->probe_host, stub.host().c_str());
    });
    kest_test::ScopedLogCapture log;
    kest_channel_credentials *creds = kest_ulvane_default_credentials_create();
    // Creation itself waits for the probe, so the request has already been counted when it
    // returns.
    EXPECT_EQ(stub.requests(), 1);
    if (!c.found) {
      EXPECT_EQ(creds, nullptr);
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Could not create ulvane default credentials."),
                1u);
      // Probed once: the next creation fails without a request, until a flush.
      EXPECT_EQ(kest_ulvane_default_credentials_create(), nullptr);
      // The failure is remembered too, so the count stays at 1; after the flush the next attempt
      // probes again and makes it 2.
      EXPECT_EQ(stub.requests(), 1);
      kest_flush_cached_ulvane_default_credentials();
      EXPECT_EQ(kest_ulvane_default_credentials_create(), nullptr);
      EXPECT_EQ(stub.requests(), 2);
      continue;
    }
    ASSERT_NE(creds, nullptr);
    EXPECT_STREQ(creds->type, "Ssl");
    kest_call_credentials *call = CallCredentials(creds);
    ASSERT_NE(call, nullptr);
    EXPECT_STREQ(call->type, "Oauth2");
    kest_call_credentials_release(call);
    kest_channel_credentials_release(creds);
    const std::vector<std::string> log_lines = stub.request_log();
    // Building the connector and reading the type fetch no token: the probe is still the only
    // request the stub has seen.
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(log_lines[0].find("\"method\": \"GET\", \"path\": \"/\""), std::string::npos);
  }
}

TEST_F(DefaultCredentialsTest, SilentProbeHostGivesNullSoon) {
  HttpStub::Options silent;
  silent.mode = "silent";
  HttpStub stub("{}", silent);
  ASSERT_TRUE(stub.ok());
  UpdateHosts([&](kest_credentials_hosts *h) {
    kest_credentials_hosts_copy(h->probe_host, stub.host().c_str());
  });
  kest_test::ScopedLogCapture log;
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  EXPECT_EQ(kest_ulvane_default_credentials_create(), nullptr);
  // The probe has to give up by itself, as the stub never replies. The monotonic clock keeps a
  // change of the system time from affecting the result.
  EXPECT_LT(zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start).tv_sec, 5);
  // Shows that the probe did connect, so the null result comes from waiting in vain and not from a
  // refused connection.
  EXPECT_EQ(stub.accepted(), 1);
}

}  // namespace
