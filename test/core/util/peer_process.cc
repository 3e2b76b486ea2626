/*
 * Runs a child program with pipes on its standard input and output, and helps tests find a port
 * and wait for a listener on it. ReadLine and ReadAll share buffered_, so bytes read past one line
 * are kept for the next call. A pid_ above zero means a child that has not been reaped; Wait and
 * Kill set it to -1 once it has.
 */
#include "test/core/util/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kest_test {

namespace {

long NowMillis() {
  struct timespec ts;
  // The monotonic clock keeps timeouts right when the system time is changed.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string> &argv) {
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // Built before the fork, because allocating in the child could deadlock if another thread held
  // the heap lock.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The peer must not outlive a test that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Copies made by dup2 lose the close-on-exec flag, so the program keeps them while the
    // original pipe ends close at exec.
    dup2(out[1], 1);
    dup2(in[0], 0);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test, and Wait then returns 127.
    _exit(127);
  }
  // If the parent kept this write end open, its reads would never see the end of the output.
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  in_ = in[1];
  pid_ = pid;
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A result of -1 with pid_ still set is a timeout; after a death by signal Wait has already
    // reset pid_.
    if (Wait(2000) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

std::string PeerProcess::ReadLine(int timeout_ms) {
  long end = NowMillis() + timeout_ms;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already held is returned even
    // with a timeout of 0. From "ab\ncd" this returns "ab" and keeps "cd".
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    long left = end - NowMillis();
    if (left <= 0) return "";
    struct pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string PeerProcess::ReadAll(int timeout_ms) {
  long end = NowMillis() + timeout_ms;
  for (;;) {
    long left = end - NowMillis();
    if (left <= 0) break;
    struct pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) break;
    buffered_.append(buf, static_cast<size_t>(n));
  }
  std::string all;
  all.swap(buffered_);
  return all;
}

void PeerProcess::Write(const std::string &bytes) {
  size_t at = 0;
  while (in_ >= 0 && at < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void PeerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // The system may reuse a reaped pid, so it must not be signalled again.
  pid_ = -1;
}

void PeerProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int PeerProcess::Wait(int timeout_ms) {
  long end = NowMillis() + timeout_ms;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // The status is handed out once; later calls return -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (NowMillis() >= end) return -1;
    usleep(10000);
  }
  return -1;
}

int PickUnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  // The zeroed port asks the kernel to choose one, and getsockname reads it back. The result is 0
  // if either call fails.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool WaitForListener(int port, int timeout_ms) {
  long end = NowMillis() + timeout_ms;
  while (NowMillis() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (ok) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace kest_test
