#ifndef KEST_CORE_TRANSPORT_BYTE_STREAM_H
#define KEST_CORE_TRANSPORT_BYTE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/iomgr/exec_ctx.h"

/* Write flag of a message whose bytes are already compressed. */
#define KEST_WRITE_INTERNAL_COMPRESS (0x80000000u)

/* A pull interface over one message's bytes. The operations live in each object. */
typedef struct kest_byte_stream {
  uint32_t length; /* the message's total bytes */
  uint32_t flags;  /* the message's write flags */
  int (*next)(kest_exec_ctx *exec_ctx, struct kest_byte_stream *byte_stream, zup_slice *slice,
              size_t max_size_hint, kest_closure *on_complete);
  void (*destroy)(kest_exec_ctx *exec_ctx, struct kest_byte_stream *byte_stream);
} kest_byte_stream;

/* 1: *slice holds the next slice now (the caller owns its reference) and on_complete
   will not run. 0: on_complete runs later, with success once *slice is filled, or
   failure when the message failed. */
int kest_byte_stream_next(kest_exec_ctx *exec_ctx, kest_byte_stream *byte_stream, zup_slice *slice,
                          size_t max_size_hint, kest_closure *on_complete);
void kest_byte_stream_destroy(kest_exec_ctx *exec_ctx, kest_byte_stream *byte_stream);

/* The sending kind: the slices of a buffer that the caller keeps alive until the
   stream is done, each handed out as a new reference. Reading past the end is a
   violated invariant. */
typedef struct kest_slice_buffer_stream {
  kest_byte_stream base;
  zup_slice_buffer *backing_buffer;
  size_t cursor; /* the next slice to hand out */
} kest_slice_buffer_stream;

/* The buffer's length must fit in 32 bits. */
void kest_slice_buffer_stream_init(kest_slice_buffer_stream *stream, zup_slice_buffer *slice_buffer,
                                   uint32_t flags);

#endif
