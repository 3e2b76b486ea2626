/*
 * Runs the Python stub server as a child process and talks to it through a pipe and a private
 * temporary folder. The constructor writes the routes, forks, and learns the port from the line
 * the child prints; if a step fails, port_ stays 0 and ok() is false. Afterwards the routes file
 * carries changes to the stub, and the counts and request log are read from its files on every
 * call.
 */
#include "test/core/util/http_stub.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kest_test {

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, so the text is flushed before the rename. The rename then
    // swaps the file in one step, and a reader finds either the old text or the new.
    std::ofstream out(tmp);
    out << text;
  }
  rename(tmp.c_str(), path.c_str());
}

}  // namespace

HttpStub::HttpStub(const std::string &routes_json, Options options) {
  char dir[] = "/tmp/kest_stub_XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  // Written before the fork, so the file is there when the script starts.
  SetRoutes(routes_json);
  int out[2];
  if (pipe(out) != 0) return;
  const std::string script = std::string(KEST_SOURCE_DIR) + "/test/scripts/http_stub.py";
  const std::string routes = dir_ + "/routes.json";
  pid_ = fork();
  if (pid_ == 0) {
    // The stub dies with the test, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<const char *> argv = {"/usr/bin/python3", script.c_str(),      "--routes",
                                      routes.c_str(),     "--state",           dir_.c_str(),
                                      "--mode",           options.mode.c_str()};
    if (options.tls) argv.push_back("--tls");
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 as soon as a child that failed to start
  // exits.
  close(out[1]);
  // "listening on port N", within 10 s.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[128];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const std::string prefix = "listening on port ";
  if (line.compare(0, prefix.size(), prefix) == 0) port_ = atoi(line.c_str() + prefix.size());
}

HttpStub::~HttpStub() {
  // The child has to be gone before its files are removed, or it could write new ones and make
  // rmdir fail.
  Stop();
  if (!dir_.empty()) {
    for (const char *f : {"/routes.json", "/counts.json", "/requests.jsonl"}) {
      unlink((dir_ + f).c_str());
    }
    rmdir(dir_.c_str());
  }
}

void HttpStub::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop, and keeps kill
  // from getting -1, which would signal every process it may.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void HttpStub::SetRoutes(const std::string &routes_json) {
  WriteFile(dir_ + "/routes.json", routes_json);
}

int HttpStub::Count(const char *name) const {
  const std::string text = ReadFile(dir_ + "/counts.json");
  // Matches the text form, so "accepted": 3 yields 3. A missing file reads as empty and gives -1,
  // like a missing name.
  const std::string key = std::string("\"") + name + "\": ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

int HttpStub::accepted() const { return Count("accepted"); }
int HttpStub::requests() const { return Count("requests"); }

std::vector<std::string> HttpStub::request_log() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace kest_test
