// test-labels: threaded
#include "src/core/iomgr/resolve_address.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/executor.h"
#include "src/core/iomgr/sockaddr_utils.h"
#include "test/core/util/fd_count.h"
#include "test/core/util/log_capture.h"

namespace {

// There is no DNS here: numeric hosts and "localhost" only.
struct ResolveCase {
  const char *name;
  // Used when name carries no port of its own. With null here such a name fails, as the bare
  // localhost row shows.
  const char *default_port;
  // Empty when resolution must fail.
  std::string first_address;
  // The one error line of a failure.
  std::string error;
};

// Row order matters to the executor test, which pairs logged errors with failing rows by position.
// A failing row must log exactly one error line and a succeeding row none.
const ResolveCase kCases[] = {
    {"127.0.0.1:10", nullptr, "127.0.0.1:10", ""},
    {"127.0.0.1", "8080", "127.0.0.1:8080", ""},
    {"[::1]:50051", nullptr, "[::1]:50051", ""},
    {"[::1]", "443", "[::1]:443", ""},
    {"localhost", "http", "127.0.0.1:80", ""},
    {"localhost:https", nullptr, "127.0.0.1:443", ""},
    // An empty port is a port, not a missing one.
    {"127.0.0.1:", "80", "127.0.0.1:0", ""},
    {"localhost", nullptr, "", "no port in name 'localhost'"},
    {"[::1]", nullptr, "", "no port in name '[::1]'"},
    {"[host]:80", nullptr, "", "unparseable host:port: '[host]:80'"},
    {"[::1]x", "80", "", "unparseable host:port: '[::1]x'"},
    {"127.0.0.1:nosuchservice", nullptr, "", "getaddrinfo: "},
};

// Checks one outcome against its case and frees the list.
void CheckResult(const ResolveCase &c, kest_resolved_addresses *addrs,
                 const std::vector<std::string> &errors) {
  SCOPED_TRACE(c.name);
  if (c.first_address.empty()) {
    EXPECT_EQ(nullptr, addrs);
    ASSERT_EQ(1u, errors.size());
    // rfind from position 0 can match only at the start, so this is a prefix test. The getaddrinfo
    // row needs that, since it pins only how the line begins.
    EXPECT_EQ(0u, errors[0].rfind(c.error, 0)) << errors[0];
    return;
  }
  EXPECT_TRUE(errors.empty());
  ASSERT_NE(nullptr, addrs);
  ASSERT_GE(addrs->address_count, 1u);
  char *text = nullptr;
  kest_sockaddr_to_string(&text, reinterpret_cast<struct sockaddr *>(addrs->addresses[0].addr), 0);
  EXPECT_EQ(c.first_address, text);
  zup_free(text);
  // Only the first address has its text compared, but every length is checked, each against the
  // struct size of that address's own family.
  for (size_t i = 0; i < addrs->address_count; i++) {
    const struct sockaddr *a = reinterpret_cast<struct sockaddr *>(addrs->addresses[i].addr);
    size_t expected_len =
        a->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    EXPECT_EQ(expected_len, addrs->addresses[i].len);
  }
  kest_resolved_addresses_destroy(addrs);
}

TEST(ResolveAddressTest, Blocking) {
  int fds = kest_test::CountOpenFds();
  for (const ResolveCase &c : kCases) {
    // One capture per row, so that the lines checked belong to this lookup alone.
    kest_test::LogCapture log;
    kest_resolved_addresses *addrs = kest_blocking_resolve_address(c.name, c.default_port);
    CheckResult(c, addrs, log.ErrorLines());
  }
  EXPECT_EQ(fds, kest_test::CountOpenFds());
}

TEST(ResolveAddressTest, NumericIpv6IsOneAddress) {
  kest_resolved_addresses *addrs = kest_blocking_resolve_address("[::1]:50051", nullptr);
  ASSERT_NE(nullptr, addrs);
  ASSERT_EQ(1u, addrs->address_count);
  const struct sockaddr *a = reinterpret_cast<struct sockaddr *>(addrs->addresses[0].addr);
  EXPECT_EQ(AF_INET6, a->sa_family);
  EXPECT_EQ(50051, kest_sockaddr_get_port(a));
  kest_resolved_addresses_destroy(addrs);
}

struct AsyncResult {
  zup_event done;
  kest_resolved_addresses *addrs = nullptr;
  zup_thd_id thread = 0;
  int order = 0;
};

// Numbers the callbacks from 1 in the order they run. The test resets it before submitting, so a
// repeated run in the same process starts over.
int g_completed = 0;

void OnResolved(kest_exec_ctx * /*exec_ctx*/, void *arg, kest_resolved_addresses *addrs) {
  AsyncResult *r = static_cast<AsyncResult *>(arg);
  r->addrs = addrs;
  r->thread = zup_thd_currentid();
  r->order = ++g_completed;
  // Set last: the test thread reads the fields above once it has seen this event.
  zup_event_set(&r->done, r);
}

TEST(ResolveAddressTest, OnExecutorInSubmissionOrder) {
  constexpr size_t kCount = sizeof(kCases) / sizeof(kCases[0]);
  int fds = kest_test::CountOpenFds();
  kest_test::LogCapture log;
  kest_executor_init();
  g_completed = 0;
  AsyncResult results[kCount];
  for (size_t i = 0; i < kCount; i++) {
    zup_event_init(&results[i].done);
    kest_resolve_address(kCases[i].name, kCases[i].default_port, OnResolved, &results[i]);
  }
  // One deadline shared by the whole batch, so the waits together last about 10 seconds at most,
  // not 10 for each row.
  zup_timespec deadline =
      zup_time_add(zup_now(ZUP_CLOCK_REALTIME), zup_time_from_seconds(10, ZUP_TIMESPAN));
  for (size_t i = 0; i < kCount; i++) {
    ASSERT_NE(nullptr, zup_event_wait(&results[i].done, deadline)) << kCases[i].name;
  }
  kest_executor_shutdown();

  std::vector<std::string> errors = log.ErrorLines();
  size_t next_error = 0;
  for (size_t i = 0; i < kCount; i++) {
    EXPECT_EQ(static_cast<int>(i + 1), results[i].order);
    EXPECT_NE(zup_thd_currentid(), results[i].thread);
    std::vector<std::string> mine;
    // Failing rows take the captured lines in turn: rows 0 to 6 succeed, so row 7 gets errors[0]
    // and row 11 gets errors[4]. If the lines run out, a failing row is checked with an empty list
    // and fails on its size.
    if (!kCases[i].first_address.empty() || next_error >= errors.size()) {
      CheckResult(kCases[i], results[i].addrs, mine);
    } else {
      mine.push_back(errors[next_error++]);
      CheckResult(kCases[i], results[i].addrs, mine);
    }
  }
  // A line left over means more errors were logged than there are failing rows.
  EXPECT_EQ(errors.size(), next_error);
  EXPECT_EQ(fds, kest_test::CountOpenFds());
}

}  // namespace
