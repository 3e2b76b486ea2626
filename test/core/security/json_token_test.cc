// Key and refresh-token files, and JWTs checked by PyJWT and the openssl command.
#include "src/core/security/json_token.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/slice.h>

#include "src/core/security/base64.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/subprocess_util.h"

namespace {

using kest_test::RunCommand;
using kest_test::TempFile;

// Escapes line breaks, quotes and backslashes, so a"b comes out as "a\"b". Other control
// characters pass through as they are, which is enough for the PEM text and short names used here.
std::string JsonQuote(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// One RSA key for the whole file, made by openssl genpkey, with its public half.
struct TestKey {
  std::string private_pem;
  std::string public_pem;
};

// Made on first use and then shared, since generating an RSA key is slow. It is never freed, so
// the reference stays valid until the process ends.
const TestKey &Key() {
  static TestKey *key = [] {
    auto *k = new TestKey;
    k->private_pem =
        RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null").out;
    TempFile priv(k->private_pem);
    k->public_pem = RunCommand("openssl pkey -pubout -in " + priv.path() + " 2>/dev/null").out;
    return k;
  }();
  return *key;
}

std::string KeyFile(const std::string &type, const std::string &pem) {
  return "{\"type\":" + JsonQuote(type) + ",\"private_key_id\":\"kid-1\"," +
         "\"client_id\":\"cid\",\"client_email\":\"x@sa.test\",\"private_key\":" + JsonQuote(pem) +
         "}";
}

// Decodes one dot-separated part of a JWT, which is written in the URL-safe base64 alphabet. The
// bytes are copied out before the slice is released.
std::string Decode(const std::string &part) {
  zup_slice s = kest_base64_decode(part.c_str(), 1);
  std::string out(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
  zup_slice_unref(s);
  return out;
}

// Signs for the same audience that the PyJWT script expects. A null result fails the test but
// comes back as an empty string, because a std::string cannot be built from a null pointer.
std::string Sign(const kest_auth_json_key &key, zup_timespec lifetime, const char *scope) {
  char *jwt = kest_jwt_encode_and_sign(&key, "https://localhost:1/pkg.Service", lifetime, scope);
  EXPECT_NE(jwt, nullptr);
  std::string s = jwt != nullptr ? jwt : "";
  zup_free(jwt);
  return s;
}

TEST(JsonTokenTest, ValidKeyFileParses) {
  // The first member of a name counts.
  std::string text = KeyFile("service_account", Key().private_pem);
  // Position 1 is just after the opening brace, so this client_email comes before the one KeyFile
  // wrote and must win.
  text.insert(1, "\"client_email\":\"first@sa.test\",");
  kest_auth_json_key key = kest_auth_json_key_create_from_string(text.c_str());
  ASSERT_TRUE(kest_auth_json_key_is_valid(&key));
  EXPECT_STREQ(key.type, "service_account");
  EXPECT_STREQ(key.private_key_id, "kid-1");
  EXPECT_STREQ(key.client_id, "cid");
  EXPECT_STREQ(key.client_email, "first@sa.test");
  EXPECT_EQ(EVP_PKEY_get_base_id(key.private_key), EVP_PKEY_RSA);
  kest_auth_json_key_destruct(&key);
  // Destruct also resets the record, so it reads as invalid afterwards and holds no pointer to the
  // freed key.
  EXPECT_FALSE(kest_auth_json_key_is_valid(&key));
  EXPECT_EQ(key.private_key, nullptr);
  kest_auth_json_key_destruct(nullptr);
  EXPECT_FALSE(kest_auth_json_key_is_valid(nullptr));
}

TEST(JsonTokenTest, BadKeyFilesAreInvalidWithoutPrompting) {
  const std::string ec = RunCommand(
                             "openssl genpkey -algorithm EC -pkeyopt "
                             "ec_paramgen_curve:P-256 2>/dev/null")
                             .out;
  TempFile priv(Key().private_pem);
  const std::string encrypted =
      RunCommand("openssl pkey -aes256 -passout pass:secret -in " + priv.path()).out;
  // Makes sure openssl really encrypted the key; a plain or empty result would make the encrypted
  // case below test something else.
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
  std::string missing = KeyFile("service_account", Key().private_pem);
  // Overwrites the first four characters of the quoted name, turning "client_id" into "xxent_id".
  // The JSON stays valid and only the member is missing. The search includes both quotes, so it
  // cannot hit client_email.
  missing.replace(missing.find("\"client_id\""), 4, "\"xx");
  struct Case {
    const char *name;
    std::string text;
    const char *error;  // nullptr: no line expected
  };
  const Case cases[] = {
      {"wrong type", KeyFile("authorized_user", Key().private_pem), nullptr},
      {"missing member", missing, "Invalid or missing client_id property."},
      {"number member", "{\"type\":\"service_account\",\"private_key_id\":3}",
       "Invalid or missing private_key_id property."},
      {"not PEM", KeyFile("service_account", "not a key"), "Could not deserialize private key."},
      {"EC key", KeyFile("service_account", ec), "Could not deserialize private key."},
      {"encrypted", KeyFile("service_account", encrypted), "Could not deserialize private key."},
      {"bad json", "{\"type\":", "Invalid json."},
      {"not an object", "[1]", "Invalid or missing type property."},
  };
  // A prompt would read the terminal; with stdin on /dev/null and an alarm, a key that
  // asks for a pass phrase fails the test instead of hanging it.
  ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kest_test::ScopedLogCapture log;
    // If parsing stopped to ask for a pass phrase, SIGALRM would end the process after five
    // seconds; alarm(0) cancels it once the call returns.
    alarm(5);
    kest_auth_json_key key = kest_auth_json_key_create_from_string(c.text.c_str());
    alarm(0);
    EXPECT_FALSE(kest_auth_json_key_is_valid(&key));
    EXPECT_STREQ(key.type, "invalid");
    // Holds for files that fail late as well: with an unusable private key the other members were
    // fine, yet none of them may remain in the record.
    EXPECT_EQ(key.private_key_id, nullptr);
    EXPECT_EQ(key.private_key, nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.error), 1u);
    }
    // Key text must not leak into the log, whatever the reason for rejecting the file.
    for (const std::string &m : log.messages()) {
      EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos);
    }
  }
}

TEST(JsonTokenTest, RefreshTokenFiles) {
  kest_auth_refresh_token t = kest_auth_refresh_token_create_from_string(
      "{\"client_secret\":\"s&=+ /%\",\"client_id\":\"c\",\"refresh_token\":\"r\","
      "\"type\":\"authorized_user\",\"other\":1}");
  ASSERT_TRUE(kest_auth_refresh_token_is_valid(&t));
  // The secret is kept exactly as written, with no form encoding applied at this stage. The order
  // of the members does not matter, and the unknown one is ignored.
  EXPECT_STREQ(t.client_secret, "s&=+ /%");
  EXPECT_STREQ(t.client_id, "c");
  EXPECT_STREQ(t.refresh_token, "r");
  kest_auth_refresh_token_destruct(&t);
  EXPECT_FALSE(kest_auth_refresh_token_is_valid(&t));

  // In turn: a wrong type, a missing secret, a token that is a number, and text that is not JSON.
  const char *bad[] = {
      "{\"type\":\"service_account\",\"client_secret\":\"s\",\"client_id\":\"c\","
      "\"refresh_token\":\"r\"}",
      "{\"type\":\"authorized_user\",\"client_id\":\"c\",\"refresh_token\":\"r\"}",
      "{\"type\":\"authorized_user\",\"client_secret\":\"s\",\"client_id\":\"c\","
      "\"refresh_token\":7}",
      "nonsense",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    kest_test::ScopedLogCapture log;
    kest_auth_refresh_token r = kest_auth_refresh_token_create_from_string(text);
    EXPECT_FALSE(kest_auth_refresh_token_is_valid(&r));
    // The third text has a good client_id and secret, but a rejected file must not leave parts of
    // itself behind.
    EXPECT_EQ(r.client_id, nullptr);
    EXPECT_EQ(r.client_secret, nullptr);
  }
}

TEST(JsonTokenTest, DigestByAlgorithm) {
  // OpenSSL returns the same static object on every call, so comparing pointers is enough.
  EXPECT_EQ(openssl_digest_from_algorithm("RS256"), EVP_sha256());
  EXPECT_EQ(openssl_digest_from_algorithm("RS384"), EVP_sha384());
  EXPECT_EQ(openssl_digest_from_algorithm("RS512"), EVP_sha512());
  kest_test::ScopedLogCapture log;
  // Names are matched exactly: lower case, an unknown size, another family and an empty name all
  // give null.
  for (const char *alg : {"HS256", "RS999", "none", "rs256", ""}) {
    EXPECT_EQ(openssl_digest_from_algorithm(alg), nullptr) << alg;
  }
}

TEST(JsonTokenTest, MaxLifetime) {
  zup_timespec t = kest_max_auth_token_lifetime();
  EXPECT_EQ(t.tv_sec, 3600);
  EXPECT_EQ(t.tv_nsec, 0);
  EXPECT_EQ(t.clock_type, ZUP_TIMESPAN);
}

// PyJWT decodes with signature, audience and expiry checks and prints the header, the
// claims and exp - iat.
constexpr char kPyJwtCheck[] = R"(/usr/bin/python3 -c '
import json, sys, jwt
tok = sys.stdin.read().strip()
pub = open(sys.argv[1]).read()
claims = jwt.decode(tok, pub, algorithms=["RS256"], audience="https://localhost:1/pkg.Service")
print(json.dumps(jwt.get_unverified_header(tok), sort_keys=True))
print(json.dumps(sorted(claims)))
print(claims["exp"] - claims["iat"])
' )";

TEST(JsonTokenTest, SignedJwtVerifiesIndependently) {
  kest_auth_json_key key =
      kest_auth_json_key_create_from_string(KeyFile("service_account", Key().private_pem).c_str());
  ASSERT_TRUE(kest_auth_json_key_is_valid(&key));
  TempFile pub(Key().public_pem);
  kest_test::ScopedLogCapture log;
  // Two hours is more than the maximum of 3600 seconds, so the lifetime is cut and the log says so
  // once. PyJWT confirms the 3600 below.
  const std::string jwt = Sign(key, zup_time_from_hours(2, ZUP_TIMESPAN), nullptr);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO, "Cropping token lifetime to maximum allowed value."),
            1u);

  const size_t dot1 = jwt.find('.');
  const size_t dot2 = jwt.find('.', dot1 + 1);
  // Covers a missing first dot too: npos + 1 wraps to 0, so the second search starts over and also
  // finds nothing.
  ASSERT_NE(dot2, std::string::npos);
  EXPECT_EQ(Decode(jwt.substr(0, dot1)), "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"kid-1\"}");
  // The part between the dots, without either: for aa.bbb.c the dots are at 2 and 6, which gives 3
  // characters from position 3.
  const std::string claims = Decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  // Compares only the start, up to the issue time, because what follows changes with the clock.
  EXPECT_EQ(claims.find("{\"iss\":\"x@sa.test\",\"sub\":\"x@sa.test\","
                        "\"aud\":\"https://localhost:1/pkg.Service\",\"iat\":"),
            0u)
      << claims;

  // The script text ends in a space, so the path of the public key follows as its argument; the
  // token goes in through standard input.
  kest_test::CommandResult r = RunCommand(std::string(kPyJwtCheck) + pub.path(), jwt);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"alg\": \"RS256\", \"kid\": \"kid-1\", \"typ\": \"JWT\"}\n"
            "[\"aud\", \"exp\", \"iat\", \"iss\", \"sub\"]\n3600\n");

  // The openssl command checks the same signature over the text before the last dot.
  zup_slice sig = kest_base64_decode(jwt.substr(dot2 + 1).c_str(), 1);
  // The signature is binary and may contain zero bytes, so the string is built with an explicit
  // length.
  TempFile sig_file(
      std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(sig)), ZUP_SLICE_LENGTH(sig)));
  zup_slice_unref(sig);
  // The signature covers the header and the claims with the dot between them, in their encoded
  // form.
  TempFile data(jwt.substr(0, dot2));
  EXPECT_EQ(RunCommand("openssl dgst -sha256 -verify " + pub.path() + " -signature " +
                       sig_file.path() + " " + data.path())
                .out,
            "Verified OK\n");
  kest_auth_json_key_destruct(&key);
}

TEST(JsonTokenTest, ScopeReplacesSubjectAndShortLifetimeIsKept) {
  kest_auth_json_key key =
      kest_auth_json_key_create_from_string(KeyFile("service_account", Key().private_pem).c_str());
  ASSERT_TRUE(kest_auth_json_key_is_valid(&key));
  kest_test::ScopedLogCapture log;
  const std::string jwt = Sign(key, zup_time_from_seconds(600, ZUP_TIMESPAN), "read write");
  // 600 seconds is below the maximum, so nothing is cut and no message may appear.
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_INFO, "Cropping"), 0u);
  const size_t dot1 = jwt.find('.');
  const std::string claims = Decode(jwt.substr(dot1 + 1, jwt.find('.', dot1 + 1) - dot1 - 1));
  EXPECT_NE(claims.find("\"scope\":\"read write\""), std::string::npos);
  // With a scope given, the token carries it in place of the subject claim that the test above
  // finds.
  EXPECT_EQ(claims.find("\"sub\""), std::string::npos);
  // The search string is six characters long, so adding 6 lands on the first digit, and stol stops
  // at the first character that is not one.
  const long iat = std::stol(claims.substr(claims.find("\"iat\":") + 6));
  const long exp = std::stol(claims.substr(claims.find("\"exp\":") + 6));
  EXPECT_EQ(exp - iat, 600);
  kest_auth_json_key_destruct(&key);
}

// Stands in for signing. The result is allocated, since callers free it with zup_free just like a
// real token.
char *FixedJwt(const kest_auth_json_key *, const char *audience, zup_timespec, const char *) {
  char *out = nullptr;
  zup_asprintf(&out, "fixed for %s", audience);
  return out;
}

TEST(JsonTokenTest, OverrideReplacesSigning) {
  kest_auth_json_key key;
  memset(&key, 0, sizeof(key));
  // The key is empty and marked invalid, so a token can come only from the override and not from
  // real signing.
  key.type = "invalid";
  kest_jwt_encode_and_sign_set_override(FixedJwt);
  char *jwt = kest_jwt_encode_and_sign(&key, "aud", kest_max_auth_token_lifetime(), nullptr);
  // The override applies to the whole process; if it stayed set, later tests would get the fixed
  // text instead of signed tokens.
  kest_jwt_encode_and_sign_set_override(nullptr);
  EXPECT_STREQ(jwt, "fixed for aud");
  zup_free(jwt);
}

}  // namespace
