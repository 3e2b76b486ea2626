#ifndef KEST_TEST_CORE_UTIL_FD_COUNT_H
#define KEST_TEST_CORE_UTIL_FD_COUNT_H

#include <dirent.h>

namespace kest_test {

// The descriptors this process has open, or -1 when /proc cannot be read.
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

}  // namespace kest_test

#endif
