#ifndef KEST_TEST_CORE_UTIL_SUBPROCESS_UTIL_H
#define KEST_TEST_CORE_UTIL_SUBPROCESS_UTIL_H

#include <string>

namespace kest_test {

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs a shell command with input on its stdin (through a temporary file, so large
// inputs cannot deadlock) and collects its stdout. stdin is /dev/null when input is empty.
CommandResult RunCommand(const std::string &command, const std::string &input = "");

// A file under the system temporary folder holding contents; removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string &contents, const std::string &suffix = "");
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kest_test

#endif
