// test-labels: threaded
// test-timeout: 120
// Call credentials on secure channels: a JWT read by nghttpd and checked by PyJWT and the
// openssl command, and the simple kinds seen by a secure port of the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <kest/kest.h>
#include <kest/kest_security.h>

#include "src/core/security/base64.h"
#include "test/core/channel/client_channel_fixture.h"
#include "test/core/security/secure_fixture.h"
#include "test/core/util/peer_process.h"
#include "test/core/util/subprocess_util.h"

namespace {

using kest_test::Props;
using kest_test::SecureEchoServer;

// One unary call on path with optional call credentials.
kest_test::CallResult CallWith(kest_channel *channel, const char *path,
                               kest_call_credentials *creds = nullptr) {
  return kest_test::UnaryCall(channel, "ping", 10000, 15000, path, creds);
}

// The caller keeps its own reference to call_creds and releases it itself; the channel credentials
// made here are released before returning.
kest_channel *SecureChannel(int port, kest_call_credentials *call_creds) {
  kest_channel_credentials *tls = kest_test::ClientCreds();
  kest_channel_credentials *creds = tls;
  if (call_creds != nullptr) {
    creds = kest_composite_channel_credentials_create(tls, call_creds, nullptr);
    // After composing, only creds is left to release. Without call credentials creds is tls
    // itself, so the release below drops it exactly once in either case.
    kest_channel_credentials_release(tls);
  }
  kest_channel *channel = kest_secure_channel_create(
      creds, ("localhost:" + std::to_string(port)).c_str(), nullptr, nullptr);
  kest_channel_credentials_release(creds);
  return channel;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nghttpd over TLS with the test server certificate, logging every frame.
class Nghttpd {
 public:
  Nghttpd() {
    // A picked port can be taken by another process before nghttpd binds it, hence up to three
    // tries. If all fail port_ stays 0, which the test checks before going on.
    for (int attempt = 0; attempt < 3 && port_ == 0; attempt++) Start();
  }
  ~Nghttpd() { Kill(); }
  int port() const { return port_; }
  std::string log() const { return ReadFile(log_.path()); }

 private:
  void Start() {
    const int port = kest_test::PickUnusedPort();
    pid_ = fork();
    if (pid_ == 0) {
      // The kernel kills the child when its parent dies, so a crashed test leaves no server
      // behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE *out = freopen(log_.path().c_str(), "w", stdout);
      (void)out;
      // Must follow the freopen: it points stderr at whatever stdout is at that moment, which is
      // now the log file. The "w" mode also empties the log on each attempt.
      dup2(1, 2);
      const std::string p = std::to_string(port);
      const std::string key = std::string(KEST_TEST_DATA_DIR) + "/tsi/server.key.pem";
      const std::string cert = std::string(KEST_TEST_DATA_DIR) + "/tsi/server.pem";
      // The echoed upload serves as the reply message, and the trailer supplies the status the
      // client reports as OK.
      execl("/usr/sbin/nghttpd", "nghttpd", "-v", "--address=127.0.0.1", "--echo-upload",
            "--trailer", "kest-status: 0", p.c_str(), key.c_str(), cert.c_str(),
            static_cast<char *>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process.
      _exit(127);
    }
    // The port is published only once something listens on it; otherwise the child is killed and
    // reaped before the next attempt.
    if (kest_test::WaitForListener(port, 5000)) {
      port_ = port;
      return;
    }
    Kill();
  }
  void Kill() {
    // This guard is vital: kill with -1 would signal every process the user may signal, and with 0
    // the whole process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Makes a second Kill harmless, as when the last attempt failed and the destructor runs
    // afterwards.
    pid_ = -1;
  }
  kest_test::TempFile log_{""};
  pid_t pid_ = -1;
  int port_ = 0;
};

class CredentialsEnd2endTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_init(); }
  void TearDown() override { kest_shutdown(); }
};

TEST_F(CredentialsEnd2endTest, JwtSeenByNghttpdVerifiesIndependently) {
  Nghttpd nghttpd;
  ASSERT_NE(nghttpd.port(), 0);
  const std::string pem = kest_test::RunCommand(
                              "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                              "2>/dev/null")
                              .out;
  kest_test::TempFile priv(pem);
  kest_test::TempFile pub(kest_test::RunCommand("openssl pkey -pubout -in " + priv.path()).out);
  std::string quoted;
  // A JSON string may not hold raw newlines, so each one in the PEM text becomes a backslash and
  // an n.
  for (char ch : pem) quoted += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  const std::string key_file =
      "{\"type\":\"service_account\",\"private_key_id\":\"kid-7\",\"client_id\":\"c\","
      "\"client_email\":\"x@sa.test\",\"private_key\":\"" +
      quoted + "\"}";
  // Two hours are requested, yet the claims check below expects exp minus iat to be 3600, so the
  // lifetime must be capped at one hour.
  kest_call_credentials *jwt = kest_service_account_jwt_access_credentials_create(
      key_file.c_str(), zup_time_from_hours(2, ZUP_TIMESPAN), nullptr);
  ASSERT_NE(jwt, nullptr);
  kest_channel *channel = SecureChannel(nghttpd.port(), jwt);
  // Released before any call is made; the channel has to keep the credentials alive by itself.
  kest_call_credentials_release(jwt);
  for (int i = 0; i < 2; i++) {
    kest_test::CallResult r = CallWith(channel, "/pkg.Service/M");
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.status, KEST_STATUS_OK) << r.details;
  }
  kest_channel_destroy(channel);

  const std::string log = nghttpd.log();
  // The character set is the URL-safe alphabet plus the dots that join the three parts of a JWT.
  std::regex bearer("authorization: Bearer ([A-Za-z0-9_=.-]+)");
  std::vector<std::string> tokens;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), bearer); it != std::sregex_iterator();
       ++it) {
    tokens.push_back((*it)[1]);
  }
  ASSERT_EQ(tokens.size(), 2u) << log.substr(0, 2000);
  EXPECT_EQ(tokens[0], tokens[1]) << "the second call reuses the token";
  const std::string &tok = tokens[0];
  // The audience is the service URL without the method: a call on /pkg.Service/M gives
  // /pkg.Service, with the port kept.
  const std::string audience =
      "https://localhost:" + std::to_string(nghttpd.port()) + "/pkg.Service";
  // PyJWT checks the signature, expiry and audience while decoding. If any is wrong it raises
  // before printing, so the output comparison fails.
  kest_test::CommandResult r = kest_test::RunCommand(
      "/usr/bin/python3 -c 'import sys, json, jwt\n"
      "tok = sys.stdin.read().strip()\n"
      "c = jwt.decode(tok, open(sys.argv[1]).read(), algorithms=[\"RS256\"], "
      "audience=sys.argv[2])\n"
      "print(json.dumps(jwt.get_unverified_header(tok), sort_keys=True))\n"
      "print(c[\"exp\"] - c[\"iat\"], \"sub\" in c, \"scope\" in c)' " +
          pub.path() + " " + audience,
      tok);
  EXPECT_EQ(r.out, "{\"alg\": \"RS256\", \"kid\": \"kid-7\", \"typ\": \"JWT\"}\n3600 True False\n");
  // The signature follows the last dot. What was signed is everything before it, including the dot
  // between header and payload, so that text goes to openssl unchanged.
  const size_t dot = tok.rfind('.');
  zup_slice sig = kest_base64_decode(tok.substr(dot + 1).c_str(), 1);
  kest_test::TempFile sig_file(
      std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(sig)), ZUP_SLICE_LENGTH(sig)));
  zup_slice_unref(sig);
  kest_test::TempFile data(tok.substr(0, dot));
  EXPECT_EQ(kest_test::RunCommand("openssl dgst -sha256 -verify " + pub.path() + " -signature " +
                                  sig_file.path() + " " + data.path())
                .out,
            "Verified OK\n");
}

TEST_F(CredentialsEnd2endTest, AccessTokenOnTheChannelThenIamOnTheCall) {
  SecureEchoServer server(kest_test::ServerCreds());
  kest_call_credentials *access = kest_access_token_credentials_create("T1", nullptr);
  kest_channel *channel = SecureChannel(server.port(), access);
  kest_call_credentials_release(access);
  kest_call_credentials *iam = kest_ulvane_iam_credentials_create("IAM1", "sel1", nullptr);
  kest_test::CallResult r = CallWith(channel, "/pkg.Service/M", iam);
  kest_call_credentials_release(iam);
  EXPECT_EQ(r.status, KEST_STATUS_OK) << r.details;
  kest_channel_destroy(channel);
  std::vector<SecureEchoServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  Props got;
  for (const auto &kv : seen[0].metadata) {
    // Keeps only the entries the credentials should add and ignores other metadata; rfind with
    // position 0 acts as a prefix test.
    if (kv.first == "authorization" || kv.first.rfind("x-ulva-", 0) == 0) got.push_back(kv);
  }
  // The channel's token and the call's IAM pair must both arrive, in this order, so call
  // credentials add to those of the channel and do not replace them.
  EXPECT_EQ(got, (Props{{"authorization", "Bearer T1"},
                        {"x-ulva-iam-authorization-token", "IAM1"},
                        {"x-ulva-iam-authority-selector", "sel1"}}));
}

// A plugin whose answer cannot be sent fails the call with 16 before anything is sent.
struct BadPlugin {
  // The int behind state picks the failure: 0 reports success with a value holding a line break,
  // anything else reports an error. Both answers are given through cb before returning.
  static void GetMetadata(void *state, kest_auth_metadata_context,
                          kest_credentials_plugin_metadata_cb cb, void *user_data) {
    kest_metadata md = {};
    md.key = "x-a";
    md.value = "v\r\nx-injected: 1";
    md.value_length = strlen(md.value);
    if (*static_cast<int *>(state) == 0) {
      cb(user_data, &md, 1, KEST_STATUS_OK, nullptr);
    } else {
      cb(user_data, nullptr, 0, KEST_STATUS_PERMISSION_DENIED, "details stay in the log");
    }
  }
};

TEST_F(CredentialsEnd2endTest, PluginFailuresEndTheCallWithUnauthenticated) {
  SecureEchoServer server(kest_test::ServerCreds());
  kest_channel *channel = SecureChannel(server.port(), nullptr);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    // The plugin keeps a pointer to this local, which works because the call has finished and the
    // plugin is released within the same iteration.
    int state = mode;
    kest_metadata_credentials_plugin p = {BadPlugin::GetMetadata, nullptr, &state, "bad"};
    kest_call_credentials *plugin = kest_metadata_credentials_create_from_plugin(p, nullptr);
    kest_test::CallResult r = CallWith(channel, "/pkg.Service/M", plugin);
    kest_call_credentials_release(plugin);
    // In mode 1 the plugin answers PERMISSION_DENIED, but the caller must see UNAUTHENTICATED, and
    // the plugin's own text must not show up in the details.
    EXPECT_EQ(r.status, KEST_STATUS_UNAUTHENTICATED);
    EXPECT_EQ(r.details.find("details stay"), std::string::npos);
  }
  kest_channel_destroy(channel);
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
