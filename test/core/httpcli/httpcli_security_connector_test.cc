// The HTTP client's TLS hook against a python https server on the loopback.
// test-labels: threaded

#include "src/core/httpcli/httpcli_security_connector.h"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "src/core/iomgr/executor.h"
#include "test/core/util/iomgr_test_fixture.h"
#include "test/core/util/log_capture.h"
#include "test/core/util/peer_process.h"

namespace {

// Binding to port 0 lets the system pick a free port, which the script prints as its only line of
// output. The socket already listens by then, so a client that knows the port can connect. The
// flush is needed because Python may buffer the line, and serve_forever does not return to push it
// out.
constexpr char kServerScript[] = R"PY(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        body = ("hello from " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Done fills the other fields first and raises calls last with release order. Get loads calls with
// acquire order, so once it sees 1 the remaining fields are complete and can be read without a
// lock.
struct Result {
  int calls = 0;
  bool got_response = false;
  int status = 0;
  std::string body;
  static void Done(kest_exec_ctx *, void *arg, const kest_httpcli_response *response) {
    auto *r = static_cast<Result *>(arg);
    r->got_response = response != nullptr;
    if (response != nullptr) {
      r->status = response->status;
      // The length is used as it stands, so a null body must come with body_length 0.
      r->body.assign(response->body == nullptr ? "" : response->body, response->body_length);
    }
    // A failed handshake may answer from the executor thread while the test polls.
    __atomic_fetch_add(&r->calls, 1, __ATOMIC_RELEASE);
  }
};

class HttpcliSslTest : public kest_test::IomgrTest {
 protected:
  // The executor starts before the client context and is shut down after it, with the base fixture
  // around both. TearDown has to keep this reverse order.
  void SetUp() override {
    IomgrTest::SetUp();
    kest_executor_init();
    kest_httpcli_context_init(&context_);
  }

  void TearDown() override {
    kest_httpcli_context_destroy(&context_);
    kest_executor_shutdown();
    IomgrTest::TearDown();
  }

  // GET path from a fresh python server as localhost:port, through the TLS hook.
  Result Get(const char *path, const char *ssl_host_override) {
    kest_test::PeerProcess server({"/usr/bin/python3", "-c", kServerScript,
                                   KEST_TEST_DATA_DIR "/tsi/server.pem",
                                   KEST_TEST_DATA_DIR "/tsi/server.key.pem"});
    std::string port = server.ReadLine();
    EXPECT_FALSE(port.empty()) << "the python server did not start";
    std::string host = "localhost:" + port;
    kest_httpcli_request request = {};
    request.host = host.data();
    request.ssl_host_override = const_cast<char *>(ssl_host_override);
    request.path = const_cast<char *>(path);
    request.handshaker = &kest_httpcli_ssl;
    Result r;
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    zup_timespec deadline =
        zup_time_add(zup_now(ZUP_CLOCK_REALTIME), zup_time_from_seconds(10, ZUP_TIMESPAN));
    kest_httpcli_get(&exec_ctx, &context_, &pollset_, &request, deadline, Result::Done, &r);
    kest_exec_ctx_finish(&exec_ctx);
    // The callback writes to r through a pointer, so r must stay in place until the answer is in.
    // Waiting 15 s against a deadline of 10 s leaves room for a timeout to be reported.
    EXPECT_TRUE(PollUntil([&] { return __atomic_load_n(&r.calls, __ATOMIC_ACQUIRE) == 1; }, 15000));
    return r;
  }

  kest_httpcli_context context_;
};

// The certificate names "localhost"; the host given is "localhost:P".
TEST_F(HttpcliSslTest, GetOverTls) {
  // Has to come before the first TLS request in this process, because a later change would not be
  // read.
  setenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH", KEST_TEST_DATA_DIR "/tsi/ca.pem", 1);
  EXPECT_EQ(std::string(kest_httpcli_ssl.default_port), "https");
  Result r = Get("/index.txt", nullptr);
  ASSERT_TRUE(r.got_response);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello from /index.txt");
  // An override the certificate does not name is refused.
  kest_test::ScopedLogCapture log;
  // The server uses the same certificate as before, so the changed name is what makes this fail.
  // The log count ties the failure to the name check.
  r = Get("/", "other.test");
  EXPECT_FALSE(r.got_response);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Peer name other.test is not in peer certificate"),
            1u);
  r = Get("/", "foo.kest.example");
  EXPECT_TRUE(r.got_response) << "an override the certificate names is accepted";
}

// The default roots are read once per process: each case runs in a child.
TEST_F(HttpcliSslTest, DefaultRootsDecide) {
  // Both rows fail the request, so the log line is what tells a root file that does not fit from
  // having no roots.
  struct Case {
    const char *roots;  // nullptr: none at all
    const char *error;
  } cases[] = {
      {KEST_TEST_DATA_DIR "/tsi/otherca.pem", "Secure transport setup failed with error 1."},
      {nullptr, "Could not get default pem root certs."},
  };
  for (const Case &c : cases) {
    // The environment change and the loaded roots vanish with the child, so one row cannot affect
    // the next. A failed EXPECT inside the child would not reach the parent, which is why the
    // verdict travels as exit code and stderr text.
    EXPECT_EXIT(
        {
          if (c.roots != nullptr) {
            setenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH", c.roots, 1);
          } else {
            unsetenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH");
          }
          kest_test::ScopedLogCapture log;
          Result r = Get("/", nullptr);
          bool ok =
              r.calls == 1 && !r.got_response && log.count(ZUP_LOG_SEVERITY_ERROR, c.error) >= 1;
          fprintf(stderr, "%s\n", ok ? "CASE PASSED" : "CASE FAILED");
          kest_executor_shutdown();  // no thread left running at exit
          exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "CASE PASSED");
  }
}

}  // namespace
