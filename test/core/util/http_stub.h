#ifndef KEST_TEST_CORE_UTIL_HTTP_STUB_H
#define KEST_TEST_CORE_UTIL_HTTP_STUB_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kest_test {

// test/scripts/http_stub.py in a child process, for token and key servers. Routes are
// a JSON object {"METHOD /path": reply}; they may be replaced while it runs.
class HttpStub {
 public:
  struct Options {
    bool tls = false;
    std::string mode = "normal";  // "silent" or "truncated"
  };
  HttpStub(const std::string &routes_json, Options options);
  explicit HttpStub(const std::string &routes_json) : HttpStub(routes_json, Options()) {}
  ~HttpStub();
  HttpStub(const HttpStub &) = delete;
  HttpStub &operator=(const HttpStub &) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The name the TLS stub's certificate carries.
  std::string tls_host() const { return "localhost:" + std::to_string(port_); }
  void SetRoutes(const std::string &routes_json);
  // Ends the stub now: every held connection closes.
  void Stop();

  int accepted() const;
  int requests() const;
  // One JSON object per request: {"method", "path", "headers": [[k, v]...], "body"}.
  std::vector<std::string> request_log() const;

 private:
  int Count(const char *name) const;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kest_test

#endif
