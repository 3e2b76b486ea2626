#ifndef KEST_TEST_CORE_IOMGR_TCP_TEST_UTIL_H
#define KEST_TEST_CORE_IOMGR_TCP_TEST_UTIL_H

// Helpers of the TCP stack tests: descriptor counting and error-line capture.

#include <dirent.h>

#include <string>
#include <vector>

#include <kest/support/log.h>

#include "test/core/util/log_capture.h"

namespace kest_test {

inline int CountOpenFds() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') count++;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Captures log lines for its lifetime; the tests look at the error lines.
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
