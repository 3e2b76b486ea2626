/*
 * Makes a uniquely named file from a template string and opens it as a stream, undoing the
 * descriptor and the file if the stream cannot be made.
 */
#include "src/core/support/tmpfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/support/env.h"

FILE *zup_tmpfile(const char *prefix, char **tmp_filename) {
  if (tmp_filename != nullptr) *tmp_filename = nullptr;
  char *dir = zup_getenv("TMPDIR");
  char *template_string = nullptr;
  zup_asprintf(&template_string, "%s/%s_XXXXXX", dir != nullptr ? dir : "/tmp", prefix);
  zup_free(dir);
  ZUP_ASSERT(template_string);

  FILE *result = nullptr;
  // Replaces the X characters in place, so template_string now holds the real name for unlink and
  // the caller.
  int fd = mkostemp(template_string, O_CLOEXEC);
  if (fd >= 0) {
    result = fdopen(fd, "w+");
    if (result == nullptr) {
      close(fd);
      unlink(template_string);
    }
  }
  if (result != nullptr && tmp_filename != nullptr) {
    *tmp_filename = template_string;
  } else {
    zup_free(template_string);
  }
  return result;
}
