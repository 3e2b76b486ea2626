#ifndef KEST_TEST_CORE_SECURITY_CREDENTIALS_FIXTURE_H
#define KEST_TEST_CORE_SECURITY_CREDENTIALS_FIXTURE_H

// Drives call credentials' get_request_metadata on the test's pollset and records the
// answer.

#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/debug/api_trace.h"
#include "src/core/debug/trace.h"
#include "src/core/iomgr/executor.h"
#include "src/core/security/credentials.h"
#include "src/core/security/credentials_hosts.h"
#include "src/core/security/secure_endpoint.h"
#include "src/core/transport/chttp2_transport.h"
#include "test/core/util/http_stub.h"
#include "test/core/util/iomgr_test_fixture.h"

namespace kest_test {

struct MetadataAnswer {
  std::mutex mu;
  int calls = 0;
  kest_credentials_status status = KEST_CREDENTIALS_OK;
  std::vector<std::pair<std::string, std::string>> md;

  static void Done(kest_exec_ctx *, void *arg, kest_credentials_md *md, size_t num_md,
                   kest_credentials_status status) {
    auto *a = static_cast<MetadataAnswer *>(arg);
    std::lock_guard<std::mutex> lock(a->mu);
    a->calls++;
    a->status = status;
    a->md.clear();
    for (size_t i = 0; i < num_md; i++) {
      a->md.emplace_back(
          std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(md[i].key)),
                      ZUP_SLICE_LENGTH(md[i].key)),
          std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(md[i].value)),
                      ZUP_SLICE_LENGTH(md[i].value)));
    }
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class CredentialsTest : public IomgrTest {
 protected:
  void SetUp() override {
    // HTTPS requests trust the test CA that signed the TLS stub's certificate; the roots
    // are read once per process, so before any request.
    setenv("KEST_DEFAULT_SSL_ROOTS_FILE_PATH", KEST_TEST_DATA_DIR "/tsi/ca.pem", 1);
    IomgrTest::SetUp();
    kest_executor_init();
    // The tracers that credential code and its transports write to, switched on from
    // KEST_TRACE as kest_init would (a script runs these tests with KEST_TRACE=all).
    static std::once_flag tracers;
    std::call_once(tracers, [] {
      kest_register_tracer("api", &kest_api_trace);
      kest_register_tracer("http", &kest_http_trace);
      kest_register_tracer("secure_endpoint", &kest_trace_secure_endpoint);
      kest_register_tracer("transport_security", &tsi_tracing_enabled);
      kest_tracer_init("KEST_TRACE");
    });
  }
  void TearDown() override {
    kest_credentials_hosts_set(nullptr);
    kest_executor_shutdown();
    IomgrTest::TearDown();
  }

  // Starts a request and polls until its answer came, at most timeout_ms.
  void Get(kest_call_credentials *creds, MetadataAnswer *answer,
           const char *service_url = "https://localhost/pkg.Service", int timeout_ms = 10000) {
    kest_auth_metadata_context context = {service_url, "M", nullptr, nullptr};
    kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
    const int before = answer->Calls();
    kest_call_credentials_get_request_metadata(&exec_ctx, creds, &pollset_, context,
                                               MetadataAnswer::Done, answer);
    kest_exec_ctx_finish(&exec_ctx);
    EXPECT_TRUE(PollUntil([&] { return answer->Calls() > before; }, timeout_ms));
    EXPECT_EQ(before + 1, answer->Calls());
  }

  // A TLS token endpoint answering every refresh with "Bearer AT" for 3599 s, with the
  // token host pointed at it.
  static std::unique_ptr<HttpStub> StartTokenEndpoint() {
    HttpStub::Options tls;
    tls.tls = true;
    auto stub = std::make_unique<HttpStub>(
        R"({"POST /oauth2/v3/token": {"json": {"access_token": "AT",
            "token_type": "Bearer", "expires_in": 3599}}})",
        tls);
    if (stub->ok()) {
      UpdateHosts([&](kest_credentials_hosts *h) {
        kest_credentials_hosts_copy(h->token_host, stub->tls_host().c_str());
      });
    }
    return stub;
  }

  // Changes the process-wide host settings; TearDown restores the defaults.
  static void UpdateHosts(const std::function<void(kest_credentials_hosts *)> &change) {
    kest_credentials_hosts h = kest_credentials_hosts_get();
    change(&h);
    ASSERT_TRUE(kest_credentials_hosts_set(&h));
  }
};

}  // namespace kest_test

#endif
