#ifndef KEST_CORE_HTTPCLI_FORMAT_REQUEST_H
#define KEST_CORE_HTTPCLI_FORMAT_REQUEST_H

#include <stddef.h>

#include <kest/support/slice.h>

#include "src/core/httpcli/httpcli.h"

/* The request texts, byte for byte; the slices own heap buffers. Nothing is escaped:
   callers check the texts first (kest_httpcli_request_is_valid). */
zup_slice kest_httpcli_format_get_request(const kest_httpcli_request *request);
/* Without a body (NULL) only the head is sent. */
zup_slice kest_httpcli_format_post_request(const kest_httpcli_request *request, const char *body,
                                           size_t body_size);

/* 1 when no text of the request (host, path, header keys and values) holds CR or LF,
   which would let it add lines of its own to the request; else 0 with a static reason. */
int kest_httpcli_request_is_valid(const kest_httpcli_request *request, const char **reason);

#endif
