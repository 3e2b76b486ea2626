#include <kest/support/string_util.h>

#include <cstring>

extern "C" {

char *zup_format_message(int error_code) {
  // Only the C library's own table: no "Unknown error N" text for codes it lacks.
  const char *description = strerrordesc_np(error_code);
  if (description == nullptr) return zup_strdup("Unable to retrieve error string");
  return zup_strdup(description);
}

}  // extern "C"
