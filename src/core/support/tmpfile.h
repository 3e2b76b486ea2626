#ifndef KEST_CORE_SUPPORT_TMPFILE_H
#define KEST_CORE_SUPPORT_TMPFILE_H

#include <cstdio>

/* Creates and opens ("w+", close-on-exec) a new file named after prefix in $TMPDIR, or
   /tmp when that is not set. *tmp_filename (when given) receives the file's name (free
   with zup_free), or NULL on failure. Returns NULL on any failure. */
FILE *zup_tmpfile(const char *prefix, char **tmp_filename);

#endif
