#ifndef KEST_TEST_CORE_UTIL_PEER_PROCESS_H
#define KEST_TEST_CORE_UTIL_PEER_PROCESS_H

// An external peer program (python3, openssl, nghttpd...) run for one test.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kest_test {

class PeerProcess {
 public:
  // Starts argv[0] (a path) with its standard output on a pipe; stdin is a pipe too
  // (closed by CloseInput). Standard error goes to the test's own.
  explicit PeerProcess(const std::vector<std::string> &argv);
  // Terminates the program (SIGTERM, then SIGKILL after 2 s) and reaps it.
  ~PeerProcess();
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  bool started() const { return pid_ > 0; }
  // Reads output until it holds a line; "" after timeout_ms or at the end.
  std::string ReadLine(int timeout_ms = 10000);
  // Everything the program printed until it exits or timeout_ms pass.
  std::string ReadAll(int timeout_ms = 10000);
  // Writes everything unless the program ends first (SIGPIPE must be ignored then).
  void Write(const std::string &bytes);
  // Ends the program now (SIGKILL) and reaps it.
  void Kill();
  void CloseInput();
  // Waits for the exit; its status code, or -1 on timeout or a signal.
  int Wait(int timeout_ms = 10000);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
};

// A free port on 127.0.0.1 (bound once and released: a small race, fine for tests).
int PickUnusedPort();
// Waits until 127.0.0.1:port accepts a connection.
bool WaitForListener(int port, int timeout_ms = 10000);

}  // namespace kest_test

#endif
