// Secure ports and channels of the library against openssl s_client, nghttp and nghttpd.
// test-labels: threaded
// test-timeout: 240

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/kest_security.h>

#include "test/core/security/secure_fixture.h"
#include "test/core/util/fd_count.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/peer_process.h"

namespace {

using kest_test::PeerProcess;
using kest_test::SecureEchoServer;

const std::string kTsi = KEST_TEST_DATA_DIR "/tsi/";

class SecureInteropTest : public ::testing::Test {
 protected:
  // Locals of a test body, such as the echo server, are destroyed before TearDown runs, so the
  // library's shutdown comes after them.
  void SetUp() override { kest_init(); }
  void TearDown() override { kest_shutdown(); }

  // The closing connections' last completions need a poller: nothing else polls
  // between a channel's destruction and the library's shutdown.
  static void LetConnectionsClose() {
    kest_completion_queue *cq = kest_completion_queue_create(nullptr);
    // Nothing is ever put on this queue, so the call keeps polling until its 300 ms deadline.
    kest_completion_queue_next(cq, kest_test::InMillis(300), nullptr);
    kest_test::DrainAndDestroy(cq);
  }

  // A unary echo call through the library; its status.
  static kest_status_code Echo(const std::string &target, const std::string &payload,
                               std::string *response = nullptr) {
    kest_channel_credentials *creds = kest_test::ClientCreds();
    kest_channel *channel = kest_secure_channel_create(creds, target.c_str(), nullptr, nullptr);
    kest_channel_credentials_release(creds);
    kest_test::CallResult r = kest_test::UnaryCall(channel, payload, 20000, 30000);
    // Destroyed before the wait below, which exists to let this channel's connection finish
    // closing.
    kest_channel_destroy(channel);
    LetConnectionsClose();
    if (response != nullptr) *response = r.response;
    return r.status;
  }
};

// What openssl s_client reports against the port, with its stdin closed at once.
std::string SClient(int port, const std::vector<std::string> &extra, double *elapsed_ms) {
  std::vector<std::string> argv = {"/usr/bin/openssl",
                                   "s_client",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-CAfile",
                                   kTsi + "ca.pem",
                                   "-verify_return_error",
                                   "-verify_hostname",
                                   "localhost"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The clock starts before the process does, so the elapsed time covers launch, handshake and
  // exit.
  zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  PeerProcess p(argv);
  p.CloseInput();
  // Output is read before waiting for the exit, since a child blocked on a full pipe would not
  // end.
  std::string out = p.ReadAll(10000);
  p.Wait(5000);
  if (elapsed_ms != nullptr) *elapsed_ms = kest_test::MillisSince(start);
  return out;
}

TEST_F(SecureInteropTest, OpensslClientSeesTls12WithH2) {
  SecureEchoServer server(kest_test::ServerCreds());
  double ms = 0;
  std::string out = SClient(server.port(), {"-tls1_2", "-alpn", "h2"}, &ms);
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
  // The server's last handshake flight goes out before anything else waits on it.
  EXPECT_LT(ms, 2000);
}

TEST_F(SecureInteropTest, PortDropsWhatItCannotServeAndKeepsServing) {
  // Installed before the server's thread runs: the sink is not switched under it.
  kest_test::ScopedLogCapture log;
  // Declared after log and so destroyed before it: the server's thread has been joined when the
  // capture ends.
  SecureEchoServer server(kest_test::ServerCreds());
  std::string target = "localhost:" + std::to_string(server.port());
  struct Case {
    const char *what;
    std::vector<std::string> s_client;  // empty: nghttp over plain http
    const char *server_line;
  } cases[] = {
      {"TLS 1.3 only", {"-tls1_3", "-alpn", "h2"}, "Handshake failed with error"},
      {"no ALPN", {"-tls1_2"}, "Missing selected ALPN property."},
      {"plaintext HTTP/2", {}, "Handshake failed with error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.s_client.empty()) {
      PeerProcess p({"/usr/bin/nghttp", "-t", "3",
                     "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
      // Only the absence of a 200 is checked, as the text nghttp prints on a refused connection is
      // its own affair.
      EXPECT_EQ(p.ReadAll(8000).find("200"), std::string::npos) << "nghttp got no response";
      p.Wait(5000);
    } else {
      SClient(server.port(), c.s_client, nullptr);
    }
    // The client process can be gone before the server has logged its side, so the line is awaited
    // for up to 5 s.
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    while (log.count(ZUP_LOG_SEVERITY_ERROR, c.server_line) == 0 &&
           kest_test::MillisSince(start) < 5000) {
      usleep(10000);
    }
    EXPECT_GE(log.count(ZUP_LOG_SEVERITY_ERROR, c.server_line), 1u);
    // A good call after each bad connection shows that the failure stayed with that connection and
    // the port still accepts.
    EXPECT_EQ(Echo(target, "still here"), KEST_STATUS_OK);
    // The first and third cases expect the same line; without the clear, the third would pass on
    // what the first one logged.
    log.clear();
  }
  // One call per case, all from Echo: none of the three refused connections reached the server as
  // a call.
  EXPECT_EQ(server.seen().size(), 3u);
}

// nghttpd over TLS with the test server key: it speaks TLS 1.2 with one of our suites.
std::unique_ptr<PeerProcess> Nghttpd(int port, bool verbose) {
  // Line-buffered, so that its -v lines reach the pipe as they are written.
  std::vector<std::string> argv = {"/usr/bin/stdbuf",     "-oL",           "/usr/sbin/nghttpd",
                                   "--address=127.0.0.1", "--echo-upload", "--trailer",
                                   "kest-status: 0"};
  if (verbose) argv.push_back("-v");
  // The positional arguments follow the options in nghttpd's order: port, private key,
  // certificate.
  argv.push_back(std::to_string(port));
  argv.push_back(kTsi + "server.key.pem");
  argv.push_back(kTsi + "server.pem");
  auto p = std::make_unique<PeerProcess>(argv);
  // Returns only once the port accepts connections, so that a test's first call does not race the
  // start of nghttpd.
  if (!kest_test::WaitForListener(port)) return nullptr;
  return p;
}

// nghttpd is a general HTTP/2 server: the response body comes from --echo-upload, and the OK
// status from the kest-status trailer it is told to add.
TEST_F(SecureInteropTest, CallsToNghttpdOverTls) {
  int port = kest_test::PickUnusedPort();
  auto nghttpd = Nghttpd(port, false);
  ASSERT_NE(nghttpd, nullptr);
  std::string target = "localhost:" + std::to_string(port);
  kest_channel_credentials *creds = kest_test::ClientCreds();
  kest_channel *channel = kest_secure_channel_create(creds, target.c_str(), nullptr, nullptr);
  kest_channel_credentials_release(creds);
  for (int i = 0; i < 100; i++) {
    kest_test::CallResult r = kest_test::UnaryCall(channel, "hello " + std::to_string(i));
    ASSERT_EQ(r.status, KEST_STATUS_OK) << i << " " << r.details;
    EXPECT_EQ(r.response, "hello " + std::to_string(i));
  }
  std::string big(16 << 20, 'z');
  // Marks the start of each 4096-byte block with a rotating letter, so that a lost or swapped
  // block shows. Offset 0 gets 'a', 4096 gets 'b', and 26 * 4096 = 106496 gets 'a' again; 16 MiB
  // makes 4096 such blocks.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  kest_test::CallResult r = kest_test::UnaryCall(channel, big, 60000, 70000);
  EXPECT_EQ(r.status, KEST_STATUS_OK) << r.details;
  // A plain bool comparison, as EXPECT_EQ would print both 16 MiB strings on failure.
  EXPECT_TRUE(r.response == big) << "16 MiB echoed intact";
  kest_channel_destroy(channel);
  LetConnectionsClose();
}

TEST_F(SecureInteropTest, NghttpdSeesHttpsAndTheAuthority) {
  int port = kest_test::PickUnusedPort();
  // Verbose, because the request headers checked below are read from nghttpd's own output.
  auto nghttpd = Nghttpd(port, true);
  ASSERT_NE(nghttpd, nullptr);
  std::string target = "localhost:" + std::to_string(port);
  EXPECT_EQ(Echo(target, "one"), KEST_STATUS_OK);
  // nghttpd keeps running after the call, so the read is bounded by its limit and not by the end
  // of the output.
  std::string out = nghttpd->ReadAll(1500);
  EXPECT_NE(out.find(":scheme: https"), std::string::npos) << out;
  // The authority keeps the port: for a target of localhost:5000 the line has to contain
  // "localhost:5000".
  EXPECT_NE(out.find(":authority: " + target), std::string::npos) << out;
}

}  // namespace
