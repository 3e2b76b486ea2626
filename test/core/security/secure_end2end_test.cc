// Secure channels against secure ports of the library, end to end over TLS.
// test-labels: threaded
// test-timeout: 240

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/kest_security.h>

#include "src/core/security/credentials.h"
#include "src/core/security/secure_endpoint.h"
#include "src/core/security/secure_port.h"
#include "test/core/security/secure_fixture.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/fd_count.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::Props;
using kest_test::SecureEchoServer;

// Runs unary echo calls over TLS between a channel and a server in the same process, and checks
// status, payload, peer identity, metadata and log lines. Channel builds a channel from
// credentials and uses up the caller's reference, and SecureCall drives one call to its end and
// copies out what the client saw. The server's seen() list gives the other side of each call and
// shows which ones never arrived. The fixture compares open descriptors around library start and
// shutdown, so each test must release its channels, credentials and sockets before it ends.
struct SecureResult {
  kest_test::CallResult call;
  Props client_identity;
  Props client_auth;
};

// One unary call; host NULL uses the channel's default authority.
SecureResult SecureCall(kest_channel *channel, const std::string &payload,
                        const char *host = nullptr, kest_call_credentials *creds = nullptr,
                        int deadline_ms = 10000) {
  // The address of this local also serves as the batch's tag, which ties the event received below
  // to this call.
  SecureResult out;
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  kest_call *call = kest_channel_create_call(channel, nullptr, 0, cq, "/kest.test/Echo", host,
                                             kest_test::InMillis(deadline_ms), nullptr);
  // Call credentials are attached before the batch starts, because their metadata has to go out
  // with the initial metadata.
  if (creds != nullptr) {
    EXPECT_EQ(kest_call_set_credentials(call, creds), KEST_CALL_OK);
  }
  kest_byte_buffer *request = kest_test::BufferOf(payload);
  kest_test::UnaryReceive recv;
  kest_op ops[6];
  // Zeroing clears the fields that are not set below, such as flags and the count of initial
  // metadata.
  memset(ops, 0, sizeof(ops));
  ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
  ops[1].op = KEST_OP_SEND_MESSAGE;
  ops[1].data.send_message = request;
  ops[2].op = KEST_OP_SEND_CLOSE_FROM_CLIENT;
  // The three sends take slots 0 to 2, and the receiving operations fill slots 3 to 5, giving the
  // six passed to the batch.
  recv.FillOps(&ops[3]);
  EXPECT_EQ(KEST_CALL_OK, kest_call_start_batch(call, ops, 6, &out, nullptr));
  // Waits 5 s longer than the call may last, so a call that reaches its deadline still delivers
  // its event with a status. With a deadline of 1500 ms the queue is watched for 6500 ms.
  kest_event ev = kest_completion_queue_next(cq, kest_test::InMillis(deadline_ms + 5000), nullptr);
  out.call.completed = ev.type == KEST_OP_COMPLETE && ev.tag == &out;
  // The receive buffers are read only after the batch has completed; until then the library may
  // still be filling them.
  if (out.call.completed) recv.Into(&out.call);
  // Read after the batch, when the handshake of a successful call is over. The properties are
  // copied into the result before the context is released.
  kest_auth_context *ctx = kest_call_auth_context(call);
  out.client_identity = kest_test::PropsOf(kest_auth_context_peer_identity(ctx));
  out.client_auth = kest_test::PropsOf(kest_auth_context_property_iterator(ctx));
  kest_auth_context_release(ctx);
  kest_call_destroy(call);
  // The batch refers to this buffer, so it is destroyed only after the wait and after the call
  // itself.
  kest_byte_buffer_destroy(request);
  kest_test::DrainAndDestroy(cq);
  return out;
}

// Takes over the caller's reference to creds, so a call such as Channel(target, ClientCreds())
// leaks nothing, and the caller must not release them again. The channel keeps working after the
// release through what it holds itself.
kest_channel *Channel(const std::string &target, kest_channel_credentials *creds,
                      const char *override_name = nullptr) {
  kest_arg arg = kest_test::StringArg("kest.ssl_target_name_override", override_name);
  kest_channel_args args = {1, &arg};
  // The argument is built even without an override name, but args is then passed as null, so no
  // null string reaches the channel.
  kest_channel *ch = kest_secure_channel_create(
      creds, target.c_str(), override_name != nullptr ? &args : nullptr, nullptr);
  kest_channel_credentials_release(creds);
  return ch;
}

class SecureEnd2endTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before kest_init, so descriptors that the library opens for itself must also be gone
    // after kest_shutdown. Locals of a test body are destroyed before TearDown runs, which lets
    // servers declared there close first.
    fds_ = kest_test::CountOpenFds();
    kest_init();
  }
  void TearDown() override {
    kest_shutdown();
    EXPECT_EQ(kest_test::CountOpenFds(), fds_) << "descriptors left open";
  }
  int fds_ = 0;
};

// The three names of the server certificate as the client reports them. The comparison is ordered,
// so a change in the certificate's name order would fail it as well.
const Props kServerSans = {{"x509_subject_alternative_name", "*.test.kest.example"},
                           {"x509_subject_alternative_name", "foo.kest.example"},
                           {"x509_subject_alternative_name", "localhost"}};

TEST_F(SecureEnd2endTest, CallsOverTls) {
  SecureEchoServer server(kest_test::ServerCreds());
  ASSERT_GT(server.port(), 0);
  std::string target = "localhost:" + std::to_string(server.port());
  kest_channel *channel = Channel(target, kest_test::ClientCreds());
  ASSERT_NE(channel, nullptr);
  // All calls share one channel, so this also covers many calls in a row on a channel that is
  // already secured.
  for (int i = 0; i < 100; i++) {
    SecureResult r = SecureCall(channel, "ping " + std::to_string(i));
    ASSERT_TRUE(r.call.completed);
    ASSERT_EQ(r.call.status, KEST_STATUS_OK) << r.call.details;
    EXPECT_EQ(r.call.response, "ping " + std::to_string(i));
    // The identity is compared once, as the calls share the channel and its peer.
    if (i == 0) {
      EXPECT_EQ(r.client_identity, kServerSans);
    }
  }
  std::string big(1 << 20, 'b');
  // A repeating alphabet makes misplaced data visible. TLS records carry up to 16384 bytes, and
  // 16384 leaves 4 when divided by 26, so one full record starting with 'a' is followed by one
  // starting with 'e'; swapped or lost records would not match.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  SecureResult r = SecureCall(channel, big);
  EXPECT_EQ(r.call.status, KEST_STATUS_OK);
  EXPECT_EQ(r.call.response, big);
  kest_channel_destroy(channel);

  std::vector<SecureEchoServer::Seen> seen = server.seen();
  // One hundred small calls and the large one.
  ASSERT_EQ(seen.size(), 101u);
  ASSERT_FALSE(seen[0].auth.empty());
  EXPECT_EQ(seen[0].auth.front(),
            (std::pair<std::string, std::string>("transport_security_type", "ssl")));
  // The client credentials were made without a certificate, so the server has a secured connection
  // but no name for its peer.
  EXPECT_TRUE(seen[0].identity.empty()) << "no client certificate";
  EXPECT_TRUE(server.Stop());
}

TEST_F(SecureEnd2endTest, TargetsAndOverride) {
  // Installed before any library thread runs: the log sink is not switched under them.
  kest_test::ScopedLogCapture log;
  // Declared after the capture and so destroyed before it: the server is torn down while the log
  // sink is still in place.
  SecureEchoServer server(kest_test::ServerCreds());
  std::string port = std::to_string(server.port());
  struct Case {
    std::string target;
    const char *override_name;
  } cases[] = {
      {"dns:///localhost:" + port, nullptr},
      {"localhost:" + port, nullptr},
      {"127.0.0.1:" + port, "foo.kest.example"},
      {"ipv4:127.0.0.1:" + port, "foo.kest.example"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    kest_channel *channel = Channel(c.target, kest_test::ClientCreds(), c.override_name);
    ASSERT_NE(channel, nullptr);
    SecureResult r = SecureCall(channel, "x");
    EXPECT_EQ(r.call.status, KEST_STATUS_OK) << r.call.details;
    if (c.override_name != nullptr) {
      // The host check lets the channel's own target host through.
      r = SecureCall(channel, "y", "127.0.0.1");
      EXPECT_EQ(r.call.status, KEST_STATUS_OK) << r.call.details;
    }
    // Without the clear, the refused host of an earlier row would be counted again and the exact
    // count of 1 would fail.
    log.clear();
    r = SecureCall(channel, "z", "evil.test");
    EXPECT_EQ(r.call.status, KEST_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(
        log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid host evil.test set in :authority metadata."),
        1u);
    kest_channel_destroy(channel);
  }
  // Four rows make one accepted call each, and the two with an override make one more, which gives
  // 6. The four calls to evil.test must add nothing.
  size_t before = server.seen().size();
  EXPECT_EQ(before, 6u) << "refused hosts never reach the server";
}

TEST_F(SecureEnd2endTest, ClientCertificates) {
  kest_test::ScopedLogCapture log;
  // The server demands a client certificate signed by the given CA. The first channel presents one
  // and the second does not.
  SecureEchoServer server(kest_test::ServerCreds("server", true, "ca.pem"));
  std::string target = "localhost:" + std::to_string(server.port());
  kest_channel *with_cert = Channel(target, kest_test::ClientCreds("ca.pem", true));
  SecureResult r = SecureCall(with_cert, "x");
  EXPECT_EQ(r.call.status, KEST_STATUS_OK) << r.call.details;
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].identity, (Props{{"x509_common_name", "kest test client"}}));
  kest_channel_destroy(with_cert);

  kest_channel *without = Channel(target, kest_test::ClientCreds());
  // The short deadline bounds the wait, since a refused client may go on trying until its call
  // expires.
  r = SecureCall(without, "x", nullptr, nullptr, 2000);
  EXPECT_TRUE(r.call.completed);
  // Only success is ruled out; the test does not settle which error the client gets.
  EXPECT_NE(r.call.status, KEST_STATUS_OK);
  EXPECT_EQ(server.seen().size(), 1u);
  kest_channel_destroy(without);
}

TEST_F(SecureEnd2endTest, CallCredentialsReachTheServer) {
  SecureEchoServer server(kest_test::ServerCreds());
  std::string target = "localhost:" + std::to_string(server.port());
  kest_call_credentials *channel_md = kest_md_only_test_credentials_create("x-channel", "c", 0);
  kest_channel_credentials *tls = kest_test::ClientCreds();
  kest_channel_credentials *composite =
      kest_composite_channel_credentials_create(tls, channel_md, nullptr);
  kest_channel_credentials_release(tls);               // the composite holds its own reference
  kest_channel *channel = Channel(target, composite);  // releases the composite
  kest_call_credentials *call_md = kest_md_only_test_credentials_create("x-call", "k", 1);
  SecureResult r = SecureCall(channel, "x", nullptr, call_md);
  EXPECT_EQ(r.call.status, KEST_STATUS_OK) << r.call.details;
  std::vector<SecureEchoServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The server also sees metadata that the test did not add, so only names starting with x- are
  // kept. rfind with position 0 can match at the very start only, which makes it a prefix test.
  Props got;
  for (const auto &kv : seen[0].metadata) {
    if (kv.first.rfind("x-", 0) == 0) got.push_back(kv);
  }
  EXPECT_EQ(got, (Props{{"x-channel", "c"}, {"x-call", "k"}})) << "the channel's come first";
  ASSERT_FALSE(r.client_auth.empty()) << "the client call has the context too";
  EXPECT_EQ(r.client_auth.front().second, "ssl");
  // These are the test's own references; the composite and the call used the credentials without
  // taking them over.
  kest_call_credentials_release(channel_md);
  kest_call_credentials_release(call_md);
  kest_channel_destroy(channel);
}

// Each case's call fails by its deadline with the named error line.
TEST_F(SecureEnd2endTest, FailureTable) {
  // Host names end at 255 characters, so 300 cannot be sent as a server name. The string must
  // outlive the table, which keeps only its c_str() pointer.
  std::string long_name(300, 'n');
  struct Case {
    const char *what;
    const char *server_cert;
    const char *roots;
    const char *override_name;
    const char *line;
  } cases[] = {
      {"a foreign CA", "server", "otherca.pem", nullptr, "Secure handshake failed"},
      {"an expired certificate", "expired", "ca.pem", nullptr, "Secure handshake failed"},
      {"an override the certificate lacks", "server", "ca.pem", "other.test",
       "Peer name other.test is not in peer certificate"},
      {"an ECDSA server key", "ecdsa", "ca.pem", nullptr, "Secure handshake failed"},
      {"a server name that cannot be sent", "server", "ca.pem", long_name.c_str(),
       "Handshaker creation failed with error"},
  };
  kest_test::ScopedLogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    // A new server for each row, so the empty seen() list below speaks for this row alone.
    SecureEchoServer server(kest_test::ServerCreds(c.server_cert));
    ASSERT_GT(server.port(), 0);
    kest_channel *channel = Channel("localhost:" + std::to_string(server.port()),
                                    kest_test::ClientCreds(c.roots), c.override_name);
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    // A failed handshake does not end the call. It stays pending until its 1500 ms are over, hence
    // the deadline status whatever the cause; the log line is what tells the rows apart.
    SecureResult r = SecureCall(channel, "x", nullptr, nullptr, 1500);
    EXPECT_TRUE(r.call.completed);
    EXPECT_EQ(r.call.status, KEST_STATUS_DEADLINE_EXCEEDED);
    // SecureCall would give up waiting after 6500 ms, so a result under 6000 shows that the call
    // ended by itself.
    EXPECT_LT(kest_test::MillisSince(start), 6000);
    // At least one, because the channel may try to connect more than once before the deadline and
    // log the same line again.
    EXPECT_GE(log.count(ZUP_LOG_SEVERITY_ERROR, c.line), 1u);
    EXPECT_TRUE(server.seen().empty());
    kest_channel_destroy(channel);
  }
}

TEST_F(SecureEnd2endTest, ChannelsThatCannotBeSecured) {
  kest_test::ScopedLogCapture log;
  // A connector already present in the channel arguments conflicts with the one that the
  // credentials would supply, so creation must refuse.
  kest_channel_security_connector *sc = kest_fake_channel_security_connector_create(nullptr);
  kest_arg arg = kest_security_connector_to_arg(&sc->base);
  kest_channel_args args = {1, &arg};
  kest_channel_credentials *creds = kest_test::ClientCreds();
  // The refusal still yields a channel. Its calls fail at once with the reason in their details,
  // so a caller learns of the mistake through the call status.
  kest_channel *lame = kest_secure_channel_create(creds, "localhost:1", &args, nullptr);
  kest_channel_credentials_release(creds);
  // The argument only points at the connector, so the test's reference is dropped after the
  // channel has been created.
  kest_security_connector_unref(&sc->base);
  SecureResult r = SecureCall(lame, "x");
  EXPECT_EQ(r.call.status, KEST_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(r.call.details, "Security connector exists in channel args.");
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Cannot set security context in channel args."), 1u);
  kest_channel_destroy(lame);
}

TEST_F(SecureEnd2endTest, PortsThatCannotBeSecured) {
  kest_test::ScopedLogCapture log;
  std::string key = kest_test::TsiFile("server.key.pem");
  std::string chain = kest_test::TsiFile("server.pem");
  // The pair points into key and chain, so both strings have to stay alive while the credentials
  // are created from it.
  kest_ssl_pem_key_cert_pair pair = {key.c_str(), chain.c_str()};
  // The first row has no key pair, the second demands client certificates without roots to check
  // them, and the last passes no credentials at all. The first two are reported when the port is
  // added, each with its own cause and a general line.
  struct Case {
    kest_server_credentials *creds;
    const char *line;
  } cases[] = {
      {kest_ssl_server_credentials_create(nullptr, nullptr, 0, 0, nullptr),
       "An SSL server needs a key and a cert."},
      {kest_ssl_server_credentials_create(nullptr, &pair, 1, 1, nullptr),
       "force_client_auth needs client root certificates."},
      {nullptr, nullptr},
  };
  kest_server *server = kest_server_create(nullptr, nullptr);
  for (const Case &c : cases) {
    // Port 0 in the address asks for any free port, so a returned 0 can only mean that nothing was
    // bound.
    EXPECT_EQ(kest_server_add_secure_http2_port(server, "127.0.0.1:0", c.creds), 0);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.line), 1u);
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR,
                          "Unable to create secure server with credentials of type Ssl."),
                1u);
      log.clear();
    }
    kest_server_credentials_release(c.creds);
  }
  kest_server_destroy(server);
}

// Silent clients: the handshake deadline drops them, and a shutdown does not wait.
TEST_F(SecureEnd2endTest, SilentClients) {
  kest_test::ScopedLogCapture log;
  {
    // The setter takes no server, so it applies to the process as a whole; it has to run before
    // this server gets a connection and be undone before the second block.
    kest_secure_port_set_handshake_timeout_for_testing(1000);
    SecureEchoServer server(kest_test::ServerCreds());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = kest_test::Ipv4Loopback(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // The server gives up after about a second and closes.
    std::string got = kest_test::RawListener::Read(fd, 1, 5000);
    EXPECT_TRUE(got.empty());
    char b;
    // A read of 0 is an orderly end of stream. A timeout or an error would give -1 instead.
    EXPECT_EQ(read(fd, &b, 1), 0) << "closed by the server";
    close(fd);
    kest_secure_port_set_handshake_timeout_for_testing(0);
  }
  EXPECT_GE(log.count(ZUP_LOG_SEVERITY_ERROR, "Handshake timed out."), 1u);
  {
    SecureEchoServer server(kest_test::ServerCreds());
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = kest_test::Ipv4Loopback(static_cast<uint16_t>(server.port()));
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
      fds.push_back(fd);
    }
    // Gives the server 200 ms to accept the five connections, so that the stop below meets
    // handshakes that are still waiting.
    usleep(200000);
    zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    EXPECT_TRUE(server.Stop(2000));
    EXPECT_LT(kest_test::MillisSince(start), 2000);
    // Closed after the stop has been timed, so the stop cannot profit from clients that hang up,
    // and before the fixture counts descriptors.
    for (int fd : fds) close(fd);
  }
}

TEST_F(SecureEnd2endTest, TracesNeverShowSecrets) {
  kest_test::ScopedLogCapture log;
  SecureEchoServer server(kest_test::ServerCreds());
  std::string target = "localhost:" + std::to_string(server.port());
  kest_call_credentials *secret =
      kest_md_only_test_credentials_create("authorization", "Bearer SECRET123", 0);
  kest_channel *channel = Channel(target, kest_test::ClientCreds());
  log.clear();
  // Tracing covers just this one call. The channel connects when it is first used, so the
  // handshake falls inside the traced stretch too.
  kest_tracer_set_enabled("all", 1);
  SecureResult r = SecureCall(channel, "x", nullptr, secret);
  kest_tracer_set_enabled("all", 0);
  EXPECT_EQ(r.call.status, KEST_STATUS_OK);
  bool handshake_done = false;
  for (const auto &line : log.messages()) {
    EXPECT_EQ(line.find("SECRET123"), std::string::npos) << line;
    // Shows that tracing was really on. Without it, a silent log would pass the search for the
    // secret just as well.
    handshake_done |= line.find("HANDSHAKE DONE") != std::string::npos;
  }
  EXPECT_TRUE(handshake_done);
  kest_channel_destroy(channel);
  kest_call_credentials_release(secret);
}

// Library start-up registers the security tracers by name.
TEST_F(SecureEnd2endTest, SecurityTracersAreRegistered) {
  // Each name is paired with the global flag it must control. Switching by name has to return 1
  // and change that flag, and both end switched off for the tests that follow.
  struct Case {
    const char *name;
    int *flag;
  } cases[] = {{"secure_endpoint", &kest_trace_secure_endpoint},
               {"transport_security", &tsi_tracing_enabled}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kest_tracer_set_enabled(c.name, 1), 1);
    EXPECT_NE(*c.flag, 0);
    EXPECT_EQ(kest_tracer_set_enabled(c.name, 0), 1);
    EXPECT_EQ(*c.flag, 0);
  }
}

TEST_F(SecureEnd2endTest, ManyChannelsOnManyThreads) {
  SecureEchoServer server(kest_test::ServerCreds());
  std::string target = "localhost:" + std::to_string(server.port());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // The threads share out the numbers 0 to 49 in steps of four. Threads 0 and 1 take 13 each
      // and threads 2 and 3 take 12, which makes the 50 expected below.
      for (int i = t; i < 50; i += 4) {
        kest_channel *channel = Channel(target, kest_test::ClientCreds());
        SecureResult r = SecureCall(channel, "c" + std::to_string(i));
        // Results are gathered in an atomic counter because four threads add to it; a wrong echo
        // or status shows up as a total below 50.
        if (r.call.status == KEST_STATUS_OK && r.call.response == "c" + std::to_string(i)) ok++;
        kest_channel_destroy(channel);
      }
    });
  }
  // The lambdas use target and ok by reference, so the threads must end before those locals go and
  // before the total is read.
  for (auto &th : threads) th.join();
  EXPECT_EQ(ok, 50);
}

}  // namespace
