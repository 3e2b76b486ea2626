#ifndef KEST_TEST_CORE_UTIL_LOG_CAPTURE_H
#define KEST_TEST_CORE_UTIL_LOG_CAPTURE_H

#include <string>
#include <vector>

#include <kest/support/log.h>

namespace kest_test {

struct CapturedLog {
  zup_log_severity severity;
  std::string message;
};

// Sends every log line to a list for its lifetime, then back to the default sink.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture &) = delete;
  ScopedLogCapture &operator=(const ScopedLogCapture &) = delete;

  std::vector<CapturedLog> lines() const;
  std::vector<std::string> messages() const;
  // Lines at severity whose message contains fragment.
  size_t count(zup_log_severity severity, const std::string &fragment) const;
  void clear();
};

// The error lines logged during its lifetime.
class LogCapture {
 public:
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const CapturedLog &line : capture_.lines()) {
      if (line.severity == ZUP_LOG_SEVERITY_ERROR) out.push_back(line.message);
    }
    return out;
  }
  int CountStartingWith(const std::string &prefix) const {
    int n = 0;
    for (const std::string &line : ErrorLines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  ScopedLogCapture capture_;
};

}  // namespace kest_test

#endif
