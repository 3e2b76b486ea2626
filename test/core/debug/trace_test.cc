// test-labels: threaded
#include "src/core/debug/trace.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::ScopedAllocCounter;
using kest_test::ScopedLogCapture;

constexpr char kVar[] = "KEST_TRACE_TEST_VARIABLE";

// The library's seven tracers, registered in their start-up order.
class TraceTest : public ::testing::Test {
 protected:
  // The order matters: some tests reach a flag by index, with flags_[0] as "api" and flags_[3] as
  // "flowctl".
  static constexpr const char *kNames[] = {"api",
                                           "channel",
                                           "http",
                                           "flowctl",
                                           "connectivity_state",
                                           "secure_endpoint",
                                           "transport_security"};
  static constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

  void SetUp() override {
    for (size_t i = 0; i < kCount; i++) {
      flags_[i] = 7;  // registration clears it
      kest_register_tracer(kNames[i], &flags_[i]);
    }
  }
  // Empties the registry, which holds pointers into this fixture's flags_, so the next test does
  // not start with names that lead to a destroyed object.
  void TearDown() override {
    kest_tracer_shutdown();
    unsetenv(kVar);
  }

  // An unknown name fails the test and returns -1, which matches neither the on nor the off value.
  int flag(const std::string &name) const {
    for (size_t i = 0; i < kCount; i++) {
      if (name == kNames[i]) return flags_[i];
    }
    ADD_FAILURE() << name;
    return -1;
  }
  std::vector<int> flags() const { return std::vector<int>(flags_, flags_ + kCount); }

  int flags_[kCount];
};

// SetUp stored 7 in each flag, so the zeros can only come from registration.
TEST_F(TraceTest, RegistrationClearsFlags) { EXPECT_EQ(flags(), std::vector<int>(kCount, 0)); }

// Names are split at commas and matched exactly, including case and spaces. An unknown or empty
// piece is logged and the rest still counts: ",flowctl,nope,channel" logs '' and 'nope' and
// switches on the other two.
TEST_F(TraceTest, EnvironmentTable) {
  struct Case {
    const char *value;  // NULL: unset
    std::vector<const char *> on;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"api,http", {"api", "http"}, {}},
      {"all",
       {"api", "channel", "http", "flowctl", "connectivity_state", "secure_endpoint",
        "transport_security"},
       {}},
      {"api,,http", {"api", "http"}, {"Unknown trace var: ''"}},
      {"api, http", {"api"}, {"Unknown trace var: ' http'"}},
      {"http,", {"http"}, {"Unknown trace var: ''"}},
      {",flowctl,nope,channel",
       {"flowctl", "channel"},
       {"Unknown trace var: ''", "Unknown trace var: 'nope'"}},
      {"API", {}, {"Unknown trace var: 'API'"}},
      {"", {}, {}},  // set but empty: as if unset
      {nullptr, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The cases share one registry, so all flags go off first; a flag found on afterwards was set
    // by this case's value.
    kest_tracer_set_enabled("all", 0);
    if (c.value != nullptr) {
      setenv(kVar, c.value, 1);
    } else {
      unsetenv(kVar);
    }
    ScopedLogCapture log;
    kest_tracer_init(kVar);
    for (const char *name : kNames) {
      bool want = false;
      for (const char *on : c.on) want = want || std::string(on) == name;
      EXPECT_EQ(flag(name), want ? 1 : 0) << name;
    }
    // Compares whole lists, so missing, extra or reordered lines fail too.
    EXPECT_EQ(log.messages(), c.logged);
    for (const kest_test::CapturedLog &line : log.lines()) {
      EXPECT_EQ(line.severity, ZUP_LOG_SEVERITY_ERROR);
    }
  }
}

// The return value tells whether the name was known, not whether a flag changed. Just the last,
// misspelt call returns 0 and logs, since case counts.
TEST_F(TraceTest, SetEnabled) {
  ScopedLogCapture log;
  EXPECT_EQ(kest_tracer_set_enabled("all", 1), 1);
  EXPECT_EQ(flags(), std::vector<int>(kCount, 1));
  EXPECT_EQ(kest_tracer_set_enabled("http", 0), 1);
  EXPECT_EQ(flag("http"), 0);
  EXPECT_EQ(flag("api"), 1);
  // Switching "all" off turns every tracer off.
  EXPECT_EQ(kest_tracer_set_enabled("all", 0), 1);
  EXPECT_EQ(flags(), std::vector<int>(kCount, 0));
  EXPECT_EQ(kest_tracer_set_enabled("flowctl", 1), 1);
  EXPECT_EQ(flag("flowctl"), 1);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(kest_tracer_set_enabled("Http", 1), 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Unknown trace var: 'Http'"});
  EXPECT_EQ(kest_tracer_flag_get(&flags_[3]), 1);
}

// Registering a name again adds a second flag beside the first instead of replacing it.
TEST_F(TraceTest, OneNameCanSwitchSeveralFlags) {
  int extra = 1;
  kest_register_tracer("http", &extra);
  EXPECT_EQ(kest_tracer_set_enabled("http", 1), 1);
  EXPECT_EQ(flag("http"), 1);
  EXPECT_EQ(extra, 1);
}

// Traced code reads its flag while the application switches it.
TEST_F(TraceTest, SwitchingWhileTracedCodeReads) {
  // The reader stops at the first 1 it sees or after 100000 reads. Whether it saw one is not
  // checked, as that depends on thread timing.
  int seen_on = 0;
  std::thread reader([&] {
    for (int i = 0; i < 100000 && seen_on == 0; i++) seen_on = kest_tracer_flag_get(&flags_[0]);
  });
  // The last round has i = 999 and 999 % 2 = 1, so the flag is on when the loop ends.
  for (int i = 0; i < 1000; i++) kest_tracer_set_enabled("api", i % 2);
  kest_tracer_set_enabled("all", 1);
  // The plain read of the flag below must wait until the other thread has finished.
  reader.join();
  EXPECT_EQ(flag("api"), 1);
}

// Works without the fixture, so no name is registered at first. A single name then fails and is
// logged, while "all" succeeds with nothing to switch.
TEST(TraceRegistryTest, EmptyRegistryAndShutdownFreesEveryEntry) {
  ScopedLogCapture log;
  EXPECT_EQ(kest_tracer_set_enabled("api", 1), 0);
  EXPECT_EQ(kest_tracer_set_enabled("all", 1), 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Unknown trace var: 'api'"});

  // Counts from before the first registration, so the 20 entries and whatever parsing the variable
  // allocates must all be freed by shutdown.
  ScopedAllocCounter counter;
  int flags[20];
  for (int &f : flags) kest_register_tracer("t", &f);
  EXPECT_EQ(kest_tracer_set_enabled("t", 1), 1);
  setenv(kVar, "t,all,x", 1);
  kest_tracer_init(kVar);
  unsetenv(kVar);
  kest_tracer_shutdown();
  EXPECT_EQ(counter.mallocs(), counter.frees());
  EXPECT_EQ(counter.outstanding(), 0);
  // Flags keep their last value; the names are gone.
  EXPECT_EQ(flags[0], 1);
  // After shutdown the name is unknown again: the call returns 0 and the flag it used to switch
  // stays 1.
  EXPECT_EQ(kest_tracer_set_enabled("t", 0), 0);
  EXPECT_EQ(flags[0], 1);
}

}  // namespace
