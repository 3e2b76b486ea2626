#include "src/core/support/load_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "src/core/support/env.h"
#include "src/core/support/tmpfile.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

using kest_test::ScopedAllocCounter;
using kest_test::ScopedLogCapture;

std::string Bytes(zup_slice s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
}

// A temporary file with the given contents, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string &contents) {
    FILE *f = zup_tmpfile("kest_load_file_test", &name_);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return;
    EXPECT_EQ(fwrite(contents.data(), 1, contents.size(), f), contents.size());
    fclose(f);
  }
  ~TempFile() {
    if (name_ != nullptr) unlink(name_);
    zup_free(name_);
  }
  const char *name() const { return name_; }

 private:
  char *name_ = nullptr;
};

TEST(LoadFileTest, LoadsWithAndWithoutTerminator) {
  struct Case {
    std::string contents;
    int add_null;
    std::string want;
  };
  const Case cases[] = {
      {"", 1, std::string("\0", 1)},
      {"", 0, ""},
      {"short", 0, "short"},
      {"short", 1, std::string("short\0", 6)},
      {std::string(100000, 'q') + "end", 1, std::string(100000, 'q') + "end" + '\0'},
      {std::string("bin\0ary", 7), 0, std::string("bin\0ary", 7)},
  };
  for (const Case &c : cases) {
    TempFile file(c.contents);
    ScopedAllocCounter counter;
    int success = 0;
    zup_slice s = zup_load_file(file.name(), c.add_null, &success);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(Bytes(s), c.want);
    // Refcounted even when short.
    EXPECT_NE(s.refcount, nullptr);
    zup_slice_unref(s);
    EXPECT_EQ(counter.outstanding(), 0);
  }
}

TEST(LoadFileTest, FailuresLogOneLineAndGiveTheEmptySlice) {
  TempFile gone("x");
  // A '%' in the name is printed as it is: the name is no format.
  const std::string missing = std::string(gone.name()) + "-does-not-exist%s%n";
  const std::string fifo = std::string(gone.name()) + "-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that opening it for reading does not wait for a writer.
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {missing, "Could not open file " + missing + " (error = " + strerror(ENOENT) + ")."},
      // A directory opens for reading, but its end offset is no size.
      {"/", std::string("Could not open file / (error = ") + strerror(EISDIR) + ")."},
      // Reading this process's memory at address 0 fails.
      {"/proc/self/mem",
       std::string("Error ") + strerror(EIO) + " occured while reading file /proc/self/mem."},
      // A pipe has no size.
      {fifo, "Could not get the size of file " + fifo + " (error = " + strerror(ESPIPE) + ")."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    ScopedAllocCounter counter;
    int success = 1;
    zup_slice s = zup_load_file(c.name.c_str(), 1, &success);
    EXPECT_EQ(success, 0);
    EXPECT_EQ(s.refcount, nullptr);
    EXPECT_EQ(ZUP_SLICE_LENGTH(s), 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].severity, ZUP_LOG_SEVERITY_ERROR);
    EXPECT_EQ(log.messages()[0], c.message);
    // success is optional.
    zup_slice_unref(zup_load_file(c.name.c_str(), 0, nullptr));
    EXPECT_EQ(counter.outstanding(), 0);
  }
  close(writer);
  unlink(fifo.c_str());
}

// Files whose reported size is no guide load exactly what they hold.
TEST(LoadFileTest, PseudoFilesLoadWholeAndNothingMore) {
  struct Case {
    const char *path;
    const char *starts_with;  // NULL: empty
  };
  const Case cases[] = {
      // sysfs reports a whole page for a text of a few bytes.
      {"/sys/devices/system/cpu/online", "0"},
      // procfs reports 0 bytes for a text of a kilobyte or more.
      {"/proc/self/status", "Name:"},
      // A device may never end: only the size it reports (0) is read.
      {"/dev/zero", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    if (access(c.path, R_OK) != 0) continue;
    ScopedAllocCounter counter;
    int success = 0;
    zup_slice s = zup_load_file(c.path, 1, &success);
    EXPECT_EQ(success, 1);
    const std::string text = Bytes(s);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\0'), text.size() - 1);
    if (c.starts_with == nullptr) {
      EXPECT_EQ(text.size(), 1u);
    } else {
      EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text[text.size() - 2], '\n');
    }
    zup_slice_unref(s);
    EXPECT_EQ(counter.outstanding(), 0);
  }
}

TEST(TmpfileTest, CreatesAUniqueCloseOnExecFileInTmpdir) {
  char dir_template[] = "/tmp/kest_tmpfile_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  char *saved = zup_getenv("TMPDIR");
  zup_setenv("TMPDIR", dir_template);

  char *first = nullptr;
  char *second = nullptr;
  FILE *f1 = zup_tmpfile("prefix", &first);
  FILE *f2 = zup_tmpfile("prefix", &second);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  EXPECT_STRNE(first, second);
  EXPECT_EQ(std::string(first).rfind(std::string(dir_template) + "/prefix", 0), 0u) << first;
  EXPECT_NE(fcntl(fileno(f1), F_GETFD) & FD_CLOEXEC, 0);
  // Open for reading and writing.
  EXPECT_EQ(fputs("abc", f1), 1);
  rewind(f1);
  char buf[4] = {};
  EXPECT_EQ(fread(buf, 1, 3, f1), 3u);
  EXPECT_STREQ(buf, "abc");
  fclose(f1);
  fclose(f2);
  unlink(first);
  unlink(second);
  zup_free(first);
  zup_free(second);

  // A missing folder fails and leaves the name NULL; the name is optional.
  zup_setenv("TMPDIR", "/nonexistent/kest/folder");
  char *name = reinterpret_cast<char *>(1);
  EXPECT_EQ(zup_tmpfile("prefix", &name), nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(zup_tmpfile("prefix", nullptr), nullptr);

  if (saved != nullptr) {
    zup_setenv("TMPDIR", saved);
  } else {
    unsetenv("TMPDIR");
  }
  zup_free(saved);
  rmdir(dir_template);
}

}  // namespace
