// test-timeout: 120
#include "src/core/iomgr/iomgr.h"

#include <dirent.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/iomgr_internal.h"
#include "src/core/iomgr/platform/sock_port.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/socket.h"
#include "src/core/iomgr/timer.h"
#include "src/core/support/log_internal.h"

namespace {

// Entry points start the clocks first; these tests call below them.
const bool g_clock_started = (zup_time_init(), true);

struct Line {
  zup_log_severity severity;
  std::string message;
  // Time of arrival, used to measure the gaps between repeated messages.
  zup_timespec at;
};

std::mutex g_mu;
std::vector<Line> g_lines;

void capture(zup_log_func_args *args) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back(
      {args->severity, args->message ? args->message : "", zup_now(ZUP_CLOCK_MONOTONIC)});
}

// Moves the lines out and leaves the list empty, so each check sees only what was logged since the
// last call.
std::vector<Line> take_lines() {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::move(g_lines);
}

double seconds_between(zup_timespec a, zup_timespec b) {
  zup_timespec d = zup_time_sub(b, a);
  return static_cast<double>(d.tv_sec) + d.tv_nsec * 1e-9;
}

// The total includes the directory's own entries and the descriptor opendir uses. These are the
// same on each call, so only differences between two counts mean anything. Gives -1 if the
// directory cannot be opened.
int count_fds() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) n++;
  closedir(dir);
  return n;
}

class IomgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops lines left from an earlier test.
    take_lines();
    zup_set_log_function(capture);
  }
  void TearDown() override { zup_set_log_function(zup_default_log); }
};

TEST_F(IomgrTest, ShutdownWithNothingRegisteredIsSilentAndQuick) {
  kest_iomgr_init();
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_iomgr_shutdown();
  EXPECT_LT(seconds_between(start, zup_now(ZUP_CLOCK_MONOTONIC)), 1.0);
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(IomgrTest, InitShutdownCyclesLeaveNoDescriptorBehind) {
  const int before = count_fds();
  // The second round also shows that init works again after a shutdown.
  for (int i = 0; i < 2; i++) {
    kest_iomgr_init();
    kest_iomgr_shutdown();
  }
  EXPECT_EQ(count_fds(), before);
}

struct Holder {
  kest_iomgr_object obj;
  kest_timer timer;
  // Starts as true, so finding false later proves that the callback ran and was told of a
  // cancelled timer.
  bool success = true;
};

void release_on_timer(kest_exec_ctx *, void *arg, bool success) {
  Holder *h = static_cast<Holder *>(arg);
  h->success = success;
  // Lets shutdown go on, since it waits for registered objects.
  kest_iomgr_unregister_object(&h->obj);
}

TEST_F(IomgrTest, ShutdownFiresTheTimerThatReleasesAnObject) {
  kest_iomgr_init();
  Holder h;
  char *name = static_cast<char *>(zup_malloc(16));
  strcpy(name, "held");
  kest_iomgr_register_object(&h.obj, name);
  zup_free(name);  // the registry keeps its own copy
  EXPECT_STREQ(h.obj.name, "held");
  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  const zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
  // Due in 60 seconds, while shutdown must return within 2: the timer can only have been fired
  // early, by shutdown itself. The holder is on the stack and has to outlive that call.
  kest_timer_init(&ctx, &h.timer, zup_time_add(now, zup_time_from_seconds(60, ZUP_TIMESPAN)),
                  release_on_timer, &h, now);
  kest_exec_ctx_finish(&ctx);
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_iomgr_shutdown();
  EXPECT_LT(seconds_between(start, zup_now(ZUP_CLOCK_MONOTONIC)), 2.0);
  EXPECT_FALSE(h.success);
  EXPECT_TRUE(take_lines().empty());
}

// A socket closed by a timer that shutdown fires completes in the port's final drain;
// its closure may still take the polling mutex then.
struct DrainProbe {
  kest_winsocket *listener;
  kest_sock accepted;
  kest_timer timer;
  kest_closure on_accept;
  bool took_polling_mu = false;
  bool ran = false;
};

void close_listener_on_timer(kest_exec_ctx *, void *arg, bool success) {
  DrainProbe *p = static_cast<DrainProbe *>(arg);
  EXPECT_FALSE(success);
  // Done before the socket closes, so shutdown has no registered object left to wait for and moves
  // on to the final drain.
  kest_iomgr_unregister_object(&p->listener->iomgr_object);
  kest_winsocket_shutdown(p->listener);  // the aborted accept's packet goes to the port
  kest_kick_poller();                    // so that the final drain waits for it
}

void on_aborted_accept(kest_exec_ctx *, void *arg, bool) {
  DrainProbe *p = static_cast<DrainProbe *>(arg);
  p->ran = true;
  EXPECT_EQ(p->listener->read_info.wsa_error, KEST_SOCK_EABORTED);
  // Tries the lock instead of waiting for it: if shutdown still held the mutex here, the flag
  // would stay false and the test would fail rather than hang.
  if (zup_mu_trylock(&kest_polling_mu)) {
    p->took_polling_mu = true;
    zup_mu_unlock(&kest_polling_mu);
  }
  // The last user of both sockets cleans up here. The listener pointer is dead afterwards, so the
  // test reads only the two flags.
  kest_sock_close(p->accepted);
  zup_mu_destroy(&p->listener->mu);  // already unregistered
  zup_free(p->listener);
}

TEST_F(IomgrTest, ClosuresOfTheFinalPortDrainMayTakeThePollingMutex) {
  kest_iomgr_init();
  DrainProbe p;
  int err = 0;
  kest_sock listener = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  ASSERT_NE(listener, KEST_SOCK_INVALID);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, which lets the system pick a free one. No client connects, so the accept
  // stays pending until the listener is closed.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(kest_sock_bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(kest_sock_listen(listener, SOMAXCONN), 0);
  p.listener = kest_winsocket_create(listener, "drain_test");
  p.accepted = kest_sock_create(AF_INET, SOCK_STREAM, 0, &err);
  ASSERT_EQ(kest_sock_start_accept(listener, p.accepted, &p.listener->read_info.op), 0);

  kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
  kest_closure_init(&p.on_accept, on_aborted_accept, &p);
  // Queued before shutdown, so the closure is already waiting when the aborted accept completes.
  kest_socket_notify_on_read(&ctx, p.listener, &p.on_accept);
  const zup_timespec now = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_timer_init(&ctx, &p.timer, zup_time_add(now, zup_time_from_seconds(60, ZUP_TIMESPAN)),
                  close_listener_on_timer, &p, now);
  kest_exec_ctx_finish(&ctx);
  kest_iomgr_shutdown();
  EXPECT_TRUE(p.ran);
  EXPECT_TRUE(p.took_polling_mu);
  EXPECT_TRUE(take_lines().empty());
}

// The slow one: shutdown gives a leaked object 10 s.
TEST_F(IomgrTest, LeakIsReportedAfterTenSecondsAndUnregistersSafelyLater) {
  kest_iomgr_init();
  kest_iomgr_object leaked;
  kest_iomgr_register_object(&leaked, "leaky");
  const zup_timespec start = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_iomgr_shutdown();
  const double took = seconds_between(start, zup_now(ZUP_CLOCK_MONOTONIC));
  // Slightly below 10 to allow for timer rounding.
  EXPECT_GE(took, 9.9);
  // Generous upper bounds: loaded CI machines and sanitizers stretch the waits.
  EXPECT_LT(took, 20.0);

  std::vector<Line> lines = take_lines();
  char leak_line[128];
  // The report contains the object's address, so the expected text has to be built at run time.
  snprintf(leak_line, sizeof leak_line, "LEAKED OBJECT: leaky %p", static_cast<void *>(&leaked));
  int waiting = 0;
  zup_timespec last_waiting = start;
  // The number of lines serves as "not found"; the assertion after the loop fails if the index was
  // never set.
  size_t failed_at = lines.size(), leak_at = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].severity, ZUP_LOG_SEVERITY_DEBUG) << lines[i].message;
    if (lines[i].message == "Waiting for 1 iomgr objects to be destroyed") {
      // The first gap counts from the start of shutdown, later ones from the previous message.
      // They should be about a second apart.
      const double gap = seconds_between(last_waiting, lines[i].at);
      EXPECT_GE(gap, 0.9);
      EXPECT_LT(gap, 4.0);
      last_waiting = lines[i].at;
      waiting++;
    } else if (lines[i].message ==
               "Failed to free 1 iomgr objects before shutdown deadline: memory leaks are likely") {
      failed_at = i;
      EXPECT_GE(seconds_between(start, lines[i].at), 9.9);
    } else if (lines[i].message == leak_line) {
      leak_at = i;
    } else {
      ADD_FAILURE() << "unexpected line: " << lines[i].message;
    }
  }
  EXPECT_GE(waiting, 3);
  // Ten seconds with a message about each second give at most 10; slow machines produce fewer,
  // hence the low minimum of 3.
  EXPECT_LE(waiting, 10);
  ASSERT_LT(failed_at, lines.size());
  // The summary comes first and the leaked object directly after it.
  EXPECT_EQ(leak_at, failed_at + 1);

  // The leaked object goes away during the next life of the I/O manager: that must not
  // touch the new registry.
  kest_iomgr_init();
  kest_iomgr_object fresh;
  kest_iomgr_register_object(&fresh, "fresh");
  kest_iomgr_unregister_object(&leaked);
  // The registry is a ring with a head node. With one object in it, next leads to the head and
  // next again leads back to the object; a leftover entry would break this.
  EXPECT_EQ(fresh.next->next, &fresh) << "the registry holds exactly the fresh object";
  kest_iomgr_unregister_object(&fresh);
  const zup_timespec again = zup_now(ZUP_CLOCK_MONOTONIC);
  kest_iomgr_shutdown();
  // A quick, silent end shows that unregistering the old object did not disturb the new registry's
  // bookkeeping.
  EXPECT_LT(seconds_between(again, zup_now(ZUP_CLOCK_MONOTONIC)), 1.0);
  EXPECT_TRUE(take_lines().empty());
}

}  // namespace
