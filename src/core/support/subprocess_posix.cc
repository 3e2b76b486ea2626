#include <kest/support/subprocess.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/support/memory.h"
#include "src/core/support/subprocess_internal.h"

extern char **environ;

namespace {

// How long destroy lets an interrupted child end by itself before killing its group,
// so that destroy always returns and never leaves a zombie behind.
constexpr int kDestroyGraceMillis = 1000;
constexpr int kDestroyPollMillis = 5;

void record_status(zup_subprocess *p, int status) {
  p->reaped = 1;
  if (WIFEXITED(status)) {
    p->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    p->exit_code = 128 + WTERMSIG(status);
  } else {
    p->exit_code = -1;
  }
}

// One waitpid; 1 when the child is reaped now (or is not ours to wait for any more),
// 0 when it still runs (only with WNOHANG), -1 on another failure.
int wait_once(zup_subprocess *p, int options) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(p->pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == p->pid) {
    record_status(p, status);
    return 1;
  }
  if (r == 0) return 0;
  if (errno == ECHILD) {
    // Reaped elsewhere (for example SIGCHLD ignored): the pid may be reused.
    p->reaped = 1;
    p->exit_code = -1;
    return 1;
  }
  return -1;
}

// The library's monotonic clock only runs after zup_time_init, and applications may
// use sub-processes without initialising the library: steady_clock here.
void reap_for_destroy(zup_subprocess *p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDestroyGraceMillis);
  while (wait_once(p, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      killpg(p->pid, SIGKILL);
      wait_once(p, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kDestroyPollMillis));
  }
}

}  // namespace

extern "C" {

const char *zup_subprocess_binary_extension(void) { return ""; }

zup_subprocess *zup_subprocess_create(int argc, const char **argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return nullptr;
  // Each argument goes to the child as it is: no shell, no joining, no re-splitting.
  kest::ZupPtr<char *> args(
      static_cast<char **>(zup_malloc(sizeof(char *) * (static_cast<size_t>(argc) + 1))));
  for (int i = 0; i < argc; i++) {
    if (argv[i] == nullptr) return nullptr;
    args.get()[i] = const_cast<char *>(argv[i]);
  }
  args.get()[argc] = nullptr;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Only standard input, output and error are inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A group of its own, so that an interrupt reaches the child's children too; and the
  // default signal state, so that a mask or ignored signal of ours cannot make it
  // deaf to that interrupt.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid;
  int err = posix_spawnp(&pid, args.get()[0], &actions, &attr, args.get(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return nullptr;

  zup_subprocess *p = static_cast<zup_subprocess *>(zup_malloc(sizeof(zup_subprocess)));
  p->pid = pid;
  p->joined = 0;
  p->interrupted = 0;
  p->reaped = 0;
  p->exit_code = -1;
  return p;
}

int zup_subprocess_join(zup_subprocess *p) {
  if (!p->reaped && wait_once(p, 0) < 0) return -1;
  p->joined = 1;
  return p->interrupted ? 0 : p->exit_code;
}

void zup_subprocess_interrupt(zup_subprocess *p) {
  // A child that has ended is reaped here rather than signalled: only an unreaped pid
  // is certain to still be ours.
  if (p->reaped || wait_once(p, WNOHANG) != 0) return;
  zup_log(ZUP_INFO, "sending ctrl-break");
  killpg(p->pid, SIGINT);
  p->joined = 1;
  p->interrupted = 1;
}

void zup_subprocess_destroy(zup_subprocess *p) {
  if (p == nullptr) return;
  if (!p->reaped) {
    if (!p->joined) zup_subprocess_interrupt(p);
    if (!p->reaped) reap_for_destroy(p);
  }
  zup_free(p);
}

}  // extern "C"
