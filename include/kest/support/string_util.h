#ifndef KEST_SUPPORT_STRING_UTIL_H
#define KEST_SUPPORT_STRING_UTIL_H

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

/* Every returned text comes from zup_malloc; the caller frees it with zup_free. */

/* A copy of src, or NULL for NULL. */
KEST_API char *zup_strdup(const char *src);

/* printf into an exactly sized new buffer: the character count, or -1 with *strp NULL
   when the format cannot be rendered. */
KEST_API int zup_asprintf(char **strp, const char *format, ...) ZUP_PRINTF_FORMAT(2, 3);

/* "host:port", or "[host]:port" for a host with ':' not already in brackets. Returns the
   length of *out, or -1. */
KEST_API int zup_join_host_port(char **out, const char *host, int port);

/* Splits "host", "host:port", "[v6]" or "[v6]:port". *host and *port receive new texts or
   NULL (no port given). Returns 0 for a malformed bracketed name, else 1. */
KEST_API int zup_split_host_port(const char *name, char **host, char **port);

/* The C library's description of an error number, or "Unable to retrieve error string"
   when it has none. */
KEST_API char *zup_format_message(int error_code);

KEST_EXTERN_C_END

#endif
