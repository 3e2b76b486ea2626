#ifndef KEST_CORE_IOMGR_ENDPOINT_H
#define KEST_CORE_IOMGR_ENDPOINT_H

#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/pollset_set.h"

/* A connected byte stream with asynchronous read and write. Every kind keeps this
   contract: callbacks never run inside read or write; at most one read and one write
   are pending; destroy drops the owner's reference and never closes, so owners call
   shutdown first. */
typedef struct kest_endpoint kest_endpoint;
typedef struct kest_endpoint_vtable kest_endpoint_vtable;

struct kest_endpoint_vtable {
  void (*read)(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
               kest_closure *cb);
  void (*write)(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
                kest_closure *cb);
  void (*add_to_pollset)(kest_exec_ctx *exec_ctx, kest_endpoint *ep, kest_pollset *pollset);
  void (*add_to_pollset_set)(kest_exec_ctx *exec_ctx, kest_endpoint *ep,
                             kest_pollset_set *pollset_set);
  void (*shutdown)(kest_exec_ctx *exec_ctx, kest_endpoint *ep);
  void (*destroy)(kest_exec_ctx *exec_ctx, kest_endpoint *ep);
  char *(*get_peer)(kest_endpoint *ep);
};

/* The base of every kind: concrete records put it first. */
struct kest_endpoint {
  const kest_endpoint_vtable *vtable;
};

/* Empties slices, then appends the next bytes that arrive. cb gets success 1 when at
   least one byte was appended; 0 at end of stream, on error or after shutdown, with
   slices left empty. */
void kest_endpoint_read(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
                        kest_closure *cb);
/* Sends every byte of slices, which the caller leaves untouched until cb runs. cb gets
   success 1 once every byte was handed to the system, 0 on error or after shutdown. */
void kest_endpoint_write(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
                         kest_closure *cb);
void kest_endpoint_add_to_pollset(kest_exec_ctx *exec_ctx, kest_endpoint *ep,
                                  kest_pollset *pollset);
void kest_endpoint_add_to_pollset_set(kest_exec_ctx *exec_ctx, kest_endpoint *ep,
                                      kest_pollset_set *pollset_set);
/* Pending operations complete with 0; later ones fail at once with 0. */
void kest_endpoint_shutdown(kest_exec_ctx *exec_ctx, kest_endpoint *ep);
void kest_endpoint_destroy(kest_exec_ctx *exec_ctx, kest_endpoint *ep);
/* A new copy, freed by the caller; NULL when the kind has no peer text. */
char *kest_endpoint_get_peer(kest_endpoint *ep);

#endif
