// Security handshakes over loopback endpoint pairs, with the fake and the TLS kinds.
// test-labels: threaded

#include "src/core/security/security_handshake.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "src/core/iomgr/endpoint_pair.h"
#include "src/core/iomgr/tcp_client.h"
#include "src/core/security/credentials.h"
#include "src/core/security/security_connector.h"
#include "test/core/util/endpoint_util.h"
#include "test/core/util/iomgr_test_fixture.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/peer_process.h"
#include "test/core/util/tsi_util.h"

namespace {

using Op = kest_test::EndpointOp;

// One side's outcome; keeps its own reference of the context.
struct Side {
  int calls = 0;
  kest_security_status status = KEST_SECURITY_ERROR;
  kest_endpoint *secure = nullptr;
  kest_auth_context *ctx = nullptr;
  ~Side() { kest_auth_context_unref(ctx); }
};

void OnDone(kest_exec_ctx *, void *user_data, kest_security_status status, kest_endpoint *ep,
            kest_auth_context *ctx) {
  auto *s = static_cast<Side *>(user_data);
  s->calls++;
  s->status = status;
  s->secure = ep;
  s->ctx = kest_auth_context_ref(ctx);
}

std::vector<std::pair<std::string, std::string>> Props(kest_auth_property_iterator it) {
  std::vector<std::pair<std::string, std::string>> out;
  const kest_auth_property *p;
  for (int i = 0; i < 64 && (p = kest_auth_property_iterator_next(&it)) != nullptr; i++) {
    out.emplace_back(p->name, std::string(p->value, p->value_length));
  }
  return out;
}

zup_timespec InMillis(int ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

class SecurityHandshakeTest : public kest_test::IomgrTest {
 protected:
  void SetUp() override {
    IomgrTest::SetUp();
    roots_ = kest_test::ReadTsiTestFile("ca.pem");
  }

  void Start(kest_security_connector *sc, kest_endpoint *ep, Side *side,
             zup_timespec deadline = zup_inf_future(ZUP_CLOCK_MONOTONIC)) {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_endpoint_add_to_pollset(&exec_ctx, ep, &pollset_);
    kest_security_connector_do_handshake(&exec_ctx, sc, ep, deadline, OnDone, side);
    kest_exec_ctx_finish(&exec_ctx);
  }

  // A client connector for target, with the test CA as roots (or another file) and
  // optionally the client certificate.
  kest_channel_security_connector *SslClient(const char *target, const char *override_name,
                                             const char *roots_file = "ca.pem",
                                             bool with_cert = false) {
    std::string roots = kest_test::ReadTsiTestFile(roots_file);
    std::string key = kest_test::ReadTsiTestFile("client.key.pem");
    std::string cert = kest_test::ReadTsiTestFile("client.pem");
    kest_ssl_config config;
    memset(&config, 0, sizeof(config));
    config.pem_root_certs = reinterpret_cast<unsigned char *>(roots.data());
    config.pem_root_certs_size = roots.size();
    if (with_cert) {
      config.pem_private_key = reinterpret_cast<unsigned char *>(key.data());
      config.pem_private_key_size = key.size();
      config.pem_cert_chain = reinterpret_cast<unsigned char *>(cert.data());
      config.pem_cert_chain_size = cert.size();
    }
    kest_channel_security_connector *sc = nullptr;
    EXPECT_EQ(
        kest_ssl_channel_security_connector_create(nullptr, &config, target, override_name, &sc),
        KEST_SECURITY_OK);
    return sc;
  }

  kest_security_connector *SslServer(const char *cert = "server", bool force_client_auth = false) {
    std::string key = kest_test::ReadTsiTestFile(std::string(cert) + ".key.pem");
    std::string chain = kest_test::ReadTsiTestFile(std::string(cert) + ".pem");
    kest_ssl_pem_key_cert_pair pair = {key.c_str(), chain.c_str()};
    kest_server_credentials *creds = kest_ssl_server_credentials_create(
        force_client_auth ? roots_.c_str() : nullptr, &pair, 1, force_client_auth, nullptr);
    kest_security_connector *sc = nullptr;
    EXPECT_EQ(kest_server_credentials_create_security_connector(creds, &sc), KEST_SECURITY_OK);
    kest_server_credentials_release(creds);
    return sc;
  }

  // Runs both sides of a handshake and waits (bounded) for both to end.
  void Handshake(kest_security_connector *client, kest_security_connector *server, Side *c,
                 Side *s) {
    kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
    Start(server, p.server, s);
    Start(client, p.client, c);
    ASSERT_TRUE(PollUntil([&] { return c->calls == 1 && s->calls == 1; }));
  }

  // Reads from ep until want bytes came, a read failed or a read waited timeout_ms. A read
  // still waiting is ended by shutting ep down first: its callback must not outlive the
  // buffer it fills, which is on this frame.
  std::string ReadBytes(kest_endpoint *ep, size_t want, int timeout_ms = 5000) {
    std::string got;
    for (int reads = 0; got.size() < want && reads < 10000; reads++) {
      Op read;
      kest_test::Read(ep, &read);
      if (!PollUntil([&] { return read.calls == 1; }, timeout_ms)) {
        ADD_FAILURE() << "no bytes for " << timeout_ms << " ms after " << got.size();
        kest_test::Shutdown(ep);
        if (!PollUntil([&] { return read.calls == 1; })) abort();
        break;
      }
      if (!read.success) {
        ADD_FAILURE() << "read failed after " << got.size() << " bytes";
        break;
      }
      got += read.Bytes();
    }
    return got;
  }

  // Sends text from one secure endpoint and reads it all on the other.
  void Exchange(kest_endpoint *from, kest_endpoint *to, const std::string &text) {
    Op write;
    zup_slice_buffer_add(&write.slices, zup_slice_from_copied_buffer(text.data(), text.size()));
    kest_test::Write(from, &write);
    std::string got = ReadBytes(to, text.size());
    ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
    EXPECT_TRUE(write.success);
    EXPECT_EQ(got, text);
  }

  std::string roots_;
};

TEST_F(SecurityHandshakeTest, FakeHandshakeCarriesData) {
  kest_channel_security_connector *client = kest_fake_channel_security_connector_create(nullptr);
  kest_security_connector *server = kest_fake_server_security_connector_create();
  Side c, s;
  Handshake(&client->base, server, &c, &s);
  ASSERT_EQ(c.status, KEST_SECURITY_OK);
  ASSERT_EQ(s.status, KEST_SECURITY_OK);
  EXPECT_EQ(Props(kest_auth_context_property_iterator(s.ctx)),
            (decltype(Props({})){{"transport_security_type", "fake"}}));
  EXPECT_EQ(server->handshaking, nullptr) << "an ended handshake leaves the list";
  Exchange(c.secure, s.secure, "hello");
  Exchange(s.secure, c.secure, std::string(100000, 'x'));
  kest_test::CloseEndpoint(c.secure);
  kest_test::CloseEndpoint(s.secure);
  kest_security_connector_unref(&client->base);
  kest_security_connector_unref(server);
}

TEST_F(SecurityHandshakeTest, TlsHandshakeAuthenticatesBothWays) {
  kest_channel_security_connector *client = SslClient("localhost:443", nullptr, "ca.pem", true);
  kest_security_connector *server = SslServer("server", true);
  Side c, s;
  Handshake(&client->base, server, &c, &s);
  ASSERT_EQ(c.status, KEST_SECURITY_OK);
  ASSERT_EQ(s.status, KEST_SECURITY_OK);
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Props(kest_auth_context_peer_identity(c.ctx)),
            (P{{"x509_subject_alternative_name", "*.test.kest.example"},
               {"x509_subject_alternative_name", "foo.kest.example"},
               {"x509_subject_alternative_name", "localhost"}}));
  EXPECT_EQ(Props(kest_auth_context_find_properties_by_name(s.ctx, "transport_security_type")),
            (P{{"transport_security_type", "ssl"}}));
  EXPECT_EQ(Props(kest_auth_context_peer_identity(s.ctx)),
            (P{{"x509_common_name", "kest test client"}}));
  Exchange(c.secure, s.secure, "ping");
  Exchange(s.secure, c.secure, "pong");
  kest_test::CloseEndpoint(c.secure);
  kest_test::CloseEndpoint(s.secure);
  kest_security_connector_unref(&client->base);
  kest_security_connector_unref(server);
}

// Application bytes that travel in one write with the server's last handshake bytes
// must all reach the client's first reads, with nothing more to come from the wire.
// The server side is driven by hand so that both go out together.
TEST_F(SecurityHandshakeTest, DataWithTheLastHandshakeBytesIsDelivered) {
  std::string key = kest_test::ReadTsiTestFile("server.key.pem");
  std::string chain = kest_test::ReadTsiTestFile("server.pem");
  const unsigned char *keys[] = {kest_test::Bytes(key)};
  const unsigned char *chains[] = {kest_test::Bytes(chain)};
  size_t key_sizes[] = {key.size()};
  size_t chain_sizes[] = {chain.size()};
  const unsigned char *alpn[] = {reinterpret_cast<const unsigned char *>("h2")};
  const unsigned char alpn_lengths[] = {2};
  tsi_ssl_handshaker_factory *factory = nullptr;
  ASSERT_EQ(
      tsi_create_ssl_server_handshaker_factory(keys, key_sizes, chains, chain_sizes, 1, nullptr, 0,
                                               0, nullptr, alpn, alpn_lengths, 1, &factory),
      TSI_OK);
  kest_test::Factory factory_owner(factory);
  tsi_handshaker *server = nullptr;
  ASSERT_EQ(tsi_ssl_handshaker_factory_create_handshaker(factory, nullptr, &server), TSI_OK);
  kest_test::Handshaker server_owner(server);

  kest_channel_security_connector *client = SslClient("localhost", nullptr);
  kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
  Side c;
  Start(&client->base, p.client, &c);
  // Small enough to sit in the TLS input buffer with the handshake's last record.
  const std::string text = "early bytes";
  {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_endpoint_add_to_pollset(&exec_ctx, p.server, &pollset_);
    kest_exec_ctx_finish(&exec_ctx);
  }
  for (int round = 0; round < 20 && tsi_handshaker_is_in_progress(server); round++) {
    Op read;
    kest_test::Read(p.server, &read);
    ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
    ASSERT_TRUE(read.success);
    std::string in = read.Bytes();
    size_t consumed = in.size();
    tsi_result r = tsi_handshaker_process_bytes_from_peer(server, kest_test::Bytes(in), &consumed);
    ASSERT_TRUE(r == TSI_OK || r == TSI_INCOMPLETE_DATA) << tsi_result_to_string(r);
    std::string out(16384, '\0');
    size_t out_size = out.size();
    ASSERT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(
                  server, reinterpret_cast<unsigned char *>(out.data()), &out_size),
              TSI_OK);
    out.resize(out_size);
    if (!tsi_handshaker_is_in_progress(server)) {
      tsi_frame_protector *protector = nullptr;
      ASSERT_EQ(tsi_handshaker_create_frame_protector(server, nullptr, &protector), TSI_OK);
      kest_test::Protector protector_owner(protector);
      tsi_result pr = TSI_OK;
      out += kest_test::ProtectAll(protector, text, 4096, 16384, &pr);
      ASSERT_EQ(pr, TSI_OK);
    }
    if (out.empty()) continue;
    Op write;
    zup_slice_buffer_add(&write.slices, zup_slice_from_copied_buffer(out.data(), out.size()));
    kest_test::Write(p.server, &write);
    ASSERT_TRUE(PollUntil([&] { return write.calls == 1; }));
    ASSERT_TRUE(write.success);
  }
  ASSERT_TRUE(PollUntil([&] { return c.calls == 1; }));
  ASSERT_EQ(c.status, KEST_SECURITY_OK);
  EXPECT_EQ(ReadBytes(c.secure, text.size(), 2000), text);
  kest_test::CloseEndpoint(c.secure);
  kest_test::CloseEndpoint(p.server);
  kest_security_connector_unref(&client->base);
}

// openssl s_server with 100 KB already waiting on its input: it sends them as soon as
// its handshake is done, so they can come with its last handshake bytes. The client
// reads them all with no further bytes from the wire.
TEST_F(SecurityHandshakeTest, OpensslServerSendingAtOnce) {
  int port = kest_test::PickUnusedPort();
  kest_test::PeerProcess server({"/usr/bin/openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port), "-tls1_2", "-alpn", "h2",
                                 "-cert", KEST_TEST_DATA_DIR "/tsi/server.pem", "-key",
                                 KEST_TEST_DATA_DIR "/tsi/server.key.pem", "-quiet"});
  const std::string text(100 * 1024, 'd');
  // More than a pipe holds: s_server takes it once it serves our connection. A test
  // that fails first ends s_server, which ends the write.
  signal(SIGPIPE, SIG_IGN);
  std::thread feeder;
  struct FeederGuard {
    kest_test::PeerProcess &server;
    std::thread &feeder;
    ~FeederGuard() {
      if (!feeder.joinable()) return;
      server.Kill();
      feeder.join();
    }
  } guard{server, feeder};

  struct Connect {
    kest_closure closure;
    kest_endpoint *ep = nullptr;
    int calls = 0;
  } conn;
  kest_closure_init(
      &conn.closure, [](kest_exec_ctx *, void *arg, bool) { static_cast<Connect *>(arg)->calls++; },
      &conn);
  kest_pollset_set interested;
  kest_pollset_set_init(&interested);
  {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_pollset_set_add_pollset(&exec_ctx, &interested, &pollset_);
    kest_exec_ctx_finish(&exec_ctx);
  }
  // Ours must be s_server's first connection: it reads its input while it serves one,
  // so a probe connection could take bytes meant for ours. Refused until s_server
  // listens, so tried again meanwhile.
  feeder = std::thread([&] { server.Write(text); });
  sockaddr_in addr = kest_test::Ipv4Loopback(static_cast<uint16_t>(port));
  for (int attempt = 0; attempt < 250 && conn.ep == nullptr; attempt++) {
    if (attempt > 0) usleep(20000);
    conn.calls = 0;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_tcp_client_connect(&exec_ctx, &conn.closure, &conn.ep, &interested,
                            reinterpret_cast<const sockaddr *>(&addr), sizeof(addr),
                            InMillis(5000));
    kest_exec_ctx_finish(&exec_ctx);
    ASSERT_TRUE(PollUntil([&] { return conn.calls == 1; }));
  }
  ASSERT_NE(conn.ep, nullptr);
  kest_channel_security_connector *client = SslClient("localhost", nullptr);
  Side c;
  Start(&client->base, conn.ep, &c);
  ASSERT_TRUE(PollUntil([&] { return c.calls == 1; }));
  ASSERT_EQ(c.status, KEST_SECURITY_OK);
  // The first read must be served from what came with the handshake's last bytes.
  std::string got = ReadBytes(c.secure, 1);
  {
    // s_server that found its input and our first bytes at once finishes the handshake
    // for the input, then waits to read from us before it takes more input.
    Op nudge;
    zup_slice_buffer_add(&nudge.slices, zup_slice_from_copied_buffer("go\n", 3));
    kest_test::Write(c.secure, &nudge);
    EXPECT_TRUE(PollUntil([&] { return nudge.calls == 1; }));
    if (nudge.calls == 0) {
      kest_test::Shutdown(c.secure);
      if (!PollUntil([&] { return nudge.calls == 1; })) abort();
    }
  }
  if (!got.empty() && got.size() < text.size()) {
    got += ReadBytes(c.secure, text.size() - got.size());
  }
  kest_test::CloseEndpoint(c.secure);
  // Short of it, s_server stopped reading its input: the guard ends it and the feeder.
  ASSERT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
  feeder.join();
  {
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_pollset_set_del_pollset(&exec_ctx, &interested, &pollset_);
    kest_exec_ctx_finish(&exec_ctx);
  }
  kest_pollset_set_destroy(&interested);
  kest_security_connector_unref(&client->base);
}

TEST_F(SecurityHandshakeTest, TlsFailures) {
  struct Case {
    const char *what;
    const char *target;
    const char *override_name;
    const char *roots;
    const char *server_cert;
    bool client_cert;
    bool force_client_auth;
    const char *client_error;  // nullptr: the client's handshake succeeds
  } cases[] = {
      {"a foreign CA", "localhost", nullptr, "otherca.pem", "server", false, false,
       "Handshake failed with error"},
      {"a server of another CA", "localhost", nullptr, "ca.pem", "otherserver", false, false,
       "Handshake failed with error"},
      {"the override names another host", "localhost", "other.test", "ca.pem", "server", false,
       false, "Peer name other.test is not in peer certificate"},
      {"the target is not in the certificate", "second.kest.example:1", nullptr, "ca.pem", "server",
       false, false, "Peer name second.kest.example is not in peer certificate"},
      {"no client certificate where one is required", "localhost", nullptr, "ca.pem", "server",
       false, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kest_test::ScopedLogCapture log;
    kest_channel_security_connector *client =
        SslClient(c.target, c.override_name, c.roots, c.client_cert);
    kest_security_connector *server = SslServer(c.server_cert, c.force_client_auth);
    Side cs, ss;
    Handshake(&client->base, server, &cs, &ss);
    EXPECT_FALSE(cs.status == KEST_SECURITY_OK && ss.status == KEST_SECURITY_OK);
    if (c.client_error != nullptr) {
      EXPECT_EQ(cs.status, KEST_SECURITY_ERROR);
      EXPECT_EQ(cs.secure, nullptr);
      EXPECT_GE(log.count(ZUP_LOG_SEVERITY_ERROR, c.client_error), 1u);
    } else {
      EXPECT_EQ(ss.status, KEST_SECURITY_ERROR);
    }
    // TLS 1.2 lets one side finish before the other refuses: its first read then fails.
    for (Side *side : {&cs, &ss}) {
      if (side->status != KEST_SECURITY_OK) continue;
      Op read;
      kest_test::Read(side->secure, &read);
      ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
      EXPECT_FALSE(read.success);
      kest_test::CloseEndpoint(side->secure);
    }
    kest_security_connector_unref(&client->base);
    kest_security_connector_unref(server);
  }
}

// A server name indication that cannot be sent: no handshaker, and the connection is
// closed rather than left with nobody (the fixture counts descriptors).
TEST_F(SecurityHandshakeTest, NoHandshakerClosesTheEndpoint) {
  kest_test::ScopedLogCapture log;
  std::string long_name(300, 'a');
  kest_channel_security_connector *client = SslClient("localhost", long_name.c_str());
  kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
  Side c;
  Start(&client->base, p.client, &c);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.status, KEST_SECURITY_ERROR);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Handshaker creation failed with error"), 1u);
  // The peer sees the connection end.
  Op read;
  kest_test::Read(p.server, &read);
  ASSERT_TRUE(PollUntil([&] { return read.calls == 1; }));
  EXPECT_FALSE(read.success);
  kest_test::CloseEndpoint(p.server);
  kest_security_connector_unref(&client->base);
}

TEST_F(SecurityHandshakeTest, DeadlineDropsASilentPeer) {
  for (bool tls : {false, true}) {
    kest_test::ScopedLogCapture log;
    kest_security_connector *server =
        tls ? SslServer() : kest_fake_server_security_connector_create();
    kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
    Side s;
    Start(server, p.server, &s, InMillis(200));
    ASSERT_TRUE(PollUntil([&] { return s.calls == 1; }));
    EXPECT_EQ(s.status, KEST_SECURITY_ERROR);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Handshake timed out."), 1u);
    EXPECT_EQ(server->handshaking, nullptr);
    kest_test::CloseEndpoint(p.client);
    kest_security_connector_unref(server);
  }
}

TEST_F(SecurityHandshakeTest, ConnectorShutdownEndsEveryRunningHandshake) {
  kest_security_connector *server = SslServer();
  std::vector<kest_endpoint *> clients;
  Side sides[5];
  for (Side &s : sides) {
    kest_endpoint_pair p = kest_iomgr_create_endpoint_pair();
    clients.push_back(p.client);
    Start(server, p.server, &s);
  }
  PollFor(50);
  for (Side &s : sides) EXPECT_EQ(s.calls, 0);
  {
    kest_test::ScopedLogCapture log;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_security_connector_shutdown(&exec_ctx, server);
    kest_exec_ctx_finish(&exec_ctx);
    EXPECT_EQ(server->handshaking, nullptr);
    ASSERT_TRUE(PollUntil([&] {
      for (Side &s : sides) {
        if (s.calls != 1) return false;
      }
      return true;
    }));
  }
  for (Side &s : sides) EXPECT_EQ(s.status, KEST_SECURITY_ERROR);
  for (kest_endpoint *ep : clients) kest_test::CloseEndpoint(ep);
  kest_security_connector_unref(server);
}

}  // namespace
