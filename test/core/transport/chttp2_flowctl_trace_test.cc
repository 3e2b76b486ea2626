/*
 * Checks the log lines of the flow-control trace by putting a capturing function in place of the
 * log function. Each trace call adds at most one line to a shared list, which the test then
 * compares by index, so the order of the calls matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/log.h>

#include "src/core/transport/chttp2_transport.h"

namespace {

// Global because the log callback is a plain function with no user pointer.
std::vector<std::string> g_lines;

// A null message is stored as empty text, since std::string cannot be built from a null pointer.
void capture(zup_log_func_args *args) { g_lines.push_back(args->message ? args->message : ""); }

class FlowctlTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zup_set_log_function(capture);
  }
  // Takes capture out again, so later logging does not reach g_lines.
  void TearDown() override { zup_set_log_function(nullptr); }
};

TEST_F(FlowctlTraceTest, LinesAndNegativeCredit) {
  // The last two numbers are the amounts: a MOVE or CREDIT prints their sum, here 10 + 65535 =
  // 65545, and a DEBIT their difference.
  kest_chttp2_flowctl_trace(__FILE__, __LINE__, "write", KEST_CHTTP2_FLOWCTL_MOVE, "stream_writing",
                            "outgoing_window", "stream_global", "outgoing_window", 1, 3, 10, 65535);
  kest_chttp2_flowctl_trace(__FILE__, __LINE__, "parse", KEST_CHTTP2_FLOWCTL_DEBIT,
                            "transport_parsing", "incoming_window", nullptr, "incoming_frame_size",
                            0, 0, 100, 40);
  kest_chttp2_flowctl_trace(__FILE__, __LINE__, "settings", KEST_CHTTP2_FLOWCTL_CREDIT,
                            "stream_global", "outgoing_window", nullptr, "initial_window_update", 0,
                            5, 65535, -65535);
  kest_chttp2_flowctl_trace(__FILE__, __LINE__, "write", KEST_CHTTP2_FLOWCTL_CREDIT,
                            "stream_global", "outgoing_window", nullptr, "nothing", 0, 5, 1,
                            0);  // val2 0: no line
  // Four calls but three lines, as the zero amount is dropped. The ASSERT also guards the indexing
  // below.
  ASSERT_EQ(3u, g_lines.size());
  EXPECT_EQ(std::string("FLOW    write: client   stream[3] MOVE   ") + std::string(13, ' ') +
                "writing.outgoing_window(10) <- " + std::string(11, ' ') +
                "global.outgoing_window(65535) giving 65545",
            g_lines[0]);
  EXPECT_NE(std::string::npos, g_lines[1].find("DEBIT  "));
  // 100 - 40.
  EXPECT_NE(std::string::npos, g_lines[1].find("giving 60"));
  // A negative credit (a lowered INITIAL_WINDOW_SIZE) is traced as a debit, not an abort.
  EXPECT_NE(std::string::npos, g_lines[2].find("DEBIT  "));
  // The credit of -65535 is printed with its sign turned: a debit of 65535 from 65535, giving 0.
  EXPECT_NE(std::string::npos, g_lines[2].find("initial_window_update(65535) giving 0"));
}

}  // namespace
