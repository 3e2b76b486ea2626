#include "src/core/support/load_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

namespace {

const char *error_text(int error, char *buf, size_t size) { return strerror_r(error, buf, size); }

// The bytes of file from its start, with one spare byte after them for a terminator;
// NULL after a stream error. A regular file is read to its end whatever size it reported
// (procfs reports 0, sysfs a whole page, and a file may grow); anything else, such as a
// device that never ends, only up to the size it reported.
uint8_t *read_contents(FILE *file, size_t reported, bool to_end, size_t *length) {
  size_t capacity = reported + 1;
  auto *contents = static_cast<uint8_t *>(zup_malloc(capacity));
  size_t used = fread(contents, 1, to_end ? capacity : reported, file);
  while (to_end && used == capacity) {
    capacity *= 2;
    contents = static_cast<uint8_t *>(zup_realloc(contents, capacity));
    used += fread(contents + used, 1, capacity - used, file);
  }
  if (ferror(file)) {
    const int error = errno;
    zup_free(contents);
    errno = error;
    return nullptr;
  }
  *length = used;
  return contents;
}

}  // namespace

zup_slice zup_load_file(const char *filename, int add_null_terminator, int *success) {
  char *error_msg = nullptr;
  char text[256];
  zup_slice result = zup_empty_slice();
  // 'e': the descriptor must not leak into child processes.
  FILE *file = fopen(filename, "rbe");
  struct stat st;
  const bool known = file != nullptr && fstat(fileno(file), &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    // A directory opens for reading, but its end offset is no size (it can be huge).
    fclose(file);
    file = nullptr;
    errno = EISDIR;
  }
  if (file == nullptr) {
    zup_asprintf(&error_msg, "Could not open file %s (error = %s).", filename,
                 error_text(errno, text, sizeof(text)));
    ZUP_ASSERT(error_msg != NULL);
  } else {
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
      zup_asprintf(&error_msg, "Could not get the size of file %s (error = %s).", filename,
                   error_text(errno, text, sizeof(text)));
      ZUP_ASSERT(error_msg != NULL);
    } else {
      size_t length = 0;
      uint8_t *contents =
          read_contents(file, static_cast<size_t>(size), known && S_ISREG(st.st_mode), &length);
      if (contents == nullptr) {
        const int error = errno;
        zup_asprintf(&error_msg, "Error %s occured while reading file %s.",
                     error_text(error, text, sizeof(text)), filename);
        ZUP_ASSERT(error_msg != NULL);
      } else {
        // Only what was read: a file that shrank since its size was taken gives less.
        if (add_null_terminator) contents[length++] = 0;
        result = zup_slice_new(contents, length, zup_free);
      }
    }
    fclose(file);
  }
  if (error_msg != nullptr) {
    zup_log(ZUP_ERROR, "%s", error_msg);
    zup_free(error_msg);
    if (success != nullptr) *success = 0;
    return zup_empty_slice();
  }
  if (success != nullptr) *success = 1;
  return result;
}
