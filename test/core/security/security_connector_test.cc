/*
 * Checks how security connectors judge a handshake's peer and how a peer becomes an auth context.
 * The peers are built by hand from name and value pairs, so no handshake runs; CheckPeer hands one
 * to a connector, and OnChecked stores the answer in a CheckResult. Outcomes are read back as a
 * status, the context's properties and captured error lines. The fake connectors come first, then
 * the conversion of peers, then the TLS connectors made from a config and through credentials, and
 * last the lookup of a connector in channel arguments.
 */
#include "src/core/security/security_connector.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/security/credentials.h"
#include "src/core/tsi/ssl_transport_security.h"
#include "src/core/tsi/transport_security.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/tsi_util.h"

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;
// Compared by content in MakePeer, so a test cannot make a property that really carries this name.
constexpr const char *kUnnamed = "<unnamed>";

// A peer owning copies of props; kUnnamed makes a property without a name.
tsi_peer MakePeer(const Props &props) {
  // The caller owns the result: it either destructs the peer or passes it to a peer check, which
  // takes it over.
  tsi_peer peer;
  EXPECT_EQ(tsi_construct_peer(props.size(), &peer), TSI_OK);
  for (size_t i = 0; i < props.size(); i++) {
    const char *name = props[i].first == kUnnamed ? nullptr : props[i].first.c_str();
    // The size is passed along with the data, so values with a NUL byte inside reach the peer
    // whole.
    EXPECT_EQ(tsi_construct_string_peer_property(name, props[i].second.data(),
                                                 props[i].second.size(), &peer.properties[i]),
              TSI_OK);
  }
  return peer;
}

Props Drain(kest_auth_property_iterator it) {
  Props out;
  // The end must be seen within 64 reads, so at most 63 properties fit; a longer list fails the
  // test instead of being cut silently.
  for (int i = 0; i < 64; i++) {
    const kest_auth_property *p = kest_auth_property_iterator_next(&it);
    if (p == nullptr) return out;
    out.emplace_back(p->name, std::string(p->value, p->value_length));
  }
  ADD_FAILURE() << "iterator did not end";
  return out;
}

// The outcome of a peer check; the context is kept with a reference of its own.
struct CheckResult {
  // The default status is an error, the same as a refused peer's, so only this count shows that
  // the callback ran at all.
  int calls = 0;
  kest_security_status status = KEST_SECURITY_ERROR;
  kest_auth_context *ctx = nullptr;
  // After a refused check ctx is nullptr, and unref is called with that.
  ~CheckResult() { kest_auth_context_unref(ctx); }
};

void OnChecked(kest_exec_ctx *, void *user_data, kest_security_status status,
               kest_auth_context *ctx) {
  auto *r = static_cast<CheckResult *>(user_data);
  r->calls++;
  r->status = status;
  // Takes a reference for the CheckResult, so the test can still read the context after the
  // callback has returned.
  r->ctx = kest_auth_context_ref(ctx);
}

void CheckPeer(kest_security_connector *sc, const Props &props, CheckResult *r) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // The peer is not destructed here, whatever the outcome: the check owns it from this call on. r
  // must stay alive until the callback has run, which holds because the answer comes before this
  // function returns.
  kest_security_connector_check_peer(&exec_ctx, sc, MakePeer(props), OnChecked, r);
  kest_exec_ctx_finish(&exec_ctx);
  EXPECT_EQ(r->calls, 1) << "peer checks answer synchronously";
}

TEST(FakeConnectorTest, PeerCheck) {
  // The refused cases cover a wrong number of properties (two and none), a wrong or absent name,
  // and values near "FAKE". The one built with length 5 holds "FAKE" and a trailing NUL, which a
  // C-string comparison would take for a match.
  struct Case {
    Props peer;
    const char *error;  // nullptr: accepted
  } cases[] = {
      {{{"certificate_type", "FAKE"}}, nullptr},
      {{{"certificate_type", "FAKE"}, {"other", "x"}}, "Fake peers should only have 1 property."},
      {{}, "Fake peers should only have 1 property."},
      {{{"foo", "FAKE"}}, "Unexpected property in fake peer: foo."},
      {{{kUnnamed, "FAKE"}}, "Unexpected property in fake peer: <EMPTY>."},
      // Only "FAKE" itself is a fake certificate: no prefix, no empty value.
      {{{"certificate_type", "FAK"}}, "Invalid value for cert type property."},
      {{{"certificate_type", ""}}, "Invalid value for cert type property."},
      {{{"certificate_type", std::string("FAKE\0", 5)}}, "Invalid value for cert type property."},
      {{{"certificate_type", "FAKEX"}}, "Invalid value for cert type property."},
  };
  kest_security_connector *server = kest_fake_server_security_connector_create();
  kest_channel_security_connector *channel = kest_fake_channel_security_connector_create(nullptr);
  for (const Case &c : cases) {
    // Both sides must give the same answer for the same peer. The channel connector is used
    // through its base, which is the type the check takes.
    for (kest_security_connector *sc : {server, &channel->base}) {
      SCOPED_TRACE(c.error != nullptr ? c.error : "accepted");
      // A new capture for each check, so that the count of 1 below belongs to this connector and
      // this case alone.
      kest_test::ScopedLogCapture log;
      CheckResult r;
      CheckPeer(sc, c.peer, &r);
      if (c.error == nullptr) {
        // Fatal on mismatch, because the lines below read r.ctx, which a refused check leaves
        // null.
        ASSERT_EQ(r.status, KEST_SECURITY_OK);
        EXPECT_EQ(Drain(kest_auth_context_property_iterator(r.ctx)),
                  (Props{{"transport_security_type", "fake"}}));
        // An accepted fake peer still has no identity: its context holds the transport type and
        // nothing that names the peer.
        EXPECT_FALSE(kest_auth_context_peer_is_authenticated(r.ctx));
      } else {
        EXPECT_EQ(r.status, KEST_SECURITY_ERROR);
        EXPECT_EQ(r.ctx, nullptr);
        EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.error), 1u);
      }
    }
  }
  EXPECT_STREQ(server->url_scheme, "http+fake_security");
  EXPECT_EQ(server->is_client_side, 0);
  EXPECT_EQ(channel->base.is_client_side, 1);
  kest_security_connector_unref(server);
  // A channel connector is released through its base as well; there is no separate unref for it.
  kest_security_connector_unref(&channel->base);
}

// Without a connector there is nothing to judge the peer, yet the callback must still come exactly
// once, with an error, and the peer passed in must not leak.
TEST(FakeConnectorTest, NullConnectorFailsAndStillDestructsThePeer) {
  CheckResult r;
  CheckPeer(nullptr, {{"certificate_type", "FAKE"}}, &r);  // ASan: the peer is freed
  EXPECT_EQ(r.status, KEST_SECURITY_ERROR);
}

TEST(PeerTest, GetPropertyByName) {
  // Holds a duplicate name and an unnamed property. Looking up "a" must give index 0 and not 2, as
  // the first match wins, and a null name finds the unnamed property at index 1.
  tsi_peer peer = MakePeer({{"a", "1"}, {kUnnamed, "2"}, {"a", "3"}});
  EXPECT_EQ(tsi_peer_get_property_by_name(&peer, "a"), &peer.properties[0]);
  EXPECT_EQ(tsi_peer_get_property_by_name(&peer, nullptr), &peer.properties[1]);
  EXPECT_EQ(tsi_peer_get_property_by_name(&peer, "b"), nullptr);
  EXPECT_EQ(tsi_peer_get_property_by_name(nullptr, "a"), nullptr);
  tsi_peer_destruct(&peer);
  // Destructing leaves the peer empty, so a later lookup finds nothing instead of reading freed
  // properties.
  EXPECT_EQ(tsi_peer_get_property_by_name(&peer, "a"), nullptr);
}

// Each case converts a peer to a context, checks properties and identity, and then converts the
// context back. Alternative names serve as the identity when there are some, else the common name,
// else the peer counts as not authenticated. The certificate type, the ALPN protocol and unnamed
// properties do not show up in the context.
TEST(PeerTest, SslPeerToAuthContext) {
  const std::string cn = "x509_subject_common_name";
  const std::string san = "x509_subject_alternative_name";
  struct Case {
    // More than a label: the text "NUL" in it decides below how many log lines are expected.
    const char *what;
    Props peer;
    Props context;         // after "transport_security_type" "ssl"
    const char *identity;  // nullptr: not authenticated
    Props identities;
  } cases[] = {
      {"names win over the common name",
       {{"certificate_type", "X509"}, {cn, "srv"}, {san, "a.test"}, {san, "b.test"}},
       {{"x509_common_name", "srv"},
        {"x509_subject_alternative_name", "a.test"},
        {"x509_subject_alternative_name", "b.test"}},
       "x509_subject_alternative_name",
       {{"x509_subject_alternative_name", "a.test"}, {"x509_subject_alternative_name", "b.test"}}},
      {"common name only",
       {{"certificate_type", "X509"}, {cn, "srv"}, {"ssl_alpn_selected_protocol", "h2"}},
       {{"x509_common_name", "srv"}},
       "x509_common_name",
       {{"x509_common_name", "srv"}}},
      {"neither", {{"certificate_type", "X509"}, {kUnnamed, "x"}}, {}, nullptr, {}},
      // A NUL inside a name would shorten it for every C-string reader.
      {"names holding a NUL are dropped",
       {{cn, std::string("good\0evil", 9)},
        {san, std::string("a.test\0.evil", 12)},
        {san, "b.test"}},
       {{"x509_subject_alternative_name", "b.test"}},
       "x509_subject_alternative_name",
       {{"x509_subject_alternative_name", "b.test"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kest_test::ScopedLogCapture log;
    tsi_peer peer = MakePeer(c.peer);
    kest_auth_context *ctx = tsi_ssl_peer_to_auth_context(&peer);
    // The transport type comes first in every context, so the cases list only what follows it.
    Props want = {{"transport_security_type", "ssl"}};
    want.insert(want.end(), c.context.begin(), c.context.end());
    EXPECT_EQ(Drain(kest_auth_context_property_iterator(ctx)), want);
    if (c.identity == nullptr) {
      EXPECT_EQ(kest_auth_context_peer_identity_property_name(ctx), nullptr);
    } else {
      EXPECT_STREQ(kest_auth_context_peer_identity_property_name(ctx), c.identity);
    }
    EXPECT_EQ(Drain(kest_auth_context_peer_identity(ctx)), c.identities);
    // Two lines, because that case has two such names: the 9 bytes of "good", NUL, "evil" and the
    // 12 bytes of "a.test", NUL, ".evil". The third name is kept and becomes the whole identity.
    bool nul = std::string(c.what).find("NUL") != std::string::npos;
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "holds a NUL byte"), nul ? 2u : 0u);

    // The shallow peer gives the names back under their peer names.
    tsi_peer shallow = tsi_shallow_peer_from_ssl_auth_context(ctx);
    Props back;
    for (size_t i = 0; i < shallow.property_count; i++) {
      back.emplace_back(shallow.properties[i].name,
                        kest_test::PropertyValue(shallow.properties[i]));
    }
    Props want_back;
    for (const auto &p : c.context) {
      // Two outcomes are enough, as the cases' contexts hold only common names and alternative
      // names. The transport type is left out of want_back because it has no place in a peer.
      want_back.emplace_back(p.first == "x509_common_name" ? cn : san, p.second);
    }
    EXPECT_EQ(back, want_back);
    // A shallow peer has a destruct function of its own, and it is released before the context it
    // was made from.
    tsi_shallow_peer_destruct(&shallow);
    tsi_peer_destruct(&peer);
    kest_auth_context_unref(ctx);
  }
  // A null context gives an empty peer without an array, so there is nothing to destruct
  // afterwards.
  tsi_peer empty = tsi_shallow_peer_from_ssl_auth_context(nullptr);
  EXPECT_EQ(empty.property_count, 0u);
  EXPECT_EQ(empty.properties, nullptr);
}

// TLS connectors over the test certificates of test/data/tsi.
class SslConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = kest_test::ReadTsiTestFile("ca.pem");
    memset(&config_, 0, sizeof(config_));
    // config_ points into roots_, so roots_ must not change while a test uses config_. The cast
    // only fits the field's type.
    config_.pem_root_certs = reinterpret_cast<unsigned char *>(const_cast<char *>(roots_.data()));
    config_.pem_root_certs_size = roots_.size();
  }

  // The caller owns the returned connector and releases it through its base. On failure the test
  // is marked failed and nullptr comes back.
  kest_channel_security_connector *Channel(const char *target, const char *override_name) {
    kest_channel_security_connector *sc = nullptr;
    EXPECT_EQ(
        kest_ssl_channel_security_connector_create(nullptr, &config_, target, override_name, &sc),
        KEST_SECURITY_OK);
    return sc;
  }

  // What the TLS client of the tsi layer reports for server.pem.
  static Props ServerPeer(const char *alpn) {
    Props p = {{"certificate_type", "X509"},
               {"x509_subject_common_name", "kest test server"},
               {"x509_subject_alternative_name", "*.test.kest.example"},
               {"x509_subject_alternative_name", "foo.kest.example"},
               {"x509_subject_alternative_name", "localhost"}};
    // With nullptr the property is missing altogether, which a connector reports differently from
    // a wrong value.
    if (alpn != nullptr) p.emplace_back("ssl_alpn_selected_protocol", alpn);
    return p;
  }

  std::string roots_;
  kest_ssl_config config_;
};

TEST_F(SslConnectorTest, PeerCheck) {
  struct Case {
    const char *target;
    const char *override_name;
    const char *alpn;
    const char *error;  // nullptr: accepted
  } cases[] = {
      {"localhost", nullptr, "h2", nullptr},
      {"localhost:443", nullptr, "h2", nullptr},  // the port is not part of the name
      {"x.test.kest.example:5", nullptr, "h2", nullptr},
      {"127.0.0.1:443", "foo.kest.example", "h2", nullptr},
      {"localhost", nullptr, nullptr, "Missing selected ALPN property."},
      {"localhost", nullptr, "http/1.1", "Invalid ALPN value."},
      {"evil.test", nullptr, "h2", "Peer name evil.test is not in peer certificate"},
      {"localhost", "other.test", "h2", "Peer name other.test is not in peer certificate"},
      {"127.0.0.1", nullptr, "h2", "Peer name 127.0.0.1 is not in peer certificate"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.override_name ? c.override_name : "-"));
    kest_test::ScopedLogCapture log;
    kest_channel_security_connector *sc = Channel(c.target, c.override_name);
    ASSERT_NE(sc, nullptr);
    EXPECT_STREQ(sc->base.url_scheme, "https");
    CheckResult r;
    CheckPeer(&sc->base, ServerPeer(c.alpn), &r);
    if (c.error == nullptr) {
      ASSERT_EQ(r.status, KEST_SECURITY_OK);
      // The three alternative names of ServerPeer; the common name is not part of the identity
      // when they exist.
      EXPECT_EQ(Drain(kest_auth_context_peer_identity(r.ctx)).size(), 3u);
    } else {
      EXPECT_EQ(r.status, KEST_SECURITY_ERROR);
      EXPECT_EQ(r.ctx, nullptr);
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.error), 1u);
    }
    kest_security_connector_unref(&sc->base);
  }
}

// Writes 1 or 0, so that a caller starting from -1 can tell a refusal from a callback that never
// came.
void OnHostChecked(kest_exec_ctx *, void *user_data, kest_security_status status) {
  *static_cast<int *>(user_data) = status == KEST_SECURITY_OK ? 1 : 0;
}

TEST_F(SslConnectorTest, CallHostCheck) {
  struct Case {
    const char *target;
    const char *override_name;
    const char *host;
    bool ok;
  } cases[] = {
      {"localhost:1", nullptr, "localhost", true},
      {"localhost:1", nullptr, "localhost:1", true},
      {"localhost:1", nullptr, "foo.kest.example:9", true},
      {"localhost:1", nullptr, "evil.test", false},
      {"localhost:1", nullptr, "", false},
      // With an override, the channel's own target host passes by exact comparison.
      {"127.0.0.1:1", "foo.kest.example", "127.0.0.1", true},
      {"127.0.0.1:1", "foo.kest.example", "127.0.0.1:1", false},
      {"127.0.0.1:1", nullptr, "127.0.0.1", false},
      {"127.0.0.1:1", "foo.kest.example", "evil.test", false},
  };
  tsi_peer peer = MakePeer(ServerPeer("h2"));
  // One context serves all cases, since the check reads it but the connector varies. The peer can
  // go at once, because the context does not depend on it.
  kest_auth_context *ctx = tsi_ssl_peer_to_auth_context(&peer);
  tsi_peer_destruct(&peer);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " host " + c.host);
    kest_channel_security_connector *sc = Channel(c.target, c.override_name);
    int ok = -1;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_channel_security_connector_check_call_host(&exec_ctx, sc, c.host, ctx, OnHostChecked, &ok);
    EXPECT_EQ(ok, c.ok ? 1 : 0) << "answered synchronously";
    // A null connector refuses any host. In the accepted cases this turns ok from 1 to 0, which
    // shows that the callback ran again.
    kest_channel_security_connector_check_call_host(&exec_ctx, nullptr, c.host, ctx, OnHostChecked,
                                                    &ok);
    EXPECT_EQ(ok, 0);
    kest_exec_ctx_finish(&exec_ctx);
    kest_security_connector_unref(&sc->base);
  }
  kest_auth_context_unref(ctx);
}

TEST_F(SslConnectorTest, CreationErrors) {
  kest_test::ScopedLogCapture log;
  kest_channel_security_connector *sc = Channel("x", nullptr);
  kest_security_connector_unref(&sc->base);
  // A pointer that is neither null nor valid, never dereferenced: the check for nullptr below
  // passes only if the failing call itself clears the output.
  sc = reinterpret_cast<kest_channel_security_connector *>(1);
  EXPECT_EQ(kest_ssl_channel_security_connector_create(nullptr, nullptr, "x", nullptr, &sc),
            KEST_SECURITY_ERROR);
  EXPECT_EQ(sc, nullptr);
  EXPECT_EQ(kest_ssl_channel_security_connector_create(nullptr, &config_, nullptr, nullptr, &sc),
            KEST_SECURITY_ERROR);
  // One line for the null config and one for the null target.
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "An ssl channel needs a config and a target name."),
            2u);

  std::string garbage = "not a certificate";
  // Copies the fixture's config and then swaps both root fields, so unreadable roots are the only
  // difference from a config that works.
  kest_ssl_config bad = config_;
  bad.pem_root_certs = reinterpret_cast<unsigned char *>(garbage.data());
  bad.pem_root_certs_size = garbage.size();
  EXPECT_EQ(kest_ssl_channel_security_connector_create(nullptr, &bad, "x", nullptr, &sc),
            KEST_SECURITY_ERROR);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Handshaker factory creation failed with"), 1u);

  // Set to a non-null value for the same reason as sc above.
  kest_security_connector *server = reinterpret_cast<kest_security_connector *>(1);
  kest_ssl_server_config server_config;
  // A zeroed config has no key and certificate pair, and it is refused with the same line as a
  // null config; hence the count of 2.
  memset(&server_config, 0, sizeof(server_config));
  EXPECT_EQ(kest_ssl_server_security_connector_create(&server_config, &server),
            KEST_SECURITY_ERROR);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(kest_ssl_server_security_connector_create(nullptr, &server), KEST_SECURITY_ERROR);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "An SSL server needs a key and a cert."), 2u);
}

// Through the credentials: the scheme argument, the override, the server kinds.
TEST_F(SslConnectorTest, CredentialsMakeConnectors) {
  kest_channel_credentials *creds = kest_ssl_credentials_create(roots_.c_str(), nullptr, nullptr);
  EXPECT_STREQ(creds->type, "Ssl");
  kest_call_credentials *md = kest_md_only_test_credentials_create("k", "v", 0);
  kest_channel_credentials *composite =
      kest_composite_channel_credentials_create(creds, md, nullptr);
  // Adding call credentials leaves the type that of the channel credentials inside.
  EXPECT_STREQ(composite->type, "Ssl");

  // The same key twice, first with an integer and then with a string. The bad entry must neither
  // be used nor end the search, so the override is the second one's foo.kest.example.
  kest_arg in[2];
  memset(in, 0, sizeof(in));
  in[0].type = KEST_ARG_INTEGER;  // wrong type: skipped
  in[0].key = const_cast<char *>("kest.ssl_target_name_override");
  in[0].value.integer = 1;
  in[1].type = KEST_ARG_STRING;
  in[1].key = const_cast<char *>("kest.ssl_target_name_override");
  in[1].value.string = const_cast<char *>("foo.kest.example");
  kest_channel_args *args = kest_channel_args_copy_and_add(nullptr, in, 2);

  kest_channel_security_connector *sc = nullptr;
  kest_channel_args *new_args = nullptr;
  ASSERT_EQ(kest_channel_credentials_create_security_connector(composite, "127.0.0.1:5", args, &sc,
                                                               &new_args),
            KEST_SECURITY_OK);
  ASSERT_NE(new_args, nullptr);
  // The two arguments passed in plus the scheme, which is appended and so sits at index 2.
  ASSERT_EQ(new_args->num_args, 3u);
  EXPECT_STREQ(new_args->args[2].key, "kest.http2_scheme");
  EXPECT_STREQ(new_args->args[2].value.string, "https");
  // The call credentials of the composite end up on the connector; comparing pointers shows it is
  // the same object.
  EXPECT_EQ(sc->request_metadata_creds, md);
  CheckResult r;
  CheckPeer(&sc->base, ServerPeer("h2"), &r);
  EXPECT_EQ(r.status, KEST_SECURITY_OK) << "the override is the checked name";
  kest_security_connector_unref(&sc->base);
  kest_channel_args_destroy(new_args);
  kest_channel_args_destroy(args);

  std::string key = kest_test::ReadTsiTestFile("server.key.pem");
  std::string cert = kest_test::ReadTsiTestFile("server.pem");
  kest_ssl_pem_key_cert_pair pair = {key.c_str(), cert.c_str()};
  // Client roots are optional until client certificates are forced: the second case has both and
  // passes, the last forces without roots and is refused. With pairs at 0, nullptr is passed in
  // place of the pair.
  struct Case {
    const char *roots;
    size_t pairs;
    int force;
    const char *error;
  } cases[] = {
      {nullptr, 1, 0, nullptr},
      {roots_.c_str(), 1, 1, nullptr},
      {nullptr, 0, 0, "An SSL server needs a key and a cert."},
      {nullptr, 1, 1, "force_client_auth needs client root certificates."},
  };
  for (const Case &c : cases) {
    // Opened before the credentials are made, so the error line is counted whichever of the two
    // calls below logs it.
    kest_test::ScopedLogCapture log;
    kest_server_credentials *server = kest_ssl_server_credentials_create(
        c.roots, c.pairs ? &pair : nullptr, c.pairs, c.force, nullptr);
    kest_security_connector *ssc = nullptr;
    kest_security_status status = kest_server_credentials_create_security_connector(server, &ssc);
    if (c.error == nullptr) {
      EXPECT_EQ(status, KEST_SECURITY_OK);
      EXPECT_EQ(ssc->is_client_side, 0);
    } else {
      EXPECT_EQ(status, KEST_SECURITY_ERROR);
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.error), 1u) << c.error;
    }
    // Reached in the refused cases too, where no connector was made and ssc is null.
    kest_security_connector_unref(ssc);
    kest_server_credentials_release(server);
  }
  // Composing did not hand over the test's own references to creds and md, so all three are
  // released.
  kest_call_credentials_release(md);
  kest_channel_credentials_release(creds);
  kest_channel_credentials_release(composite);
}

TEST(ConnectorArgTest, FindsTheFirstPointerOfTheKey) {
  kest_security_connector *sc = kest_fake_server_security_connector_create();
  kest_arg in[2];
  // Only the first entry needs clearing, as the second is assigned whole from the connector's arg.
  memset(&in[0], 0, sizeof(in[0]));
  in[0].type = KEST_ARG_STRING;
  in[0].key = const_cast<char *>("kest.security_connector");
  in[0].value.string = const_cast<char *>("x");
  in[1] = kest_security_connector_to_arg(sc);
  kest_channel_args *args = kest_channel_args_copy_and_add(nullptr, in, 2);
  kest_security_connector_unref(sc);  // the list keeps its own reference
  kest_test::ScopedLogCapture log;
  // The string entry under the same key is logged and passed over, and the search goes on to the
  // pointer. sc is still valid here only through the reference that args holds.
  EXPECT_EQ(kest_find_security_connector_in_args(args), sc);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid type 0 for arg kest.security_connector"),
            1u);
  EXPECT_EQ(kest_find_security_connector_in_args(nullptr), nullptr);
  // Gives up that last reference, so sc must not be used after this.
  kest_channel_args_destroy(args);
}

}  // namespace
