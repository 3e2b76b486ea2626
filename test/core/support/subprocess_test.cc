/*
 * Starts real child processes through the zup_subprocess calls and checks what create, join,
 * interrupt and destroy do with them. A handle comes from create, may be interrupted and joined
 * more than once, and ends with destroy; its fields are read before that, which is why the tests
 * copy the pid first. Several children are shell one-liners whose exit code carries the verdict.
 * The fixture also captures the log, where a sent interrupt leaves one info line.
 */
#include <kest/support/subprocess.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <kest/support/log.h>

#include "src/core/support/subprocess_internal.h"
#include "test/core/util/log_capture.h"

namespace {

class SubprocessTest : public ::testing::Test {
 protected:
  // The vector carries no terminating null pointer, so the count marks the end: {"sleep", "100"}
  // is passed as 2. The array is gone once start returns.
  static zup_subprocess *start(std::vector<const char *> argv) {
    return zup_subprocess_create(static_cast<int>(argv.size()), argv.data());
  }
  // No waitable child of that pid is left: neither running nor a zombie.
  static void expect_gone(pid_t pid) {
    // Cleared so that an ECHILD left by an earlier call cannot satisfy the check below.
    errno = 0;
    // With WNOHANG a running child would give 0 and a zombie its pid; only a missing child gives
    // -1 with ECHILD.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // Log lines as "I message" for info severity.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const kest_test::CapturedLog &l : log_.lines()) {
      out.push_back(std::string(l.severity == ZUP_LOG_SEVERITY_INFO ? "I " : "? ") + l.message);
    }
    return out;
  }

  kest_test::ScopedLogCapture log_;
};

TEST_F(SubprocessTest, ExitCodes) {
  // A child ended by a signal is reported as 128 plus the signal number: SIGTERM is 15, so the
  // shell that kills itself through $$ must give 143.
  struct Case {
    const char *script;
    int want;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case &c : cases) {
    zup_subprocess *p = start({"/bin/sh", "-c", c.script});
    ASSERT_NE(p, nullptr);
    pid_t pid = p->pid;
    EXPECT_EQ(zup_subprocess_join(p), c.want) << c.script;
    // The first join has reaped the child, so the second has to answer from the stored result.
    EXPECT_EQ(zup_subprocess_join(p), c.want) << "second join of " << c.script;
    zup_subprocess_destroy(p);
    expect_gone(pid);
  }
  EXPECT_TRUE(log_lines().empty());
  EXPECT_STREQ(zup_subprocess_binary_extension(), "");
}

TEST_F(SubprocessTest, ArgumentsReachTheChildUnchanged) {
  char path[] = "/tmp/kest_subprocess_arg_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const char *tricky[] = {
      "two  blanks and \"double\" and 'single' quotes",
      "x; exit 7",
      "--injected=option $HOME `id` \\",
      "",
  };
  // The word after the script becomes $0, so arg is $1, path is $2 and $# is 2. A dropped empty
  // argument would leave a count of 1, and "x; exit 7" run as shell text would end with 7.
  for (const char *arg : tricky) {
    // The script writes its first argument back and exits with its argument count.
    zup_subprocess *p =
        start({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"; exit $#", "sh", arg, path});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zup_subprocess_join(p), 2) << arg;
    zup_subprocess_destroy(p);
    FILE *f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    char buf[256];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), arg);
  }
  unlink(path);
}

TEST_F(SubprocessTest, OnlyStandardDescriptorsAreInherited) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  // An inherited pipe end would keep its number in the child, where /proc shows it; the bracket
  // command exits with 1 when the entry is absent.
  std::string leaked = "[ -e /proc/self/fd/" + std::to_string(fds[1]) + " ]";
  zup_subprocess *p = start({"/bin/sh", "-c", leaked.c_str()});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(zup_subprocess_join(p), 1);
  zup_subprocess_destroy(p);
  // The opposite case: stderr must stay open, which also shows that the /proc lookup itself works.
  p = start({"/bin/sh", "-c", "[ -e /proc/self/fd/2 ]"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(zup_subprocess_join(p), 0);
  zup_subprocess_destroy(p);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SubprocessTest, InterruptEndsSleepAndJoinReturnsZero) {
  zup_subprocess *p = start({"sleep", "100"});
  ASSERT_NE(p, nullptr);
  auto begin = std::chrono::steady_clock::now();
  zup_subprocess_interrupt(p);
  // The stored code is 128 + 2 = 130, yet join reports 0, because an end by the requested
  // interrupt counts as success.
  EXPECT_EQ(zup_subprocess_join(p), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(p->exit_code, 128 + SIGINT);
  pid_t pid = p->pid;
  zup_subprocess_destroy(p);
  expect_gone(pid);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"I sending ctrl-break"});
}

TEST_F(SubprocessTest, ChildStartsWithDefaultSignalState) {
  // Our own mask and ignored signals must not make the child deaf to the interrupt.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_action), 0);
  zup_subprocess *p = start({"sleep", "100"});
  // Restored before the first assertion that can return early, or a failed start would leave the
  // test process ignoring SIGINT.
  sigaction(SIGINT, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_NE(p, nullptr);
  zup_subprocess_interrupt(p);
  EXPECT_EQ(zup_subprocess_join(p), 0);
  EXPECT_EQ(p->exit_code, 128 + SIGINT);
  zup_subprocess_destroy(p);
}

TEST_F(SubprocessTest, InterruptOfAnEndedChildSendsNothing) {
  zup_subprocess *p = start({"/bin/sh", "-c", "exit 5"});
  ASSERT_NE(p, nullptr);
  // Wait for the exit without reaping, so that only the library reaps.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOWAIT), 0);
  zup_subprocess_interrupt(p);
  EXPECT_TRUE(log_lines().empty());
  // Still 5: an interrupt that sent nothing must not turn the result into 0.
  EXPECT_EQ(zup_subprocess_join(p), 5);
  zup_subprocess_interrupt(p);  // reaped: the pid is never signalled again
  EXPECT_TRUE(log_lines().empty());
  zup_subprocess_destroy(p);
}

TEST_F(SubprocessTest, DestroyOfRunningChildLeavesNoZombie) {
  zup_subprocess *p = start({"sleep", "100"});
  ASSERT_NE(p, nullptr);
  pid_t pid = p->pid;
  zup_subprocess_destroy(p);
  expect_gone(pid);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"I sending ctrl-break"});
}

TEST_F(SubprocessTest, DestroyKillsAChildThatIgnoresTheInterrupt) {
  char dir[] = "/tmp/kest_subprocess_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string ready = std::string(dir) + "/ready";
  // The marker file appears once SIGINT is ignored; the ignored disposition survives
  // the exec of sleep.
  zup_subprocess *p =
      start({"/bin/sh", "-c", "trap '' INT; : > \"$1\"; exec sleep 100", "sh", ready.c_str()});
  ASSERT_NE(p, nullptr);
  // An interrupt sent before the trap is set would simply end the shell, so poll for the marker,
  // for about 10 s at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(5000);
  }
  ASSERT_EQ(access(ready.c_str(), F_OK), 0);
  pid_t pid = p->pid;
  zup_subprocess_destroy(p);
  expect_gone(pid);
  unlink(ready.c_str());
  rmdir(dir);
}

TEST_F(SubprocessTest, MissingProgramGivesNull) {
  // A program that cannot be run has to show up as null from create itself, for an absolute path
  // as for a bare name, not as a child with an error code.
  EXPECT_EQ(start({"/nonexistent/kest-no-such-program"}), nullptr);
  EXPECT_EQ(start({"kest-no-such-program-in-path"}), nullptr);
  EXPECT_EQ(zup_subprocess_create(0, nullptr), nullptr);
  zup_subprocess_destroy(nullptr);
}

}  // namespace
