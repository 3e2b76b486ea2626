#ifndef KEST_CORE_HTTPCLI_HTTPCLI_H
#define KEST_CORE_HTTPCLI_HTTPCLI_H

#include <stddef.h>

#include <kest/support/time.h>

#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/pollset_set.h"
#include "src/core/iomgr/resolve_address.h"

/* A minimal asynchronous HTTP/1.0 client for the few plain exchanges that credentials
   need: one GET or POST, read until the server closes. Nothing here is exported. */

typedef struct kest_httpcli_header {
  char *key;
  char *value;
} kest_httpcli_header;

/* Hands the connected endpoint to a connection-securing step. done gets the endpoint to
   talk through, or NULL after the handshaker released the connection. */
typedef struct kest_httpcli_handshaker {
  /* The service used when the host names no port. */
  const char *default_port;
  void (*handshake)(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint, const char *host,
                    void (*done)(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint));
} kest_httpcli_handshaker;

/* Passes the endpoint through at once. */
extern const kest_httpcli_handshaker kest_httpcli_plaintext;

/* Given by the caller and borrowed for the call. */
typedef struct kest_httpcli_request {
  /* With or without ":port". */
  char *host;
  /* The name handed to the handshaker; NULL means host. */
  char *ssl_host_override;
  char *path;
  size_t hdr_count;
  kest_httpcli_header *hdrs;
  /* NULL means kest_httpcli_plaintext. */
  const kest_httpcli_handshaker *handshaker;
} kest_httpcli_request;

/* Owned by the client and valid during the callback only. */
typedef struct kest_httpcli_response {
  /* 500 until a status line is parsed. */
  int status;
  size_t hdr_count;
  kest_httpcli_header *hdrs;
  size_t body_length;
  /* Not zero-terminated. */
  char *body;
} kest_httpcli_response;

/* Owned by the caller; every request adds its pollset while it runs. */
typedef struct kest_httpcli_context {
  kest_pollset_set pollset_set;
} kest_httpcli_context;

/* response is NULL on any failure. */
typedef void (*kest_httpcli_response_cb)(kest_exec_ctx *exec_ctx, void *user_data,
                                         const kest_httpcli_response *response);

/* Return nonzero when they took the request; on_response is then theirs to call. */
typedef int (*kest_httpcli_get_override)(kest_exec_ctx *exec_ctx,
                                         const kest_httpcli_request *request, zup_timespec deadline,
                                         kest_httpcli_response_cb on_response, void *user_data);
typedef int (*kest_httpcli_post_override)(kest_exec_ctx *exec_ctx,
                                          const kest_httpcli_request *request, const char *body,
                                          size_t body_size, zup_timespec deadline,
                                          kest_httpcli_response_cb on_response, void *user_data);

void kest_httpcli_context_init(kest_httpcli_context *context);
void kest_httpcli_context_destroy(kest_httpcli_context *context);

/* on_response runs exactly once, never inside the call. The deadline (any clock) bounds
   the whole exchange: resolution, every connection attempt, writing and reading. */
void kest_httpcli_get(kest_exec_ctx *exec_ctx, kest_httpcli_context *context, kest_pollset *pollset,
                      const kest_httpcli_request *request, zup_timespec deadline,
                      kest_httpcli_response_cb on_response, void *user_data);
/* body may be NULL (then body_size is ignored). */
void kest_httpcli_post(kest_exec_ctx *exec_ctx, kest_httpcli_context *context,
                       kest_pollset *pollset, const kest_httpcli_request *request, const char *body,
                       size_t body_size, zup_timespec deadline,
                       kest_httpcli_response_cb on_response, void *user_data);

/* Either may be NULL. Process-wide; set before requests are made. */
void kest_httpcli_set_override(kest_httpcli_get_override get, kest_httpcli_post_override post);

/* Test seam: replaces the asynchronous resolution (kest_resolve_address's signature), so
   that tests can hand out address lists that no local name resolves to. NULL restores. */
typedef void (*kest_httpcli_resolver)(const char *name, const char *default_port,
                                      kest_resolve_done_cb cb, void *arg);
void kest_httpcli_set_resolver_for_testing(kest_httpcli_resolver resolver);

#endif
