/*
 * Runs TLS handshakes between a client and a server inside one process and checks the results,
 * peer properties, protected data, log lines and name matches. The factory helpers load PEM test
 * files and build one factory per side; Connect makes a handshaker from each and runs the two
 * against each other. Peers and frame protectors are then taken from the finished handshakers, so
 * a handshake has to succeed before either can be had. Tests of configuration errors and of name
 * matching skip the handshake and call the library directly.
 */
#include "src/core/tsi/ssl_transport_security.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/tsi/transport_security.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/tsi_util.h"

namespace {

using kest_test::Bytes;
using kest_test::Factory;
using kest_test::Handshaker;
using kest_test::Peer;
using kest_test::Protector;

using kest_test::FindProperty;
using kest_test::ReadTsiTestFile;
using kest_test::ScopedLogCapture;

// Lays out ALPN names as the parallel pointer and length arrays that the factory functions take.
// The pointers refer to the strings in storage, so the object has to outlive the call that reads
// them, and a copy would still point into the original. That storage is declared last does no
// harm, since the loop runs in the constructor body, after the members are initialised.
struct Protocols {
  std::vector<const unsigned char *> names;
  std::vector<unsigned char> lengths;
  explicit Protocols(const std::vector<std::string> &list) : storage(list) {
    for (const std::string &s : storage) {
      names.push_back(Bytes(s));
      // A length has one byte here, so names may have at most 255 characters; 256 would wrap to 0.
      // An empty name gives 0, which ConfigurationErrors relies on.
      lengths.push_back(static_cast<unsigned char>(s.size()));
    }
  }
  uint16_t count() const { return static_cast<uint16_t>(names.size()); }
  std::vector<std::string> storage;
};

// The defaults describe a client that trusts ca.pem, shows no certificate and offers h2. A test
// passes {} for that or changes just the field it is about.
struct ClientOptions {
  // A whole file name, unlike cert, to which ".key.pem" and ".pem" are added.
  std::string roots = "ca.pem";
  std::string cert;  // file stem of a client key pair, or empty
  std::vector<std::string> alpn = {"h2"};
  const char *cipher_list = nullptr;
};

// Returns the library's result unchanged instead of asserting on it, so tests can use it for
// refused configurations too.
tsi_result MakeClientFactory(const ClientOptions &o, Factory *out) {
  std::string roots = ReadTsiTestFile(o.roots);
  std::string key = o.cert.empty() ? "" : ReadTsiTestFile(o.cert + ".key.pem");
  std::string chain = o.cert.empty() ? "" : ReadTsiTestFile(o.cert + ".pem");
  Protocols alpn(o.alpn);
  tsi_ssl_handshaker_factory *factory = nullptr;
  // A missing client certificate is passed as null pointers with size 0, not as pointers to empty
  // strings. The strings and alpn are locals, so their pointers are good only until this function
  // returns.
  tsi_result result = tsi_create_ssl_client_handshaker_factory(
      o.cert.empty() ? nullptr : Bytes(key), key.size(), o.cert.empty() ? nullptr : Bytes(chain),
      chain.size(), Bytes(roots), roots.size(), o.cipher_list, alpn.names.data(),
      alpn.lengths.data(), alpn.count(), &factory);
  // Runs on failure as well: factory starts as null, so out ends up null unless the call stored
  // something.
  out->reset(factory);
  return result;
}

// certs holds file stems, and their order matters: ServerNameSelectsTheCertificate expects the
// first one when the client's name is absent or matches nothing.
struct ServerOptions {
  std::vector<std::string> certs = {"server"};
  std::string client_roots;  // empty: none
  // Needs client_roots as well; without them the factory is refused, as ClientCertificates shows.
  int force_client_auth = 0;
  std::vector<std::string> alpn = {"h2"};
};

// Turns the file stems into four parallel arrays, in which index i stands for one key and its
// chain, with keys.size() as their common length.
tsi_result MakeServerFactory(const ServerOptions &o, Factory *out) {
  std::vector<std::string> keys, chains;
  for (const std::string &c : o.certs) {
    keys.push_back(ReadTsiTestFile(c + ".key.pem"));
    chains.push_back(ReadTsiTestFile(c + ".pem"));
  }
  std::vector<const unsigned char *> key_ptrs, chain_ptrs;
  std::vector<size_t> key_sizes, chain_sizes;
  // Pointers are taken in a second loop, once keys and chains have stopped growing. A push_back
  // that reallocates moves the strings, and pointers taken earlier could then dangle.
  for (size_t i = 0; i < keys.size(); i++) {
    key_ptrs.push_back(Bytes(keys[i]));
    key_sizes.push_back(keys[i].size());
    chain_ptrs.push_back(Bytes(chains[i]));
    chain_sizes.push_back(chains[i].size());
  }
  std::string roots = o.client_roots.empty() ? "" : ReadTsiTestFile(o.client_roots);
  Protocols alpn(o.alpn);
  tsi_ssl_handshaker_factory *factory = nullptr;
  tsi_result result = tsi_create_ssl_server_handshaker_factory(
      key_ptrs.data(), key_sizes.data(), chain_ptrs.data(), chain_sizes.data(), keys.size(),
      o.client_roots.empty() ? nullptr : Bytes(roots), roots.size(), o.force_client_auth, nullptr,
      alpn.names.data(), alpn.lengths.data(), alpn.count(), &factory);
  out->reset(factory);
  return result;
}

// Keeps both handshakers alive beyond the handshake, because peers and frame protectors are drawn
// from them afterwards.
struct Connection {
  Handshaker client;
  Handshaker server;
  kest_test::HandshakeOutcome outcome;
};

// Creates one handshaker per side and runs them to an outcome, which it leaves for the caller to
// judge; that way tests that expect a failed handshake can use it too. Creation is checked with
// EXPECT_EQ because ASSERT_EQ cannot return from a function that yields a value. The server name
// goes to the client alone, as a server handshaker refuses one.
Connection Connect(tsi_ssl_handshaker_factory *client_factory,
                   tsi_ssl_handshaker_factory *server_factory, const char *sni,
                   size_t chunk = 1024) {
  Connection c;
  tsi_handshaker *h = nullptr;
  EXPECT_EQ(tsi_ssl_handshaker_factory_create_handshaker(client_factory, sni, &h), TSI_OK);
  // Ownership moves to c.client before h is reused for the server.
  c.client.reset(h);
  EXPECT_EQ(tsi_ssl_handshaker_factory_create_handshaker(server_factory, nullptr, &h), TSI_OK);
  c.server.reset(h);
  c.outcome = kest_test::RunHandshake(c.client.get(), c.server.get(), chunk);
  return c;
}

// The handshake must have succeeded: FailedVerification shows that extraction after a failure
// gives TSI_FAILED_PRECONDITION.
Peer ExtractPeer(tsi_handshaker *h) {
  Peer peer(new tsi_peer);
  EXPECT_EQ(tsi_handshaker_extract_peer(h, peer.get()), TSI_OK);
  return peer;
}

// Copies the properties in their stored order, so comparing with a PropertyList checks order,
// count and repeats as well as values. A map would not do, because a certificate with several
// alternative names repeats the property name.
std::vector<std::pair<std::string, std::string>> Properties(const tsi_peer &peer) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < peer.property_count; i++) {
    // A std::string cannot be built from a null pointer, so a null name gets a visible marker
    // instead.
    out.emplace_back(peer.properties[i].name != nullptr ? peer.properties[i].name : "<null>",
                     kest_test::PropertyValue(peer.properties[i]));
  }
  return out;
}

using PropertyList = std::vector<std::pair<std::string, std::string>>;

TEST(SslHandshakeTest, CompletesWithAlpnAndPeerProperties) {
  Factory client_factory, server_factory;
  ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
  ASSERT_EQ(MakeServerFactory({}, &server_factory), TSI_OK);
  // One pair of factories serves three connections, and the properties have to come out the same
  // whatever the chunk size.
  for (size_t chunk : {1u, 100u, 16384u}) {
    Connection c =
        Connect(client_factory.get(), server_factory.get(), "foo.test.kest.example", chunk);
    ASSERT_EQ(c.outcome.client, TSI_OK) << chunk;
    ASSERT_EQ(c.outcome.server, TSI_OK) << chunk;
    Peer client_peer = ExtractPeer(c.client.get());
    // The IP address name gives no property.
    EXPECT_EQ(Properties(*client_peer),
              (PropertyList{{"certificate_type", "X509"},
                            {"x509_subject_common_name", "kest test server"},
                            {"x509_subject_alternative_name", "*.test.kest.example"},
                            {"x509_subject_alternative_name", "foo.kest.example"},
                            {"x509_subject_alternative_name", "localhost"},
                            {"ssl_alpn_selected_protocol", "h2"}}));
    // The client sent no certificate.
    Peer server_peer = ExtractPeer(c.server.get());
    // The list is compared whole, so this also proves that no certificate_type property appears
    // for a client without a certificate.
    EXPECT_EQ(Properties(*server_peer), (PropertyList{{"ssl_alpn_selected_protocol", "h2"}}));
  }
}

// Both ends must report the same protocol. Having none in common does not fail the handshake; the
// property is just absent.
TEST(SslHandshakeTest, AlpnSelection) {
  struct Case {
    std::vector<std::string> client, server;
    std::string expected;  // "<none>": no selection
  };
  // The client's names are tried in order against the server's list. With spdy/3 and h2 against h2
  // alone, spdy/3 finds no partner and h2 is taken. An empty list on either side ends like two
  // lists with nothing in common.
  const Case cases[] = {
      {{"h2", "x"}, {"x", "h2"}, "h2"},  // the client's order wins
      {{"x", "h2"}, {"h2", "x"}, "x"},  {{"spdy/3", "h2"}, {"h2"}, "h2"}, {{}, {"h2"}, "<none>"},
      {{"h2"}, {}, "<none>"},           {{"h2"}, {"x"}, "<none>"},
  };
  for (const Case &test : cases) {
    ClientOptions client_options;
    // This replaces the h2 default. An empty list reaches the factory with count 0 and array
    // pointers that may be null.
    client_options.alpn = test.client;
    ServerOptions server_options;
    server_options.alpn = test.server;
    Factory client_factory, server_factory;
    ASSERT_EQ(MakeClientFactory(client_options, &client_factory), TSI_OK);
    ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
    Connection c = Connect(client_factory.get(), server_factory.get(), nullptr);
    ASSERT_EQ(c.outcome.client, TSI_OK) << test.expected;
    ASSERT_EQ(c.outcome.server, TSI_OK) << test.expected;
    // The temporary peer lives until the comparison is done, so FindProperty can read it.
    EXPECT_EQ(FindProperty(*ExtractPeer(c.client.get()), "ssl_alpn_selected_protocol"),
              test.expected);
    EXPECT_EQ(FindProperty(*ExtractPeer(c.server.get()), "ssl_alpn_selected_protocol"),
              test.expected);
  }
}

// Covers a client that rejects the server, a server that misses a required certificate, and a
// server that rejects the one it was sent.
TEST(SslHandshakeTest, FailedVerification) {
  {
    // The server's chain does not lead to the client's roots.
    ScopedLogCapture log;
    Factory client_factory, server_factory;
    ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
    ServerOptions server_options;
    server_options.certs = {"otherserver"};
    ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
    Connection c = Connect(client_factory.get(), server_factory.get(), "a.test.kest.example");
    // The side that rejects must report exactly TSI_PROTOCOL_FAILURE. For the other side the test
    // asks only that it did not succeed.
    EXPECT_EQ(c.outcome.client, TSI_PROTOCOL_FAILURE);
    EXPECT_NE(c.outcome.server, TSI_OK);
    EXPECT_GE(log.count(ZUP_LOG_SEVERITY_ERROR, "Handshake failed with fatal error SSL_ERROR_SSL"),
              1u);
    // The failure stays.
    unsigned char byte = 0;
    // One more byte is offered to the failed client. It must repeat its first error and not start
    // to parse again.
    size_t size = 1;
    EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(c.client.get(), &byte, &size),
              TSI_PROTOCOL_FAILURE);
    tsi_peer peer;
    // The refusal leaves no peer to look at, so the test neither reads nor destructs it.
    EXPECT_EQ(tsi_handshaker_extract_peer(c.client.get(), &peer), TSI_FAILED_PRECONDITION);
  }
  {
    // A required client certificate that is missing.
    ScopedLogCapture log;
    Factory client_factory, server_factory;
    ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
    ServerOptions server_options;
    // The roots have to be set along with the flag, otherwise the factory would already be refused
    // and no handshake would take place.
    server_options.client_roots = "ca.pem";
    server_options.force_client_auth = 1;
    ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
    Connection c = Connect(client_factory.get(), server_factory.get(), nullptr);
    EXPECT_EQ(c.outcome.server, TSI_PROTOCOL_FAILURE);
    EXPECT_NE(c.outcome.client, TSI_OK);
  }
  {
    // A client certificate from other roots.
    ScopedLogCapture log;
    ClientOptions client_options;
    client_options.cert = "otherserver";
    Factory client_factory, server_factory;
    ASSERT_EQ(MakeClientFactory(client_options, &client_factory), TSI_OK);
    ServerOptions server_options;
    // force_client_auth stays 0, so a certificate is optional here, yet one that is sent must
    // still lead to these roots.
    server_options.client_roots = "ca.pem";
    ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
    Connection c = Connect(client_factory.get(), server_factory.get(), nullptr);
    EXPECT_EQ(c.outcome.server, TSI_PROTOCOL_FAILURE);
  }
}

// Goes through a good certificate with and without the force flag, a missing certificate where it
// is optional, and the flag without roots.
TEST(SslHandshakeTest, ClientCertificates) {
  // A certificate that verifies has to give the same properties whether it was required or merely
  // allowed.
  for (int force : {0, 1}) {
    ClientOptions client_options;
    client_options.cert = "client";
    Factory client_factory, server_factory;
    ASSERT_EQ(MakeClientFactory(client_options, &client_factory), TSI_OK);
    ServerOptions server_options;
    server_options.client_roots = "ca.pem";
    server_options.force_client_auth = force;
    ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
    Connection c = Connect(client_factory.get(), server_factory.get(), nullptr);
    ASSERT_EQ(c.outcome.server, TSI_OK);
    ScopedLogCapture log;  // the client certificate has no alternative names
    EXPECT_EQ(Properties(*ExtractPeer(c.server.get())),
              (PropertyList{{"certificate_type", "X509"},
                            {"x509_subject_common_name", "kest test client"},
                            {"ssl_alpn_selected_protocol", "h2"}}));
  }
  {
    // Optional client authentication: a client without certificate gets through.
    Factory client_factory, server_factory;
    ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
    ServerOptions server_options;
    server_options.client_roots = "ca.pem";
    ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
    Connection c = Connect(client_factory.get(), server_factory.get(), nullptr);
    EXPECT_EQ(c.outcome.server, TSI_OK);
    // The handshake result alone does not tell whether the client showed a certificate. The
    // missing certificate_type property does.
    EXPECT_EQ(FindProperty(*ExtractPeer(c.server.get()), "certificate_type"), "<none>");
  }
  {
    // Without client roots no certificate could be asked for: forcing one is refused
    // rather than turned into a server that takes anyone.
    kest_test::ScopedLogCapture log;
    Factory server_factory;
    ServerOptions server_options;
    server_options.force_client_auth = 1;
    EXPECT_EQ(MakeServerFactory(server_options, &server_factory), TSI_INVALID_ARGUMENT);
    EXPECT_EQ(server_factory, nullptr);
    EXPECT_EQ(
        log.count(ZUP_LOG_SEVERITY_ERROR, "force_client_auth needs client root certificates."), 1u);
  }
}

// The client reads the common name of the certificate it was sent, which tells which of the
// server's two was chosen.
TEST(SslHandshakeTest, ServerNameSelectsTheCertificate) {
  Factory client_factory, server_factory;
  ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
  ServerOptions server_options;
  server_options.certs = {"server", "server2"};
  ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
  struct Case {
    const char *sni;
    const char *common_name;
    // Counts one fixed message that contains "nomatch.example", so that text has to change
    // together with the row's name.
    size_t no_match_lines;
  };
  // x.test.kest.example falls under the first certificate's *.test.kest.example, and
  // second.kest.example belongs to the second. With no name or an unknown one the server goes on
  // with the first.
  const Case cases[] = {
      {"second.kest.example", "second.kest.example", 0},
      {"x.test.kest.example", "kest test server", 0},
      {nullptr, "kest test server", 0},
      {"nomatch.example", "kest test server", 1},  // warning alert, first context
  };
  for (const Case &test : cases) {
    ScopedLogCapture log;
    Connection c = Connect(client_factory.get(), server_factory.get(), test.sni);
    // This holds for nomatch.example too, although the certificate does not cover it: the
    // handshake checks the chain, not the name. Matching the name is a separate step through
    // tsi_ssl_peer_matches_name.
    ASSERT_EQ(c.outcome.client, TSI_OK);
    EXPECT_EQ(FindProperty(*ExtractPeer(c.client.get()), "x509_subject_common_name"),
              test.common_name);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "No match found for server name: nomatch.example."),
              test.no_match_lines);
  }
}

// A subject without a common name still yields the property, with an empty value, so the list
// keeps its shape.
TEST(SslHandshakeTest, CertificateWithoutCommonName) {
  Factory client_factory, server_factory;
  ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
  ServerOptions server_options;
  server_options.certs = {"nocn"};
  // Opened before the factory is made, so it spans certificate loading as well as peer extraction.
  // The check below therefore asks for at least one line, not an exact count.
  ScopedLogCapture log;
  ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
  Connection c = Connect(client_factory.get(), server_factory.get(), nullptr);
  ASSERT_EQ(c.outcome.client, TSI_OK);
  Peer peer = ExtractPeer(c.client.get());
  EXPECT_EQ(Properties(*peer), (PropertyList{{"certificate_type", "X509"},
                                             {"x509_subject_common_name", ""},
                                             {"x509_subject_alternative_name", "nocn.kest.example"},
                                             {"ssl_alpn_selected_protocol", "h2"}}));
  EXPECT_GE(
      log.count(ZUP_LOG_SEVERITY_ERROR, "Could not get common name of subject from certificate."),
      1u);
  // The empty common name does not get in the way, because the alternative name decides.
  EXPECT_TRUE(tsi_ssl_peer_matches_name(peer.get(), "nocn.kest.example"));
}

// Creates the handshakers by hand because Connect would run them at once, and the factories have
// to go between creation and the first byte. Two server certificates make the choice by server
// name matter.
TEST(SslHandshakeTest, FactoriesMayGoWhileHandshakesRun) {
  Factory client_factory, server_factory;
  ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
  ServerOptions server_options;
  server_options.certs = {"server", "server2"};
  ASSERT_EQ(MakeServerFactory(server_options, &server_factory), TSI_OK);
  tsi_handshaker *client = nullptr;
  tsi_handshaker *server = nullptr;
  ASSERT_EQ(tsi_ssl_handshaker_factory_create_handshaker(client_factory.get(),
                                                         "second.kest.example", &client),
            TSI_OK);
  ASSERT_EQ(tsi_ssl_handshaker_factory_create_handshaker(server_factory.get(), nullptr, &server),
            TSI_OK);
  // The owners are set up before the next assertions, so an early return still releases both
  // handshakers. The raw pointers remain usable beside them.
  Handshaker owned_client(client), owned_server(server);
  // The SNI and ALPN callbacks read the factories during the handshake.
  client_factory.reset();
  server_factory.reset();
  kest_test::HandshakeOutcome outcome = kest_test::RunHandshake(client, server, 512);
  ASSERT_EQ(outcome.client, TSI_OK);
  ASSERT_EQ(outcome.server, TSI_OK);
  Peer peer = ExtractPeer(client);
  // The second certificate and h2 can come out only if both lookups still found their data after
  // the resets.
  EXPECT_EQ(FindProperty(*peer, "x509_subject_common_name"), "second.kest.example");
  EXPECT_EQ(FindProperty(*peer, "ssl_alpn_selected_protocol"), "h2");
}

// Holds one default factory per side for the protector tests. googletest builds a new fixture for
// each TEST_F, so no state passes from one test to the next.
class SslProtectorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the bodies can take both
  // factories as present.
  void SetUp() override {
    ASSERT_EQ(MakeClientFactory({}, &client_factory_), TSI_OK);
    ASSERT_EQ(MakeServerFactory({}, &server_factory_), TSI_OK);
  }

  // Protectors of a fresh connection; frame sizes as given (nullptr: default).
  void Protectors(size_t *client_size, size_t *server_size, Protector *client, Protector *server) {
    // The connection is destroyed when this function returns, so the protectors handed out have to
    // work without the handshakers they came from.
    Connection c = Connect(client_factory_.get(), server_factory_.get(), nullptr);
    ASSERT_EQ(c.outcome.client, TSI_OK);
    ASSERT_EQ(c.outcome.server, TSI_OK);
    tsi_frame_protector *p = nullptr;
    // The size pointer works both ways: it carries the wish in and brings the size actually used
    // back, which FrameSizesAreClamped reads.
    ASSERT_EQ(tsi_handshaker_create_frame_protector(c.client.get(), client_size, &p), TSI_OK);
    client->reset(p);
    ASSERT_EQ(tsi_handshaker_create_frame_protector(c.server.get(), server_size, &p), TSI_OK);
    server->reset(p);
  }

  Factory client_factory_, server_factory_;
};

// The frame size is held between 1024 and 16384, and the plain buffer is 100 bytes smaller, which
// leaves room for record overhead. Asking for 20000 gives 16384 with 16284 plain bytes, 500 gives
// 1024 with 924, and 4000 stays as it is with 3900.
TEST_F(SslProtectorTest, FrameSizesAreClamped) {
  struct Case {
    size_t asked, used, plain;
  };
  const Case cases[] = {{20000, 16384, 16284}, {16384, 16384, 16284}, {1024, 1024, 924},
                        {500, 1024, 924},      {0, 1024, 924},        {4000, 4000, 3900}};
  for (const Case &test : cases) {
    // A copy, since the call overwrites it with the clamped size while the table is const.
    size_t size = test.asked;
    Protector client, server;
    Protectors(&size, nullptr, &client, &server);
    EXPECT_EQ(size, test.used);
    // Input collects until a full plain buffer seals one record.
    std::vector<unsigned char> out(20000);
    const std::string data(test.plain, 'p');
    // One byte short of a full buffer: all input is taken but nothing comes out. The single byte
    // of the second call then completes the buffer and releases the record.
    size_t in = test.plain - 1;
    size_t written = out.size();
    ASSERT_EQ(tsi_frame_protector_protect(client.get(), Bytes(data), &in, out.data(), &written),
              TSI_OK);
    EXPECT_EQ(in, test.plain - 1);
    EXPECT_EQ(written, 0u);
    in = 1;
    // The size is room on the way in and bytes written on the way out. The first call left 0 here,
    // so it has to be set again.
    written = out.size();
    ASSERT_EQ(tsi_frame_protector_protect(client.get(), Bytes(data), &in, out.data(), &written),
              TSI_OK);
    EXPECT_EQ(in, 1u);
    // A sealed record is longer than its plain text, yet must fit the agreed frame size, so the
    // overhead may not exceed the 100 bytes kept back.
    EXPECT_GT(written, test.plain);
    EXPECT_LE(written, test.used);
  }
  // No size given: the default plain buffer.
  Protector client, server;
  Protectors(nullptr, nullptr, &client, &server);
  std::vector<unsigned char> out(20000);
  // 16284 is 16384 less 100, so without a given size one call with this much input has to fill the
  // buffer and produce output at once.
  const std::string data(16284, 'p');
  size_t in = data.size();
  size_t written = out.size();
  ASSERT_EQ(tsi_frame_protector_protect(client.get(), Bytes(data), &in, out.data(), &written),
            TSI_OK);
  EXPECT_EQ(in, data.size());
  EXPECT_GT(written, 16284u);
}

// Sends the same data from client to server and then back over one connection, cutting plain and
// sealed bytes into pieces of many sizes.
TEST_F(SslProtectorTest, RoundTripsBothWays) {
  struct Case {
    size_t data_size, frame_size, protect_in, protect_out, unprotect_in, unprotect_out;
  };
  // With a 1024 frame the plain buffer holds 924 bytes, so 924 fills it exactly and 925 leaves one
  // byte over. That byte, like the single byte in the first row, must come out without a full
  // buffer behind it. Output sizes of 1 force a record to leave, and plain text to arrive, one
  // byte at a time.
  const Case cases[] = {
      {1, 16384, 1, 16384, 16384, 16384},
      {100, 1024, 7, 1, 1, 1},
      {924, 1024, 924, 5000, 3, 5000},
      {925, 1024, 925, 100, 100, 1},
      {20000, 16384, 20000, 16384, 20000, 16384},
      {100000, 16384, 4096, 333, 1000, 77},
      {300000, 4000, 65536, 65536, 65536, 65536},
  };
  for (const Case &test : cases) {
    std::string data(test.data_size, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 3, 134, 9 and
    // so on. Data shifted by fewer than 256 positions would therefore not compare equal.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + 3);
    // Each side gets a variable of its own because protector creation writes the size back.
    size_t client_size = test.frame_size, server_size = test.frame_size;
    Protector client, server;
    Protectors(&client_size, &server_size, &client, &server);
    for (int direction = 0; direction < 2; direction++) {
      tsi_frame_protector *from = direction == 0 ? client.get() : server.get();
      tsi_frame_protector *to = direction == 0 ? server.get() : client.get();
      tsi_result result;
      const std::string frames =
          kest_test::ProtectAll(from, data, test.protect_in, test.protect_out, &result);
      ASSERT_EQ(result, TSI_OK);
      EXPECT_GT(frames.size(), data.size());
      EXPECT_EQ(kest_test::UnprotectAll(to, frames, test.unprotect_in, test.unprotect_out, &result),
                data)
          << test.data_size << " " << direction;
      EXPECT_EQ(result, TSI_OK);
    }
  }
}

TEST_F(SslProtectorTest, ApplicationDataRightAfterTheHandshakeIsKept) {
  // The server's first record can arrive together with its last handshake bytes: they
  // wait in the handshaker's buffer and move to the protector.
  Connection c = Connect(client_factory_.get(), server_factory_.get(), nullptr);
  // The order from here on matters: the server seals its record while the client still has only a
  // handshaker, the handshaker takes the record in, and the client's protector is made last.
  ASSERT_EQ(c.outcome.server, TSI_OK);
  tsi_frame_protector *p = nullptr;
  ASSERT_EQ(tsi_handshaker_create_frame_protector(c.server.get(), nullptr, &p), TSI_OK);
  Protector server(p);
  tsi_result result;
  const std::string frames = kest_test::ProtectAll(server.get(), "early", 64, 4096, &result);
  ASSERT_EQ(result, TSI_OK);
  size_t size = frames.size();
  // The client's handshake is already over, but its handshaker must still accept the whole record
  // and report all of it as consumed.
  ASSERT_EQ(tsi_handshaker_process_bytes_from_peer(c.client.get(), Bytes(frames), &size), TSI_OK);
  EXPECT_EQ(size, frames.size());
  ASSERT_EQ(tsi_handshaker_create_frame_protector(c.client.get(), nullptr, &p), TSI_OK);
  Protector client(p);
  // No new input is given, so "early" can come only from the bytes that the protector took over
  // from the handshaker.
  EXPECT_EQ(kest_test::UnprotectAll(client.get(), "", 64, 64, &result), "early");
}

// Changes one bit of a sealed record and expects the receiver to report it, not to deliver altered
// text.
TEST_F(SslProtectorTest, CorruptedRecordIsDetected) {
  Protector client, server;
  Protectors(nullptr, nullptr, &client, &server);
  tsi_result result;
  std::string frames =
      kest_test::ProtectAll(client.get(), std::string(500, 'z'), 500, 4096, &result);
  ASSERT_EQ(result, TSI_OK);
  // The sealed data is longer than 500 bytes, so the middle lies at index 250 or later. That is
  // well past the 5-byte TLS record header, so the change hits protected content and not the
  // length field.
  frames[frames.size() / 2] ^= 0x20;
  ScopedLogCapture log;
  // The returned text is ignored; what counts is the result, which replaces the TSI_OK left by
  // ProtectAll.
  kest_test::UnprotectAll(server.get(), frames, frames.size(), 4096, &result);
  EXPECT_EQ(result, TSI_DATA_CORRUPTED);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Corruption detected."), 1u);
}

// Takes one connection through factories, handshake, protection and peer extraction, and expects
// the counter to stay at zero throughout.
TEST(SslHandshakeTest, UsesTheCRuntimeHeapOnly) {
  kest_test::ScopedAllocCounter counter;
  {
    // The inner block ends before the counters are read, so the release of all these objects is
    // covered as well.
    Factory client_factory, server_factory;
    ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
    ASSERT_EQ(MakeServerFactory({}, &server_factory), TSI_OK);
    Connection c = Connect(client_factory.get(), server_factory.get(), "a.test.kest.example");
    ASSERT_EQ(c.outcome.client, TSI_OK);
    tsi_frame_protector *p = nullptr;
    ASSERT_EQ(tsi_handshaker_create_frame_protector(c.client.get(), nullptr, &p), TSI_OK);
    Protector protector(p);
    tsi_result result;
    kest_test::ProtectAll(p, std::string(20000, 'h'), 20000, 4096, &result);
    ASSERT_EQ(result, TSI_OK);
    // The peer is dropped at once; the call is here for the allocations it causes.
    ExtractPeer(c.server.get());
  }
  EXPECT_EQ(counter.mallocs(), 0u);
  EXPECT_EQ(counter.reallocs(), 0u);
}

// Builds peers by hand, without a handshake, so the matching rules can be tried on names that no
// test certificate needs to carry.
TEST(SslNameMatchTest, Table) {
  struct Case {
    std::vector<std::string> sans;
    std::string cn;  // empty: no common-name property
    std::string name;
    bool matches;
    const char *error;  // a logged ERROR fragment, or nullptr
  };
  // A wildcard stands for exactly one leftmost label: *.b.c takes a.b.c but not z.a.b.c. One
  // trailing dot on the pattern or the name makes no difference. The toplevel error concerns the
  // name: b.c without its first label leaves c, which has no dot, so *.b.c and *.c both log it.
  // Names shaped like IPv4 addresses never match, even when equal; 1.2.3 has too few dots for that
  // shape, and 12345 is too long a group. The common name counts only when there are no
  // alternative names.
  const Case cases[] = {
      {{"*.b.c"}, "", "a.b.c", true, nullptr},
      {{"*.b.c"}, "", "a.b.c.", true, nullptr},
      {{"*.b.c."}, "", "a.b.c", true, nullptr},
      {{"*.b.c"}, "", "b.c", false, "Invalid toplevel subdomain: c"},
      {{"*.b.c"}, "", "z.a.b.c", false, nullptr},
      {{"*.b.c"}, "", ".b.c", false, nullptr},  // no leftmost label for the wildcard
      {{"*.c"}, "", "b.c", false, "Invalid toplevel subdomain: c"},
      {{"*.c"}, "", "b.c.", false, "Invalid toplevel subdomain: c"},
      {{"*b.c"}, "", "ab.c", false, "Invalid wildchar entry."},
      {{"*"}, "", "a", false, "Invalid wildchar entry."},
      {{"a*.b.c"}, "", "ab.b.c", false, nullptr},
      {{"foo.example"}, "", "foo.example", true, nullptr},
      {{"foo.example"}, "", "FOO.example", false, nullptr},  // case-sensitive
      {{"foo.example"}, "", "foo.example.", true, nullptr},
      {{"foo.example."}, "", "foo.example", true, nullptr},
      {{"."}, "", "x", false, nullptr},
      {{""}, "", "x", false, nullptr},
      {{"1.2.3.4"}, "", "1.2.3.4", false, nullptr},  // looks like IPv4: never
      {{"*.2.3.4"}, "", "1.2.3.4", false, nullptr},
      {{"1.2.3.4.5"}, "", "1.2.3.4.5", false, nullptr},  // 4 dots still look like one
      {{"12345.2.3.4"}, "", "12345.2.3.4", true, nullptr},
      {{"1.2.3"}, "", "1.2.3", true, nullptr},
      {{"x.example", "y.example"}, "cn.example", "y.example", true, nullptr},
      {{"x.example"}, "cn.example", "cn.example", false, nullptr},  // SANs win over the CN
      {{}, "cn.example", "cn.example", true, nullptr},
      {{}, "*.cn.example", "a.cn.example", true, nullptr},
      {{}, "", "", false, nullptr},
  };
  for (const Case &test : cases) {
    tsi_peer peer;
    // Has to equal the number of properties filled in below, where i++ moves through the array
    // once per property.
    size_t count = test.sans.size() + (test.cn.empty() ? 0 : 1);
    ASSERT_EQ(tsi_construct_peer(count, &peer), TSI_OK);
    size_t i = 0;
    // The common name goes in first, so the row in which the alternative names win shows that the
    // order of properties does not decide.
    if (!test.cn.empty()) {
      ASSERT_EQ(tsi_construct_string_peer_property_from_cstring(
                    "x509_subject_common_name", test.cn.c_str(), &peer.properties[i++]),
                TSI_OK);
    }
    for (const std::string &san : test.sans) {
      ASSERT_EQ(tsi_construct_string_peer_property_from_cstring("x509_subject_alternative_name",
                                                                san.c_str(), &peer.properties[i++]),
                TSI_OK);
    }
    // Opened after the peer is built, so it holds only what the match itself logs.
    ScopedLogCapture log;
    EXPECT_EQ(tsi_ssl_peer_matches_name(&peer, test.name.c_str()), test.matches)
        << test.name << " " << (test.sans.empty() ? test.cn : test.sans[0]);
    if (test.error != nullptr) {
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, test.error), 1u) << test.name;
    } else {
      // Rows without an expected error must log nothing whatsoever: an ordinary mismatch is
      // silent.
      EXPECT_EQ(log.lines().size(), 0u) << test.name;
    }
    // The peer is a plain struct on the stack, so its properties have to be released by hand in
    // each round.
    tsi_peer_destruct(&peer);
  }
  // With no properties there is nothing to match, and a null name must give false as well.
  tsi_peer empty = {nullptr, 0};
  EXPECT_FALSE(tsi_ssl_peer_matches_name(&empty, "a.b.c"));
  EXPECT_FALSE(tsi_ssl_peer_matches_name(&empty, nullptr));
}

// Applies the same matcher to properties read from a real certificate, tying the hand-built table
// to what extraction delivers.
TEST(SslNameMatchTest, PeerFromTheHandshake) {
  Factory client_factory, server_factory;
  ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
  ASSERT_EQ(MakeServerFactory({}, &server_factory), TSI_OK);
  Connection c = Connect(client_factory.get(), server_factory.get(), "a.test.kest.example");
  ASSERT_EQ(c.outcome.client, TSI_OK);
  Peer peer = ExtractPeer(c.client.get());
  ScopedLogCapture log;  // "Invalid toplevel subdomain" lines are expected below
  // The first name matches through *.test.kest.example, the other two are listed literally.
  for (const char *name : {"a.test.kest.example", "foo.kest.example", "localhost"}) {
    EXPECT_TRUE(tsi_ssl_peer_matches_name(peer.get(), name)) << name;
  }
  // In order: no label for the wildcard, one label too many, a name not listed, an address, the
  // common name that the alternative names override, and a difference in case.
  for (const char *name : {"test.kest.example", "x.a.test.kest.example", "bar.kest.example",
                           "127.0.0.1", "kest test server", "LOCALHOST"}) {
    EXPECT_FALSE(tsi_ssl_peer_matches_name(peer.get(), name)) << name;
  }
}

// Bad arguments must be refused without leaving a factory behind, and bad contents must also log
// what was wrong.
TEST(SslFactoryTest, ConfigurationErrors) {
  const std::string roots = ReadTsiTestFile("ca.pem");
  const std::string cert = ReadTsiTestFile("server.pem");
  const std::string key = ReadTsiTestFile("server.key.pem");
  // A well-formed key that does not belong to server.pem, for the mismatch row.
  const std::string other_key = ReadTsiTestFile("client.key.pem");
  // The PEM markers are right but the body is not base64, so loading fails on the content.
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n";
  tsi_ssl_handshaker_factory *factory = nullptr;
  ScopedLogCapture log;

  // Here the place for the result is missing; in the next call it is the roots.
  EXPECT_EQ(
      tsi_create_ssl_client_handshaker_factory(nullptr, 0, nullptr, 0, Bytes(roots), roots.size(),
                                               nullptr, nullptr, nullptr, 0, nullptr),
      TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_create_ssl_client_handshaker_factory(nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                                     nullptr, nullptr, 0, &factory),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(factory, nullptr);

  // A null key or chain stands for an argument left out. The loop dereferences roots
  // unconditionally, so that one must be set in all rows.
  struct ClientCase {
    const std::string *key;
    const std::string *chain;
    const std::string *roots;
    const char *ciphers;
    std::vector<std::string> alpn;
    tsi_result expected;
    const char *error;
  };
  // Each failing row spoils one thing and expects the matching message. A key that does not fit
  // the certificate gives the same error as an unreadable one. The last row is valid and shows
  // that an explicit cipher list and a client key pair are accepted together.
  const ClientCase client_cases[] = {
      {nullptr,
       nullptr,
       &garbage,
       nullptr,
       {},
       TSI_INVALID_ARGUMENT,
       "Cannot load server root certificates."},
      {nullptr, &garbage, &roots, nullptr, {}, TSI_INVALID_ARGUMENT, "Invalid cert chain file."},
      {&garbage, &cert, &roots, nullptr, {}, TSI_INVALID_ARGUMENT, "Invalid private key."},
      {&other_key, &cert, &roots, nullptr, {}, TSI_INVALID_ARGUMENT, "Invalid private key."},
      {nullptr,
       nullptr,
       &roots,
       "NO-SUCH-CIPHER",
       {},
       TSI_INVALID_ARGUMENT,
       "Invalid cipher list: NO-SUCH-CIPHER."},
      {nullptr,
       nullptr,
       &roots,
       nullptr,
       {"h2", ""},
       TSI_INVALID_ARGUMENT,
       "Invalid 0-length protocol name."},
      {&key, &cert, &roots, "ECDHE-RSA-AES128-GCM-SHA256", {"h2"}, TSI_OK, nullptr},
  };
  for (const ClientCase &test : client_cases) {
    // Without this a line from an earlier row could satisfy the check: two rows in succession
    // expect "Invalid private key."
    log.clear();
    Protocols alpn(test.alpn);
    factory = nullptr;
    EXPECT_EQ(
        tsi_create_ssl_client_handshaker_factory(
            test.key != nullptr ? Bytes(*test.key) : nullptr,
            test.key != nullptr ? test.key->size() : 0,
            test.chain != nullptr ? Bytes(*test.chain) : nullptr,
            test.chain != nullptr ? test.chain->size() : 0, Bytes(*test.roots), test.roots->size(),
            test.ciphers, alpn.names.data(), alpn.lengths.data(), alpn.count(), &factory),
        test.expected)
        << (test.error != nullptr ? test.error : "ok");
    if (test.error != nullptr) {
      EXPECT_EQ(factory, nullptr);
      EXPECT_GE(log.count(ZUP_LOG_SEVERITY_ERROR, test.error), 1u) << test.error;
    }
    // Gets null after the refused rows and a real factory after the last one.
    tsi_ssl_handshaker_factory_destroy(factory);
  }

  const unsigned char *keys[] = {Bytes(key)};
  const size_t key_sizes[] = {key.size()};
  const unsigned char *chains[] = {Bytes(cert)};
  const size_t chain_sizes[] = {cert.size()};
  // A count of 0 is refused even with good arrays; the next call has the count but no key array.
  EXPECT_EQ(
      tsi_create_ssl_server_handshaker_factory(keys, key_sizes, chains, chain_sizes, 0, nullptr, 0,
                                               0, nullptr, nullptr, nullptr, 0, &factory),
      TSI_INVALID_ARGUMENT);
  EXPECT_EQ(
      tsi_create_ssl_server_handshaker_factory(nullptr, key_sizes, chains, chain_sizes, 1, nullptr,
                                               0, 0, nullptr, nullptr, nullptr, 0, &factory),
      TSI_INVALID_ARGUMENT);
  log.clear();
  // The key pair is good and roots are given, so what is refused here is the unreadable content of
  // the roots.
  EXPECT_EQ(tsi_create_ssl_server_handshaker_factory(keys, key_sizes, chains, chain_sizes, 1,
                                                     Bytes(garbage), garbage.size(), 1, nullptr,
                                                     nullptr, nullptr, 0, &factory),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid verification certs."), 1u);
  EXPECT_EQ(factory, nullptr);

  // A working factory is needed from here on, so that the next refusals come from the handshaker
  // arguments alone.
  ASSERT_EQ(
      tsi_create_ssl_server_handshaker_factory(keys, key_sizes, chains, chain_sizes, 1, nullptr, 0,
                                               0, nullptr, nullptr, nullptr, 0, &factory),
      TSI_OK);
  tsi_handshaker *handshaker = nullptr;
  // Servers take no server name indication.
  EXPECT_EQ(tsi_ssl_handshaker_factory_create_handshaker(factory, "x", &handshaker),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_ssl_handshaker_factory_create_handshaker(factory, nullptr, nullptr),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_ssl_handshaker_factory_create_handshaker(nullptr, nullptr, &handshaker),
            TSI_INVALID_ARGUMENT);
  tsi_ssl_handshaker_factory_destroy(factory);
  // Destroying null has to be accepted; ConfigurationErrors also depends on it after each refused
  // client row.
  tsi_ssl_handshaker_factory_destroy(nullptr);
}

// Checks the limits on the size argument, then how a client behaves that has begun but never hears
// from a server.
TEST(SslHandshakerTest, ByteCallArguments) {
  Factory client_factory;
  ASSERT_EQ(MakeClientFactory({}, &client_factory), TSI_OK);
  tsi_handshaker *h = nullptr;
  ASSERT_EQ(tsi_ssl_handshaker_factory_create_handshaker(client_factory.get(), nullptr, &h),
            TSI_OK);
  Handshaker client(h);
  unsigned char buffer[16];
  // size states the room in the buffer, and a buffer without room is refused.
  size_t size = 0;
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(h, buffer, &size), TSI_INVALID_ARGUMENT);
  // One more than an int can hold. The real buffer has 16 bytes, so both calls must refuse on the
  // size alone, before touching memory.
  size = static_cast<size_t>(INT_MAX) + 1;
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(h, buffer, &size), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(h, buffer, &size), TSI_INVALID_ARGUMENT);
  // The client hello waits already: a small buffer gets part of it.
  size = sizeof(buffer);
  // TSI_INCOMPLETE_DATA says that more bytes wait to be fetched; the 16 bytes handed out are valid
  // all the same.
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(h, buffer, &size), TSI_INCOMPLETE_DATA);
  EXPECT_EQ(size, sizeof(buffer));
  EXPECT_EQ(buffer[0], 0x16);  // a TLS handshake record
  tsi_frame_protector *p = nullptr;
  // No server has answered, so the handshake is unfinished and there are no keys yet to protect
  // data with.
  EXPECT_EQ(tsi_handshaker_create_frame_protector(h, nullptr, &p), TSI_FAILED_PRECONDITION);
}

}  // namespace
