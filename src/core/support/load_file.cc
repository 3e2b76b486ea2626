#include "src/core/support/load_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

namespace {

const char* error_text(int error, char* buf, size_t size) {
  return strerror_r(error, buf, size);
}

}  // namespace

zup_slice zup_load_file(const char* filename, int add_null_terminator, int* success) {
  char* error_msg = nullptr;
  char text[256];
  zup_slice result = zup_empty_slice();
  // 'e': the descriptor must not leak into child processes.
  FILE* file = fopen(filename, "rbe");
  struct stat st;
  if (file != nullptr && fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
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
      const size_t file_size = static_cast<size_t>(size);
      const size_t alloc_size = file_size + (add_null_terminator ? 1 : 0);
      // At least one byte: an allocator may return NULL for 0, which would abort.
      uint8_t* contents = static_cast<uint8_t*>(zup_malloc(alloc_size > 0 ? alloc_size : 1));
      const size_t bytes_read = fread(contents, 1, file_size, file);
      if (bytes_read < file_size && ferror(file)) {
        const int error = errno;
        zup_asprintf(&error_msg, "Error %s occured while reading file %s.",
                     error_text(error, text, sizeof(text)), filename);
        ZUP_ASSERT(error_msg != NULL);
        zup_free(contents);
      } else {
        // A file that shrank since its size was taken gives what was there to read.
        size_t length = bytes_read;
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
