/*
 * Writes temporary files and runs shell commands for tests. RunCommand puts non-empty input in a
 * TempFile, redirects the command's stdin from it and reads the output through popen.
 */
#include "test/core/util/subprocess_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace kest_test {

TempFile::TempFile(const std::string &contents, const std::string &suffix) {
  std::string pattern = "/tmp/kest_test_XXXXXX" + suffix;
  std::unique_ptr<char[]> name(new char[pattern.size() + 1]);
  memcpy(name.get(), pattern.c_str(), pattern.size() + 1);
  // Replaces the X's in place and needs the suffix length to find them: 4 for ".pem".
  int fd = mkstemps(name.get(), static_cast<int>(suffix.size()));
  if (fd < 0) abort();
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    // Aborting here means no test goes on with a truncated file.
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  path_ = name.get();
}

TempFile::~TempFile() { unlink(path_.c_str()); }

CommandResult RunCommand(const std::string &command, const std::string &input) {
  CommandResult result;
  // Declared at function scope so that the file exists until pclose has waited for the command.
  std::unique_ptr<TempFile> in;
  std::string full = command;
  if (!input.empty()) {
    in = std::make_unique<TempFile>(input);
    full += " < " + in->path();
  } else {
    full += " < /dev/null";
  }
  FILE *pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
  int status = pclose(pipe);
  // A command ended by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kest_test
