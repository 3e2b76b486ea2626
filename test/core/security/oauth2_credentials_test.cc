// test-labels: threaded
// Token fetching and caching against the HTTP stub, and the token reply parser.
#include "src/core/security/oauth2_credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>

#include "test/core/security/credentials_fixture.h"
#include "test/core/util/http_stub.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/subprocess_util.h"

namespace {

using kest_test::HttpStub;
using kest_test::MetadataAnswer;

// Checks how token replies become an authorization value, a lifetime or one error line, and how
// credentials fetch, cache and report them. The parser tests hand replies straight to the parsing
// function. The VelderTest cases start a local HTTP stub, write its address and a timeout into the
// shared host settings, create credentials, and only then ask for metadata, so the settings are in
// place before the first fetch. Request counts taken from the stub tell a cached answer from a
// fresh fetch, and captured log lines tell one failure from another.
constexpr char kTokenPath[] = "/velderMetadata/v1/instance/service-accounts/default/token";

// The response borrows the string's bytes, so body must outlive the returned struct; a temporary
// string would leave a dangling pointer. The const_cast is there because the body field is a
// non-const pointer, and the length travels separately from the bytes.
kest_httpcli_response Response(int status, const std::string &body) {
  kest_httpcli_response r = {};
  r.status = status;
  r.body = const_cast<char *>(body.data());
  r.body_length = body.size();
  return r;
}

// Each row feeds one status and body to the parser. A non-null value marks a row that must succeed
// without logging, and a null one marks a row that must fail with exactly one log line.
TEST(TokenReplyTest, ParseTable) {
  struct Case {
    const char *name;
    int status;
    std::string body;
    const char *value;  // the authorization value, or nullptr for a failure
    // Compared on success rows only; failure rows carry 0 as a filler.
    long lifetime;
    std::string line;  // the error line, when one is expected
  };
  // The line break sits after 300 filler characters. The expected message keeps 200 of them and
  // then "...", so the text after the break cannot start a log line of its own.
  const std::string long_body = std::string(300, 'e') + "\r\nforged line";
  const Case cases[] = {
      {"good", 200, R"({"access_token":"AT","token_type":"Bearer","expires_in":3599})", "Bearer AT",
       3599, ""},
      {"last member counts", 200,
       R"({"access_token":"A1","access_token":"A2","token_type":"Bearer","expires_in":10})",
       "Bearer A2", 10, ""},
      {"fraction read by strtol", 200,
       R"({"access_token":"AT","token_type":"Bearer","expires_in":12.9})", "Bearer AT", 12, ""},
      {"negative clamped", 200, R"({"access_token":"AT","token_type":"Bearer","expires_in":-5})",
       "Bearer AT", 0, ""},
      {"huge clamped", 200,
       R"({"access_token":"AT","token_type":"Bearer","expires_in":99999999999999999999})",
       "Bearer AT", 86400, ""},
      {"string expires_in", 200,
       R"({"access_token":"AT","token_type":"Bearer","expires_in":"3599"})", nullptr, 0,
       "Missing or invalid expires_in in JSON."},
      {"empty object", 200, "{}", nullptr, 0, "Missing or invalid access_token in JSON."},
      {"no token_type", 200, R"({"access_token":"AT","expires_in":1})", nullptr, 0,
       "Missing or invalid token_type in JSON."},
      {"not an object", 200, "[1]", nullptr, 0, "Response should be a JSON object"},
      {"CR in token", 200, R"({"access_token":"A\r\nx: y","token_type":"Bearer","expires_in":9})",
       nullptr, 0, "Invalid characters in token_type or access_token in JSON."},
      {"DEL in type", 200, R"({"access_token":"AT","token_type":"B\u007f","expires_in":9})",
       nullptr, 0, "Invalid characters in token_type or access_token in JSON."},
      {"unparseable 200 logs its length only", 200, "{\"access_token\":\"SECRET", nullptr, 0,
       "Could not parse JSON from a reply of 23 bytes."},
      {"401 with a body", 401, "denied", nullptr, 0,
       "Call to http server ended with error 401 [denied]."},
      {"long error body is bounded", 500, long_body, nullptr, 0,
       "Call to http server ended with error 500 [" + std::string(200, 'e') + "...]."},
      {"control bytes replaced", 403, "a\r\nb\x1b[0m", nullptr, 0,
       "Call to http server ended with error 403 [a\\x0d\\x0ab\\x1b[0m]."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per row keeps the line counts below free of lines from earlier rows.
    kest_test::ScopedLogCapture log;
    kest_httpcli_response response = Response(c.status, c.body);
    // A store from an earlier reply is replaced on success and dropped on failure.
    kest_credentials_md_store *md = kest_credentials_md_store_create(1);
    zup_timespec lifetime = zup_time_0(ZUP_TIMESPAN);
    // The store is passed by address because the parser changes the caller's pointer: it must hold
    // the new store after a success and null after a failure.
    kest_credentials_status status =
        kest_oauth2_token_fetcher_credentials_parse_server_response(&response, &md, &lifetime);
    if (c.value != nullptr) {
      ASSERT_EQ(status, KEST_CREDENTIALS_OK);
      ASSERT_NE(md, nullptr);
      // The earlier store was created empty, so exactly one entry shows that the reply supplied
      // it.
      ASSERT_EQ(md->num_entries, 1u);
      EXPECT_EQ(zup_slice_str_cmp(md->entries[0].key, "authorization"), 0);
      EXPECT_EQ(zup_slice_str_cmp(md->entries[0].value, c.value), 0);
      EXPECT_EQ(lifetime.tv_sec, c.lifetime);
      EXPECT_EQ(lifetime.clock_type, ZUP_TIMESPAN);
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(status, KEST_CREDENTIALS_ERROR);
      EXPECT_EQ(md, nullptr);
      // Stops the test before lines()[0] is read from an empty list.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].message, c.line);
      // Matters for the cut-off 200 reply, whose body holds SECRET: its error may give the length
      // but not the text.
      EXPECT_EQ(log.lines()[0].message.find("SECRET"), std::string::npos);
    }
    // Drops the store made by a successful parse. On failure rows the pointer is expected to be
    // null by now, so this call runs with null as well.
    kest_credentials_md_store_unref(md);
  }
  // A new capture for the call without a response, which must log one line and fail instead of
  // reading through the null pointer.
  kest_test::ScopedLogCapture log;
  kest_credentials_md_store *md = nullptr;
  zup_timespec lifetime;
  EXPECT_EQ(kest_oauth2_token_fetcher_credentials_parse_server_response(nullptr, &md, &lifetime),
            KEST_CREDENTIALS_ERROR);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Received NULL response."), 1u);
}

// The form body, read back by Python's parse_qs.
TEST(TokenReplyTest, RefreshBodyIsFormEncoded) {
  // The secret is made of characters that have a meaning in a form body: an unescaped & would
  // split the field, = would end a name, and + would be read back as a space. The accented letter
  // covers bytes outside ASCII.
  kest_auth_refresh_token token = kest_auth_refresh_token_create_from_string(
      R"({"type":"authorized_user","client_id":"id é","client_secret":"&=+ /%",)"
      R"("refresh_token":"1/r+t"})");
  ASSERT_TRUE(kest_auth_refresh_token_is_valid(&token));
  char *body = kest_refresh_token_request_body(&token);
  // An independent decoder reads the body, so an encoding mistake cannot be hidden by a matching
  // mistake in a decoder of the library. strict_parsing makes malformed fields an error, sort_keys
  // fixes the output order, and ensure_ascii=False keeps the accented letter comparable as it
  // stands.
  kest_test::CommandResult r = kest_test::RunCommand(
      "/usr/bin/python3 -c 'import sys, json, urllib.parse; "
      "print(json.dumps(urllib.parse.parse_qs(sys.stdin.read(), strict_parsing=True), "
      "sort_keys=True, ensure_ascii=False))'",
      body);
  // The caller owns the body, and it is freed only after the command has been given it as input.
  zup_free(body);
  kest_auth_refresh_token_destruct(&token);
  // parse_qs gives a list for each name, so a list of one also shows that the field was sent once.
  // grant_type is not in the token text; the body builder adds it.
  EXPECT_EQ(r.out,
            "{\"client_id\": [\"id é\"], \"client_secret\": [\"&=+ /%\"], "
            "\"grant_type\": [\"refresh_token\"], \"refresh_token\": [\"1/r+t\"]}\n");
}

class VelderTest : public kest_test::CredentialsTest {
 protected:
  // Call this before the credentials are asked for metadata, since it sets the host and time limit
  // that the fetch uses. It returns void because ASSERT_TRUE may only be used in a function
  // without a return value.
  void PointAt(const HttpStub &stub, int fetch_timeout_ms = 5000) {
    ASSERT_TRUE(stub.ok());
    UpdateHosts([&](kest_credentials_hosts *h) {
      kest_credentials_hosts_copy(h->metadata_host, stub.host().c_str());
      h->fetch_timeout = zup_time_from_millis(fetch_timeout_ms, ZUP_TIMESPAN);
    });
  }
};

// Builds the stub's route table with a single key made of the method and path. The reply is pasted
// in unquoted, so it must be valid JSON itself, for example {"status": 500, "body": ""}.
std::string TokenRoute(const std::string &reply) {
  return std::string("{\"GET ") + kTokenPath + "\": " + reply + "}";
}

TEST_F(VelderTest, FetchesOnceAndServesFromCache) {
  HttpStub stub(TokenRoute(
      R"({"json": {"access_token": "AT", "token_type": "Bearer", "expires_in": 3599}})"));
  PointAt(stub);
  kest_call_credentials *creds = kest_ulvane_velder_credentials_create(nullptr);
  ASSERT_STREQ(creds->type, "Oauth2");
  // One answer object serves all rounds; the size check in each round would fail if entries piled
  // up from call to call.
  MetadataAnswer answer;
  // The first round fetches and the other ten must be answered from the cache, which the single
  // request counted below confirms.
  for (int i = 0; i < 11; i++) {
    Get(creds, &answer);
    ASSERT_EQ(answer.status, KEST_CREDENTIALS_OK);
    ASSERT_EQ(answer.md.size(), 1u);
    EXPECT_EQ(answer.md[0].first, "authorization");
    EXPECT_EQ(answer.md[0].second, "Bearer AT");
  }
  EXPECT_EQ(stub.requests(), 1);
  const std::vector<std::string> log = stub.request_log();
  ASSERT_EQ(log.size(), 1u);
  // The searched text copies the log's JSON spelling, including the space after each colon, so it
  // depends on how the stub writes its entries.
  EXPECT_NE(log[0].find(std::string("\"method\": \"GET\", \"path\": \"") + kTokenPath + "\""),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[0].find("[\"Metadata-Flavor\", \"Ulvane\"]"), std::string::npos) << log[0];
  // Cached until now + expires_in.
  zup_timespec expiration = kest_oauth2_token_fetcher_expiration_for_testing(creds);
  // The limit is taken after the fetch, so it cannot be earlier than fetch time plus 3599. If the
  // fetch happened at second 100 and this runs at 102, the expiry is at most 3699 and the limit is
  // 3701. Only the upper side is checked.
  zup_timespec limit =
      zup_time_add(zup_now(ZUP_CLOCK_REALTIME), zup_time_from_seconds(3599, ZUP_TIMESPAN));
  EXPECT_LE(zup_time_cmp(expiration, limit), 0);
  kest_call_credentials_unref(creds);
}

// One row per reply: what two calls get and how many requests the stub saw.
TEST_F(VelderTest, ReplyTable) {
  struct Case {
    const char *name;
    std::string reply;
    const char *mode;
    kest_credentials_status status;
    const char *value;
    // One means the second call used the cache; two means that it went to the server again.
    int requests_after_two_calls;
    const char *line;
  };
  // Failed replies are not cached, so their second call asks again. Lifetimes of 30 and 60 seconds
  // succeed but are fetched each time, which puts 60 itself on the uncached side of the boundary,
  // while 3599 is cached. The row with two tokens uses a raw body string so that the repeated
  // member is spelled out in the reply text.
  const Case cases[] = {
      {"401 with a body", R"({"status": 401, "body": "go away"})", "normal", KEST_CREDENTIALS_ERROR,
       nullptr, 2, "Call to http server ended with error 401 [go away]."},
      {"string expires_in",
       R"({"json": {"access_token": "AT", "token_type": "Bearer", "expires_in": "3599"}})",
       "normal", KEST_CREDENTIALS_ERROR, nullptr, 2, "Missing or invalid expires_in in JSON."},
      {"two access tokens",
       R"({"body": "{\"access_token\":\"A1\",\"access_token\":\"A2\",\"token_type\":\"Bearer\",\"expires_in\":3599}"})",
       "normal", KEST_CREDENTIALS_OK, "Bearer A2", 1, nullptr},
      {"short lifetime fetches every call",
       R"({"json": {"access_token": "AT", "token_type": "Bearer", "expires_in": 30}})", "normal",
       KEST_CREDENTIALS_OK, "Bearer AT", 2, nullptr},
      {"lifetime of exactly 60 s fetches every call",
       R"({"json": {"access_token": "AT", "token_type": "Bearer", "expires_in": 60}})", "normal",
       KEST_CREDENTIALS_OK, "Bearer AT", 2, nullptr},
      {"empty object", R"({"json": {}})", "normal", KEST_CREDENTIALS_ERROR, nullptr, 2,
       "Missing or invalid access_token in JSON."},
      {"500", R"({"status": 500, "body": ""})", "normal", KEST_CREDENTIALS_ERROR, nullptr, 2,
       "Call to http server ended with error 500 []."},
      {"truncated",
       R"({"json": {"access_token": "AT", "token_type": "Bearer", "expires_in": 3599}})",
       "truncated", KEST_CREDENTIALS_ERROR, nullptr, 2, "Content-Length says"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub::Options options;
    options.mode = c.mode;
    // Stub and credentials are both new for each row, so the request count starts at zero and no
    // token is left from the row before.
    HttpStub stub(TokenRoute(c.reply), options);
    PointAt(stub);
    kest_call_credentials *creds = kest_ulvane_velder_credentials_create(nullptr);
    kest_test::ScopedLogCapture log;
    MetadataAnswer answer;
    for (int i = 0; i < 2; i++) {
      Get(creds, &answer);
      EXPECT_EQ(answer.status, c.status);
      if (c.value != nullptr) {
        ASSERT_EQ(answer.md.size(), 1u);
        EXPECT_EQ(answer.md[0].second, c.value);
      } else {
        EXPECT_TRUE(answer.md.empty());
      }
    }
    EXPECT_EQ(stub.requests(), c.requests_after_two_calls);
    if (c.line != nullptr) {
      // Two failing calls give two lines: the second attempt must report its own error.
      EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, c.line), 2u);
    }
    kest_call_credentials_unref(creds);
  }
}

// A server that never answers: the fetch ends by its deadline with an error.
TEST_F(VelderTest, SilentServerFailsByTheDeadline) {
  HttpStub::Options options;
  options.mode = "silent";
  HttpStub stub(TokenRoute("{}"), options);
  // The fetch may take 500 ms, far less than the 5000 given to Get below, so the fetch deadline is
  // the one that ends the wait.
  PointAt(stub, 500);
  kest_call_credentials *creds = kest_ulvane_velder_credentials_create(nullptr);
  MetadataAnswer answer;
  kest_test::ScopedLogCapture log;
  // The monotonic clock keeps a change of the system time out of the measured duration.
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  Get(creds, &answer, "https://localhost/pkg.Service", 5000);
  const zup_timespec took = zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_ERROR);
  // tv_sec holds whole seconds, so anything under 4 s passes. That leaves a slow machine ample
  // room beyond 500 ms and still stays below the 5 s limit.
  EXPECT_LT(took.tv_sec, 4);
  // A fetch that runs out of time reaches the parser with no response, which gives the same line
  // as the null case in ParseTable.
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Received NULL response."), 1u);
  EXPECT_EQ(stub.accepted(), 1);
  kest_call_credentials_unref(creds);
}

// The credentials outlive the application's reference while a fetch runs.
TEST_F(VelderTest, ReleaseDuringFetch) {
  HttpStub stub(TokenRoute(
      R"({"json": {"access_token": "AT", "token_type": "Bearer", "expires_in": 3599}})"));
  PointAt(stub);
  kest_call_credentials *creds = kest_ulvane_velder_credentials_create(nullptr);
  MetadataAnswer answer;
  kest_auth_metadata_context context = {"https://localhost/pkg.Service", "M", nullptr, nullptr};
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // Issued directly rather than through Get, which comes back with the answer already filled in;
  // the release below has to happen while the fetch is still under way.
  kest_call_credentials_get_request_metadata(&exec_ctx, creds, &pollset_, context,
                                             MetadataAnswer::Done, &answer);
  kest_exec_ctx_finish(&exec_ctx);
  // The test gives up its only reference here and must not touch creds again. The fetch has to
  // keep the object alive until the callback has run.
  kest_call_credentials_release(creds);
  // answer lives on this stack and is the callback's argument, so the test has to wait for the
  // call before it returns.
  EXPECT_TRUE(PollUntil([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_OK);
}

// The refresh flow against the HTTPS stub: one POST, then the cache.
TEST_F(VelderTest, RefreshTokenFlowOverTls) {
  std::unique_ptr<HttpStub> token_endpoint = StartTokenEndpoint();
  ASSERT_TRUE(token_endpoint->ok());
  HttpStub &stub = *token_endpoint;
  kest_call_credentials *creds = kest_ulvane_refresh_token_credentials_create(
      R"({"type":"authorized_user","client_id":"cid","client_secret":"s&=+ /%",)"
      R"("refresh_token":"1/rt"})",
      nullptr);
  ASSERT_NE(creds, nullptr);
  MetadataAnswer answer;
  for (int i = 0; i < 11; i++) {
    Get(creds, &answer);
    ASSERT_EQ(answer.status, KEST_CREDENTIALS_OK);
    ASSERT_EQ(answer.md,
              (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer AT"}}));
  }
  EXPECT_EQ(stub.requests(), 1);
  const std::vector<std::string> log = stub.request_log();
  ASSERT_EQ(log.size(), 1u);
  // The script reduces the logged request to three lines: method and path, the Content-Type
  // values, and the decoded form. Printing the header values as a list makes a missing header show
  // as [] and a repeated one as two entries.
  kest_test::CommandResult r = kest_test::RunCommand(
      "/usr/bin/python3 -c 'import sys, json, urllib.parse\n"
      "req = json.loads(sys.stdin.read())\n"
      "print(req[\"method\"], req[\"path\"])\n"
      "print([v for k, v in req[\"headers\"] if k == \"Content-Type\"])\n"
      "print(json.dumps(urllib.parse.parse_qs(req[\"body\"], strict_parsing=True), "
      "sort_keys=True))'",
      log[0]);
  EXPECT_EQ(r.out,
            "POST /oauth2/v3/token\n['application/x-www-form-urlencoded']\n"
            "{\"client_id\": [\"cid\"], \"client_secret\": [\"s&=+ /%\"], "
            "\"grant_type\": [\"refresh_token\"], \"refresh_token\": [\"1/rt\"]}\n");
  kest_call_credentials_unref(creds);
}

// A token endpoint that speaks plain HTTP gets no request: the secret never leaves in
// the clear.
TEST_F(VelderTest, RefreshTokenIsNeverSentInTheClear) {
  // The stub holds a usable token for this route, so a request that got through would succeed; the
  // expected error and the zero count together show that none was sent.
  HttpStub stub(R"({"POST /oauth2/v3/token": {"json": {"access_token": "AT",
      "token_type": "Bearer", "expires_in": 3599}}})");
  ASSERT_TRUE(stub.ok());
  UpdateHosts([&](kest_credentials_hosts *h) {
    kest_credentials_hosts_copy(h->token_host, stub.tls_host().c_str());
    // One second keeps the wait short, because the connection is not expected to become usable.
    h->fetch_timeout = zup_time_from_seconds(1, ZUP_TIMESPAN);
  });
  kest_call_credentials *creds = kest_ulvane_refresh_token_credentials_create(
      R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})",
      nullptr);
  ASSERT_NE(creds, nullptr);
  MetadataAnswer answer;
  kest_test::ScopedLogCapture log;
  Get(creds, &answer, "https://localhost/pkg.Service", 5000);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_ERROR);
  EXPECT_EQ(stub.requests(), 0);
  kest_call_credentials_unref(creds);
}

// The text has the wrong type and lacks the secret and the refresh token. Creation must return
// null and log once, which leaves nothing to release.
TEST(RefreshTokenCredentialsTest, InvalidTextGivesNull) {
  kest_test::ScopedLogCapture log;
  EXPECT_EQ(kest_ulvane_refresh_token_credentials_create(
                R"({"type":"service_account","client_id":"c"})", nullptr),
            nullptr);
  EXPECT_EQ(
      log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid input for refresh token credentials creation"),
      1u);
}

}  // namespace
