// test-labels: threaded
// test-timeout: 180
// The JWT verifier against keys served by the HTTP stub, with tokens from PyJWT and from
// the library's own signer.
#include "src/core/security/jwt_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <kest/support/alloc.h>

#include "src/core/json/json_string.h"
#include "src/core/security/base64.h"
#include "src/core/security/json_token.h"
#include "test/core/security/credentials_fixture.h"
#include "test/core/util/http_stub.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/subprocess_util.h"

namespace {

using kest_test::HttpStub;

// A path that cannot be opened yields an empty string, not an error, so a file the script failed
// to write shows up later as an empty body or key.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What jwt_tokens.py wrote for one issuer.
struct TokenSet {
  // The temporary directory this set owns and deletes. Empty means there is nothing to delete.
  std::string dir;
  // Token text by the name the script gave it. The tests read it with operator[], so a misspelt
  // name quietly inserts and returns an empty token.
  std::map<std::string, std::string> tokens;
  std::string File(const char *name) const { return ReadFile(dir + "/" + name); }
  TokenSet() = default;
  // Clearing other.dir leaves a single owner: a moved-from string may keep its text, and then both
  // destructors would remove the directory while the new set still needs it. Declaring this move
  // also removes the implicit copy, which would have the same problem.
  TokenSet(TokenSet &&other) noexcept : dir(std::move(other.dir)), tokens(std::move(other.tokens)) {
    other.dir.clear();
  }
  ~TokenSet() {
    if (!dir.empty()) kest_test::RunCommand("rm -rf '" + dir + "'");
  }
};

// Runs the token script into a fresh directory and loads its tokens.json into the map. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value. After a failure the
// caller therefore still gets a set, perhaps with no tokens.
TokenSet MakeTokens(const std::string &issuer, const std::string &audience) {
  TokenSet set;
  char dir[] = "/tmp/kest_jwt_XXXXXX";
  // mkdtemp overwrites the X's in place, so dir has to be a writable array and not a pointer to a
  // literal.
  EXPECT_NE(mkdtemp(dir), nullptr);
  // Stored before the script runs, so the destructor also removes what a failed run left behind.
  set.dir = dir;
  kest_test::CommandResult r = kest_test::RunCommand(
      std::string("/usr/bin/python3 ") + KEST_SOURCE_DIR + "/test/scripts/jwt_tokens.py " +
      set.dir + " '" + issuer + "' '" + audience + "'");
  EXPECT_EQ(r.exit_code, 0);
  std::string text = set.File("tokens.json");
  kest_json *json = kest_json_parse_string(text.data());
  EXPECT_NE(json, nullptr);
  for (kest_json *c = json != nullptr ? json->child : nullptr; c != nullptr; c = c->next) {
    set.tokens[c->key] = c->value;
  }
  // The map holds its own std::string copies, so the tree can be released here.
  if (json != nullptr) kest_json_destroy(json);
  return set;
}

std::string JsonQuote(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    // Without the cast, a byte of 0x80 or more would be negative where char is signed, and would
    // be escaped as a control character.
    if (static_cast<unsigned char>(c) < 0x20) {
      // An escape takes 6 characters and a terminator, 7 of these 8 bytes.
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// A token signed by the library itself (padded base64url) with the set's key.
std::string LibraryToken(const TokenSet &set, const std::string &issuer,
                         const std::string &audience) {
  // The signer takes the token's issuer from client_email, which lets the tests put arbitrary text
  // in "iss". The key id k1 has to match the entry for this key in the served key sets.
  const std::string key_file =
      "{\"type\":\"service_account\",\"private_key_id\":\"k1\","
      "\"client_id\":\"c\",\"client_email\":" +
      JsonQuote(issuer) + ",\"private_key\":" + JsonQuote(set.File("key.pem")) + "}";
  kest_auth_json_key key = kest_auth_json_key_create_from_string(key_file.c_str());
  EXPECT_TRUE(kest_auth_json_key_is_valid(&key));
  char *jwt =
      kest_jwt_encode_and_sign(&key, audience.c_str(), kest_max_auth_token_lifetime(), nullptr);
  // A failed signing comes back as an empty token, which then fails in the test that uses it.
  std::string out = jwt != nullptr ? jwt : "";
  zup_free(jwt);
  kest_auth_json_key_destruct(&key);
  return out;
}

// What the callback reported, copied out so that it outlives the claims. calls is a counter and
// not a flag, so that a second report can be detected.
struct Outcome {
  int calls = 0;
  // Starts as a failure, so an answer that never arrives cannot pass for OK.
  kest_jwt_verifier_status status = KEST_JWT_VERIFIER_GENERIC_ERROR;
  std::string iss, sub, aud;
  zup_timespec iat{}, exp{};
};

// Owns the claims it receives: it copies the fields and then destroys them. With null claims the
// strings stay empty, while a claim that is absent from a token reads "(null)".
void OnVerified(void *user_data, kest_jwt_verifier_status status, kest_jwt_claims *claims) {
  auto *o = static_cast<Outcome *>(user_data);
  o->calls++;
  o->status = status;
  if (claims != nullptr) {
    auto text = [](const char *s) { return std::string(s != nullptr ? s : "(null)"); };
    o->iss = text(kest_jwt_claims_issuer(claims));
    o->sub = text(kest_jwt_claims_subject(claims));
    o->aud = text(kest_jwt_claims_audience(claims));
    o->iat = kest_jwt_claims_issued_at(claims);
    o->exp = kest_jwt_claims_expires_at(claims);
    kest_jwt_claims_destroy(claims);
  }
}

constexpr char kAudience[] = "https://svc.test/pkg.Service";

// The set's certificate served for x@sa.test under /keys.
std::string X509Routes(const TokenSet &set) {
  // The certificate file is itself JSON, but it is sent as a quoted string so that the stub
  // returns its exact text as the body.
  return "{\"GET /keys/x@sa.test\": {\"body\": " + JsonQuote(set.File("x509.json")) + "}}";
}

// Key servers speak HTTPS with the test CA's certificate for "localhost".
HttpStub::Options Tls() {
  HttpStub::Options o;
  o.tls = true;
  return o;
}

class JwtVerifierTest : public kest_test::CredentialsTest {
 protected:
  void TearDown() override {
    // KeyTrouble shortens this global. Restoring it here covers tests that an ASSERT ended early,
    // and keeps the short limit from leaking into later tests.
    kest_jwt_verifier_max_delay = {60, 0, ZUP_TIMESPAN};
    CredentialsTest::TearDown();
  }

  // Starts one verification and drives the fixture's pollset until OnVerified has run or the
  // timeout passes. Outcome lives on this stack frame and is returned by value.
  Outcome Verify(kest_jwt_verifier *v, const std::string &token, const char *audience = kAudience,
                 int timeout_ms = 10000) {
    Outcome o;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    kest_jwt_verifier_verify(&exec_ctx, v, &pollset_, token.c_str(), audience, OnVerified, &o);
    kest_exec_ctx_finish(&exec_ctx);
    EXPECT_TRUE(PollUntil([&] { return o.calls > 0; }, timeout_ms));
    // A little more polling gives a wrongly repeated callback the chance to arrive before the
    // count is checked.
    PollFor(5);
    EXPECT_EQ(o.calls, 1);
    return o;
  }

  // A verifier whose only caller mapping sends domain to the stub's prefix.
  static kest_jwt_verifier *EmailVerifier(const std::string &domain, const std::string &prefix) {
    // The casts are needed because the mapping's fields are not const. Both m and a temporary
    // prefix are gone once the caller's statement ends, so the tests rely on the verifier not
    // pointing back into them.
    kest_jwt_verifier_email_key_mapping m = {const_cast<char *>(domain.c_str()),
                                             const_cast<char *>(prefix.c_str())};
    return kest_jwt_verifier_create(&m, 1, nullptr, 0);
  }
};

TEST(JwtVerifierStatusTest, Texts) {
  const char *names[] = {"OK",           "BAD_SIGNATURE",       "BAD_FORMAT",
                         "BAD_AUDIENCE", "KEY_RETRIEVAL_ERROR", "TIME_CONSTRAINT_FAILURE",
                         "GENERIC_ERROR"};
  // names is indexed by the enum's numeric value, so its order must follow the enum. The checks
  // after the loop take the values just outside it, 7 and -1.
  for (int i = 0; i < 7; i++) {
    EXPECT_STREQ(kest_jwt_verifier_status_to_string(static_cast<kest_jwt_verifier_status>(i)),
                 names[i]);
  }
  EXPECT_STREQ(kest_jwt_verifier_status_to_string(static_cast<kest_jwt_verifier_status>(7)),
               "UNKNOWN");
  EXPECT_STREQ(kest_jwt_verifier_status_to_string(static_cast<kest_jwt_verifier_status>(-1)),
               "UNKNOWN");
  // The accessors accept null claims. The missing expiry reads as the infinite future, in line
  // with a token without exp never expiring.
  EXPECT_EQ(kest_jwt_claims_subject(nullptr), nullptr);
  EXPECT_EQ(zup_time_cmp(kest_jwt_claims_expires_at(nullptr), zup_inf_future(ZUP_CLOCK_REALTIME)),
            0);
}

TEST_F(JwtVerifierTest, EmailIssuerWithBothSigners) {
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  HttpStub stub(X509Routes(set), Tls());
  ASSERT_TRUE(stub.ok());
  kest_jwt_verifier *v = EmailVerifier("sa.test", stub.tls_host() + "/keys");
  Outcome pyjwt = Verify(v, set.tokens["rs256"]);
  EXPECT_EQ(pyjwt.status, KEST_JWT_VERIFIER_OK);
  EXPECT_EQ(pyjwt.iss, "x@sa.test");
  EXPECT_EQ(pyjwt.sub, "x@sa.test");
  EXPECT_EQ(pyjwt.aud, kAudience);
  // Comparing the difference checks the one-hour lifetime without depending on the current time.
  EXPECT_EQ(pyjwt.exp.tv_sec - pyjwt.iat.tv_sec, 3600);
  const std::string own = LibraryToken(set, "x@sa.test", kAudience);
  // Guards the next check: without a '=' in the token, it would no longer show that padded input
  // is accepted.
  ASSERT_NE(own.find('='), std::string::npos) << "the library's tokens keep their padding";
  EXPECT_EQ(Verify(v, own).status, KEST_JWT_VERIFIER_OK);
  const std::vector<std::string> log = stub.request_log();
  // Two verifications make two requests, so the key set is fetched afresh for each token and not
  // cached.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("\"method\": \"GET\", \"path\": \"/keys/x@sa.test\""), std::string::npos);
  kest_jwt_verifier_destroy(v);
}

TEST_F(JwtVerifierTest, CallerMappingReplacesTheBuiltInOne) {
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  HttpStub stub(X509Routes(set), Tls());
  ASSERT_TRUE(stub.ok());
  // Serves the same certificate under the built-in key path. Both verifications can succeed, and
  // only the request counts tell which server was asked.
  HttpStub builtin("{\"GET /robot/v1/metadata/x509/x@sa.test\": {\"body\": " +
                       JsonQuote(set.File("x509.json")) + "}}",
                   Tls());
  ASSERT_TRUE(builtin.ok());
  // Points the built-in mapping at sa.test and the second stub, so that the caller's mapping for
  // the same domain competes with it directly.
  UpdateHosts([&](kest_credentials_hosts *h) {
    kest_credentials_hosts_copy(h->jwt_email_domain, "sa.test");
    kest_credentials_hosts_copy(h->jwt_key_host, builtin.tls_host().c_str());
  });
  kest_jwt_verifier *plain = kest_jwt_verifier_create(nullptr, 0, nullptr, 0);
  EXPECT_EQ(Verify(plain, set.tokens["rs256"]).status, KEST_JWT_VERIFIER_OK);
  EXPECT_EQ(builtin.requests(), 1);
  kest_jwt_verifier_destroy(plain);
  kest_jwt_verifier *replaced = EmailVerifier("sa.test", stub.tls_host() + "/keys");
  EXPECT_EQ(Verify(replaced, set.tokens["rs256"]).status, KEST_JWT_VERIFIER_OK);
  // Still 1 from the plain verifier: the caller's mapping was used instead of the built-in one,
  // not in addition to it.
  EXPECT_EQ(builtin.requests(), 1);
  EXPECT_EQ(stub.requests(), 1);
  kest_jwt_verifier_destroy(replaced);
}

TEST_F(JwtVerifierTest, BadTokenTable) {
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  HttpStub stub(X509Routes(set), Tls());
  ASSERT_TRUE(stub.ok());
  kest_jwt_verifier *v = EmailVerifier("sa.test", stub.tls_host() + "/keys");
  std::string deep(100000, '[');
  // Keeps the valid header up to and including the first dot, so the token gets past the alg
  // checks and it is the deeply nested claims that fail. The parser has to refuse 100000 open
  // brackets without exhausting the stack.
  const std::string nested = set.tokens["rs256"].substr(0, set.tokens["rs256"].find('.') + 1) +
                             [&] {
                               char *b = kest_base64_encode(deep.data(), deep.size(), 1, 0);
                               std::string s(b);
                               zup_free(b);
                               return s;
                             }() +
                             ".c2ln";
  struct Case {
    const char *name;
    std::string token;
    kest_jwt_verifier_status status;
    const char *line;  // an error line that must appear, or nullptr
    // Whether the token gets as far as the key request. False means it is refused on its own
    // content, or because no key location can be derived from it.
    bool fetches;
  };
  // The rows also fix the order of checks. Format, alg, kid and issuer problems end before any
  // request, while signature, time and audience problems appear only after the key has arrived.
  // The expiry rows bracket the clock tolerance: 30 s late is accepted and 90 s late is not. An
  // exp of 0 is a format error, unlike an exp that is merely past.
  const Case cases[] = {
      {"HS256", set.tokens["hs256"], KEST_JWT_VERIFIER_BAD_FORMAT, "Invalid alg field [HS256]",
       false},
      {"RS999", set.tokens["rs999"], KEST_JWT_VERIFIER_BAD_FORMAT, "Invalid alg field [RS999]",
       false},
      {"no alg", set.tokens["no_alg"], KEST_JWT_VERIFIER_BAD_FORMAT, "Missing alg field.", false},
      {"alg none", set.tokens["alg_none"], KEST_JWT_VERIFIER_BAD_FORMAT, "Invalid alg field [none]",
       false},
      {"exp 0", set.tokens["exp_zero"], KEST_JWT_VERIFIER_BAD_FORMAT, nullptr, false},
      {"expired 30 s ago", set.tokens["expired_30s"], KEST_JWT_VERIFIER_OK, nullptr, true},
      {"expired 90 s ago", set.tokens["expired_90s"], KEST_JWT_VERIFIER_TIME_CONSTRAINT_FAILURE,
       "JWT is expired.", true},
      {"not before +120 s", set.tokens["nbf_120s"], KEST_JWT_VERIFIER_TIME_CONSTRAINT_FAILURE,
       "JWT is not valid yet.", true},
      {"wrong aud", set.tokens["wrong_aud"], KEST_JWT_VERIFIER_BAD_AUDIENCE,
       "Audience mismatch: expected https://svc.test/pkg.Service and found "
       "https://other.test/svc.",
       true},
      {"no aud", set.tokens["no_aud"], KEST_JWT_VERIFIER_BAD_AUDIENCE,
       "Audience mismatch: expected https://svc.test/pkg.Service and found NULL.", true},
      {"claims changed", set.tokens["claims_changed"], KEST_JWT_VERIFIER_BAD_SIGNATURE,
       "JWT signature verification failed.", true},
      {"flipped signature bit", set.tokens["flipped_signature"], KEST_JWT_VERIFIER_BAD_SIGNATURE,
       "JWT signature verification failed.", true},
      {"no kid", set.tokens["no_kid"], KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR,
       "Missing kid in jose header.", false},
      {"no iss", set.tokens["no_iss"], KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR,
       "Missing iss in claims.", false},
      {"no exp never expires", set.tokens["no_exp"], KEST_JWT_VERIFIER_OK, nullptr, true},
      {"unmapped domain", LibraryToken(set, "x@unmapped.test", kAudience),
       KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR, "Missing mapping for issuer email.", false},
      {"claims nested 10^5 deep", nested, KEST_JWT_VERIFIER_BAD_FORMAT, "JSON parsing error.",
       false},
      {"two parts", "a.b", KEST_JWT_VERIFIER_BAD_FORMAT, nullptr, false},
      {"empty signature", set.tokens["rs256"].substr(0, set.tokens["rs256"].rfind('.') + 1),
       KEST_JWT_VERIFIER_BAD_FORMAT, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the count of 1 below cannot include lines from an earlier
    // token.
    kest_test::ScopedLogCapture log;
    // The stub's counter runs across the whole table, so each row looks at the difference.
    const int before = stub.requests();
    Outcome o = Verify(v, c.token);
    EXPECT_EQ(o.status, c.status) << kest_jwt_verifier_status_to_string(o.status);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.line), 1u);
    }
    EXPECT_EQ(stub.requests() - before, c.fetches ? 1 : 0);
  }
  // 2100 is past 32-bit seconds.
  Outcome late = Verify(v, set.tokens["exp_2100"]);
  EXPECT_EQ(late.status, KEST_JWT_VERIFIER_OK);
  // Above the signed 32-bit maximum of 2147483647; cut to that width it would read -192522496 and
  // the token would look expired.
  EXPECT_EQ(late.exp.tv_sec, 4102444800);
  kest_jwt_verifier_destroy(v);
}

TEST_F(JwtVerifierTest, OpenIdIssuerOnTheAllowList) {
  // Starts without routes because the issuer contains the port, which is known only once the stub
  // runs. The tokens and then the routes are built from that issuer.
  HttpStub stub("{}", Tls());
  ASSERT_TRUE(stub.ok());
  const std::string issuer = "https://localhost:" + std::to_string(stub.port());
  TokenSet set = MakeTokens(issuer, kAudience);
  // The two steps of discovery: the configuration document names jwks_uri, and the key set is then
  // served at /jwks. Passing the URI separately lets a row break the first step alone.
  auto routes = [&](const std::string &jwks_uri, const std::string &jwks) {
    return "{\"GET /.well-known/openid-configuration\": {\"json\": {\"jwks_uri\": \"" + jwks_uri +
           "\"}}, \"GET /jwks\": {\"body\": " + JsonQuote(jwks) + "}}";
  };
  stub.SetRoutes(routes(issuer + "/jwks", set.File("jwks.json")));
  const char *allowed[] = {issuer.c_str()};
  kest_jwt_verifier *v = kest_jwt_verifier_create(nullptr, 0, allowed, 1);
  for (const char *alg : {"rs256", "rs384", "rs512"}) {
    SCOPED_TRACE(alg);
    EXPECT_EQ(Verify(v, set.tokens[alg]).status, KEST_JWT_VERIFIER_OK);
  }
  // Three tokens with two requests each, one for the configuration and one for the key set, with
  // nothing cached between them.
  EXPECT_EQ(stub.requests(), 6);

  std::string ec_jwks = set.File("jwks.json");
  // Replaces the first "RSA" with its quotes, 5 characters, so the entry keeps its other fields
  // and only the key type is wrong. If the text were missing, replace would throw.
  ec_jwks.replace(ec_jwks.find("\"RSA\""), 5, "\"EC\"");
  // Each row breaks discovery at a different point. The status is the same for all of them, so the
  // log line is what shows which check refused.
  struct Case {
    const char *name;
    std::string routes;
    const char *line;
  } cases[] = {
      {"kty EC", routes(issuer + "/jwks", ec_jwks), "Unsupported key type EC."},
      {"http jwks_uri", routes("http://localhost/jwks", set.File("jwks.json")),
       "Invalid non https jwks_uri: http://localhost/jwks."},
      {"jwks_uri with ..", routes(issuer + "/../jwks", set.File("jwks.json")),
       "Invalid jwks_uri: "},
      {"no jwks_uri", "{\"GET /.well-known/openid-configuration\": {\"json\": {}}}",
       "Could not find jwks_uri in openid config."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the routes on the running stub. The port, and with it the issuer and the allow
    // list, stays valid for all rows.
    stub.SetRoutes(c.routes);
    kest_test::ScopedLogCapture log;
    EXPECT_EQ(Verify(v, set.tokens["rs256"]).status, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.line), 1u);
  }
  kest_jwt_verifier_destroy(v);
}

// The unverified "iss" never steers a request: each of these is refused before any
// connection.
TEST_F(JwtVerifierTest, HostileIssuersMakeNoConnection) {
  HttpStub stub("{}", Tls());
  ASSERT_TRUE(stub.ok());
  const std::string openid = "https://localhost:" + std::to_string(stub.port());
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  const std::string dotdot = openid + "/../x";
  // Both malformed issuers are on the allow list on purpose, so they must be refused for their
  // content and not for being absent. The plain openid issuer is the opposite case: well formed
  // but not listed.
  const char *allowed[] = {dotdot.c_str(), "https://evil.test\r\n"};
  const std::string key_host = stub.tls_host();
  kest_jwt_verifier_email_key_mapping m = {const_cast<char *>("sa.test"),
                                           const_cast<char *>(key_host.c_str())};
  kest_jwt_verifier *v = kest_jwt_verifier_create(&m, 1, allowed, 2);
  // Most of the email rows still end in the mapped domain sa.test, so a lookup by domain alone
  // would accept them and the user part has to be checked too.
  const std::string issuers[] = {
      "x@sa.test\r\nX: y",
      "x y@sa.test",
      "x@sa.test/../admin",
      "x@sa.test?q",
      "x%2f@sa.test",
      "a@b@sa.test",
      "@sa.test",
      openid,
      dotdot,
      "https://evil.test\r\n",
  };
  for (const std::string &iss : issuers) {
    SCOPED_TRACE(iss);
    kest_test::ScopedLogCapture log;
    EXPECT_EQ(Verify(v, LibraryToken(set, iss, kAudience)).status,
              KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, ""), 1u);
    // An issuer with a line break must not split one log entry into several, so no captured
    // message may contain CR or LF.
    for (const std::string &line : log.messages()) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
  }
  kest_test::ScopedLogCapture log;
  // Repeats the unlisted issuer to check the full wording. Its status was already checked in the
  // loop, so the result is dropped here.
  Verify(v, LibraryToken(set, openid, kAudience));
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Issuer " + openid +
                                                  " is not an allowed OpenID "
                                                  "issuer."),
            1u);
  // Gives a connection started late time to reach the stub. The next check counts connections and
  // not requests, because even one that never sent a request would be a failure.
  PollFor(50);
  EXPECT_EQ(stub.accepted(), 0);
  kest_jwt_verifier_destroy(v);
}

TEST_F(JwtVerifierTest, KeyTrouble) {
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  struct Case {
    const char *name;
    std::string reply;
    const char *mode;
    const char *line;
  } cases[] = {
      {"EC certificate", "{\"body\": " + JsonQuote(set.File("ec_x509.json")) + "}", "normal",
       "Unsupported key type EC."},
      {"silent server", "{}", "silent", "HTTP response is NULL."},
      {"5 MiB key set", "{\"body_size\": 5242880}", "normal", "HTTP response is NULL."},
      {"404", "{\"status\": 404}", "normal", "Call to http server failed with error 404."},
      {"not JSON", "{\"body\": \"{\"}", "normal", "Invalid JSON found in response."},
      {"kid missing from the set", "{\"json\": {\"k2\": \"x\"}}", "normal",
       "Could not find verification key with kid k1."},
      {"not a certificate", "{\"json\": {\"k1\": \"x\"}}", "normal", "Unable to parse x509 cert."},
  };
  // Has to stay below the 3 s limit checked in the loop, or the silent server's row could not
  // pass. TearDown puts back 60 s.
  kest_jwt_verifier_max_delay = {2, 0, ZUP_TIMESPAN};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is fixed when a stub is built, so each row needs its own stub, and with the new
    // port its own verifier.
    HttpStub::Options options = Tls();
    options.mode = c.mode;
    HttpStub stub("{\"GET /keys/x@sa.test\": " + c.reply + "}", options);
    ASSERT_TRUE(stub.ok());
    kest_jwt_verifier *v = EmailVerifier("sa.test", stub.tls_host() + "/keys");
    kest_test::ScopedLogCapture log;
    const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
    EXPECT_EQ(Verify(v, set.tokens["rs256"]).status, KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
    // tv_sec holds whole seconds: 2.9 s counts as 2 and passes, 3.0 s fails.
    EXPECT_LT(zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start).tv_sec, 3);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.line), 1u);
    kest_jwt_verifier_destroy(v);
  }
}

// Seeded mutations of valid tokens: every outcome is a status, reported exactly once.
TEST_F(JwtVerifierTest, MutatedTokensAlwaysReportOnce) {
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  HttpStub stub(X509Routes(set), Tls());
  ASSERT_TRUE(stub.ok());
  kest_jwt_verifier *v = EmailVerifier("sa.test", stub.tls_host() + "/keys");
  // Used in turn: even rounds mutate the PyJWT token, odd rounds the library's padded one.
  const std::string seeds[] = {set.tokens["rs256"], LibraryToken(set, "x@sa.test", kAudience)};
  // A fixed seed repeats the same sequence of edits in each run, which helps to reproduce a
  // failure.
  std::mt19937 rng(1227);
  // Mixes base64 and JSON characters with a control byte and a non-ASCII byte. The indexing below
  // uses sizeof minus 1 to leave out the terminating NUL, which would cut the token short at
  // c_str().
  const char kAlphabet[] = "AZaz09-_=.+/{}\":,\\ \x01\xff";
  kest_test::ScopedLogCapture log;
  for (int i = 0; i < 300; i++) {
    std::string t = seeds[i % 2];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Stops once the edits have emptied the token, since the modulo by its size would then divide
    // by zero.
    for (int e = 0; e < edits && !t.empty(); e++) {
      const size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)]; break;
        case 1: t.erase(at, 1 + rng() % 8); break;
        // An extra dot changes the number of parts; an extra '=' puts padding where it does not
        // belong.
        case 2: t.insert(at, 1, rng() % 2 ? '.' : '='); break;
        default: {
          // Re-encode a part with one JSON byte changed.
          const size_t dot = t.find('.');
          // Takes the part before the first dot, or the whole text if an earlier edit removed the
          // dots. Working on decoded bytes gets past the base64 check and reaches the JSON and
          // header checks.
          zup_slice s =
              kest_base64_decode_with_len(t.data(), dot == std::string::npos ? t.size() : dot, 1);
          std::string json(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)),
                           ZUP_SLICE_LENGTH(s));
          zup_slice_unref(s);
          // Earlier edits may have made the part undecodable and json empty; the check avoids a
          // modulo by zero.
          if (!json.empty()) json[rng() % json.size()] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
          char *b = kest_base64_encode(json.data(), json.size(), 1, 0);
          // substr(dot) keeps the dot itself, so from A.B.C only A is replaced and .B.C stays as
          // it was.
          t = std::string(b) + (dot == std::string::npos ? "" : t.substr(dot));
          zup_free(b);
        }
      }
    }
    Outcome o = Verify(v, t);
    // Verify already expects one call, but this stops at the first bad round and prints the token
    // that caused it.
    ASSERT_EQ(o.calls, 1) << t;
    // Only the range is checked, because an edit can leave the token valid, for example by writing
    // back the same character.
    ASSERT_GE(static_cast<int>(o.status), 0);
    ASSERT_LE(static_cast<int>(o.status), static_cast<int>(KEST_JWT_VERIFIER_GENERIC_ERROR));
  }
  kest_jwt_verifier_destroy(v);
}

// The local-key entry point: the same statuses without any fetch.
TEST_F(JwtVerifierTest, VerifyWithLocalKey) {
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  // Returns a key the caller must free. X509_get_pubkey hands out its own reference, so the
  // certificate can be released first.
  auto load_key = [&](const char *file) {
    const std::string pem = set.File(file);
    // The BIO reads straight from pem's memory without copying, so pem has to outlive it.
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_PKEY *key = X509_get_pubkey(cert);
    X509_free(cert);
    return key;
  };
  EVP_PKEY *rsa = load_key("cert.pem");
  EVP_PKEY *ec = load_key("ec_cert.pem");
  kest_test::ScopedLogCapture log;
  EXPECT_EQ(kest_jwt_verify_with_key(set.tokens["rs256"].c_str(), kAudience, rsa),
            KEST_JWT_VERIFIER_OK);
  EXPECT_EQ(kest_jwt_verify_with_key(set.tokens["rs512"].c_str(), kAudience, rsa),
            KEST_JWT_VERIFIER_OK);
  EXPECT_EQ(kest_jwt_verify_with_key(set.tokens["claims_changed"].c_str(), kAudience, rsa),
            KEST_JWT_VERIFIER_BAD_SIGNATURE);
  EXPECT_EQ(kest_jwt_verify_with_key(set.tokens["wrong_aud"].c_str(), kAudience, rsa),
            KEST_JWT_VERIFIER_BAD_AUDIENCE);
  EXPECT_EQ(kest_jwt_verify_with_key(set.tokens["hs256"].c_str(), kAudience, rsa),
            KEST_JWT_VERIFIER_BAD_FORMAT);
  // The wrong kind of key gives the key retrieval status although nothing is fetched here, the
  // same status as for an EC certificate from a server.
  EXPECT_EQ(kest_jwt_verify_with_key(set.tokens["rs256"].c_str(), kAudience, ec),
            KEST_JWT_VERIFIER_KEY_RETRIEVAL_ERROR);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Unsupported key type EC."), 1u);
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ec);
}

// One verifier shared by 4 threads, each driving its own pollset: 20 verifications.
TEST_F(JwtVerifierTest, VerificationsFromFourThreads) {
  TokenSet set = MakeTokens("x@sa.test", kAudience);
  HttpStub stub(X509Routes(set), Tls());
  ASSERT_TRUE(stub.ok());
  kest_jwt_verifier *v = EmailVerifier("sa.test", stub.tls_host() + "/keys");
  // Copied before the threads start: operator[] on the map may insert, so the threads must not
  // call it concurrently.
  const std::string token = set.tokens["rs256"];
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      kest_pollset pollset;
      kest_pollset_init(&pollset);
      for (int i = 0; i < 5; i++) {
        // The answer may come on whichever thread's poll runs the fetch's callback.
        struct {
          std::atomic<int> calls{0};
          // Starts at -1, which is no valid status.
          std::atomic<int> status{-1};
        } o;
        auto done = [](void *arg, kest_jwt_verifier_status status, kest_jwt_claims *claims) {
          auto *out = static_cast<decltype(o) *>(arg);
          kest_jwt_claims_destroy(claims);
          // Status is stored before the counter goes up. The polling thread reads status once it
          // sees a call, so the reverse order could show it the initial -1.
          out->status = status;
          out->calls++;
        };
        kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
        kest_jwt_verifier_verify(&exec_ctx, v, &pollset, token.c_str(), kAudience, done, &o);
        kest_exec_ctx_finish(&exec_ctx);
        // A lost callback ends the wait after 20 s and leaves the total short, instead of hanging
        // the test.
        const zup_timespec give_up =
            zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(20, ZUP_TIMESPAN));
        zup_mu_lock(&kest_polling_mu);
        while (o.calls == 0 && zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), give_up) < 0) {
          kest_pollset_worker worker;
          kest_exec_ctx work_ctx = KEST_EXEC_CTX_INIT;
          // Polls in slices of 20 ms because the callback may run on another thread without waking
          // this pollset. The loop then looks at calls again.
          kest_pollset_work(
              &work_ctx, &pollset, &worker, zup_now(ZUP_CLOCK_MONOTONIC),
              zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(20, ZUP_TIMESPAN)));
          // The mutex is released while work_ctx is finished, so that work does not run under the
          // lock, and is taken again for the next poll.
          zup_mu_unlock(&kest_polling_mu);
          kest_exec_ctx_finish(&work_ctx);
          zup_mu_lock(&kest_polling_mu);
        }
        zup_mu_unlock(&kest_polling_mu);
        // A second callback or any other status leaves ok short of 20, so the threads need no
        // checks of their own.
        if (o.calls == 1 && o.status == KEST_JWT_VERIFIER_OK) ok++;
      }
      kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
      zup_mu_lock(&kest_polling_mu);
      kest_pollset_shutdown(&exec_ctx, &pollset, nullptr);
      zup_mu_unlock(&kest_polling_mu);
      // Finishes the work queued by the shutdown before the pollset is destroyed.
      kest_exec_ctx_finish(&exec_ctx);
      kest_pollset_destroy(&pollset);
    });
  }
  // The threads use v, token and ok by reference, so they must all end before the totals are read
  // and the verifier is destroyed.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(ok, 20);
  // One request for each of the 4 x 5 verifications: concurrent ones do not share a fetch.
  EXPECT_EQ(stub.requests(), 20);
  kest_jwt_verifier_destroy(v);
}

}  // namespace
