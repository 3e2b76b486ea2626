// Handshakers of shared factories on several threads, the factories going while they run.
// test-labels: threaded
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/tsi/ssl_transport_security.h"
#include "src/core/tsi/transport_security.h"
#include "test/core/util/tsi_util.h"

namespace {

using kest_test::Bytes;

using kest_test::ReadTsiTestFile;

// Builds 32 handshaker pairs on the main thread, gives up both factory handles, then has four
// threads run eight pairs each. No pair is shared between threads, so they meet only in whatever
// the handshakers keep from their common factories.
TEST(SslThreadsTest, SharedFactoriesAcrossThreads) {
  const std::string roots = ReadTsiTestFile("ca.pem");
  const std::string key = ReadTsiTestFile("server.key.pem");
  const std::string cert = ReadTsiTestFile("server.pem");
  static const std::string h2 = "h2";
  const unsigned char *alpn[] = {Bytes(h2)};
  // Names and lengths travel in parallel arrays, so this 2 has to match the two characters of
  // "h2".
  const unsigned char lengths[] = {2};
  tsi_ssl_handshaker_factory *client_factory = nullptr;
  tsi_ssl_handshaker_factory *server_factory = nullptr;
  ASSERT_EQ(
      tsi_create_ssl_client_handshaker_factory(nullptr, 0, nullptr, 0, Bytes(roots), roots.size(),
                                               nullptr, alpn, lengths, 1, &client_factory),
      TSI_OK);
  const unsigned char *keys[] = {Bytes(key)};
  const size_t key_sizes[] = {key.size()};
  const unsigned char *certs[] = {Bytes(cert)};
  const size_t cert_sizes[] = {cert.size()};
  ASSERT_EQ(
      tsi_create_ssl_server_handshaker_factory(keys, key_sizes, certs, cert_sizes, 1, nullptr, 0, 0,
                                               nullptr, alpn, lengths, 1, &server_factory),
      TSI_OK);

  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  // Each thread makes its handshakers up front, then runs them after the owner let go
  // of the factories.
  std::vector<std::vector<std::pair<tsi_handshaker *, tsi_handshaker *>>> work(kThreads);
  // A failed assertion here leaves the test before a thread exists. Returning with a joinable
  // std::thread would end the process.
  for (auto &rounds : work) {
    for (int i = 0; i < kRounds; i++) {
      tsi_handshaker *c = nullptr;
      tsi_handshaker *s = nullptr;
      ASSERT_EQ(
          tsi_ssl_handshaker_factory_create_handshaker(client_factory, "a.test.kest.example", &c),
          TSI_OK);
      ASSERT_EQ(tsi_ssl_handshaker_factory_create_handshaker(server_factory, nullptr, &s), TSI_OK);
      rounds.emplace_back(c, s);
    }
  }
  tsi_ssl_handshaker_factory_destroy(client_factory);
  tsi_ssl_handshaker_factory_destroy(server_factory);

  // Thread t writes only ok[t] and the main thread reads after the joins, so no lock is needed. A
  // vector<bool> would break this, as its elements share bytes.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop changes it while earlier threads run. The references stay valid
    // because the joins come before work and ok go away.
    threads.emplace_back([&, t] {
      for (auto &[c, s] : work[t]) {
        kest_test::HandshakeOutcome outcome = kest_test::RunHandshake(c, s, 700);
        tsi_frame_protector *cp = nullptr;
        tsi_frame_protector *sp = nullptr;
        if (outcome.client == TSI_OK && outcome.server == TSI_OK &&
            tsi_handshaker_create_frame_protector(c, nullptr, &cp) == TSI_OK &&
            tsi_handshaker_create_frame_protector(s, nullptr, &sp) == TSI_OK) {
          tsi_result result;
          // The letter differs per thread, 'a' to 'd', so bytes that strayed in from another
          // thread's connection would fail the comparison.
          const std::string data(30000, static_cast<char>('a' + t));
          std::string frames = kest_test::ProtectAll(cp, data, 5000, 4096, &result);
          if (result == TSI_OK &&
              kest_test::UnprotectAll(sp, frames, 3000, 5000, &result) == data) {
            // A failed round just leaves the count short. The thread goes on to its next pair, and
            // the main thread reports the total.
            ok[t]++;
          }
        }
        tsi_frame_protector_destroy(cp);
        tsi_frame_protector_destroy(sp);
        tsi_handshaker_destroy(c);
        tsi_handshaker_destroy(s);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(ok[t], kRounds) << t;
}

}  // namespace
