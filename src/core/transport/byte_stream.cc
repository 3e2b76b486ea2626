/*
 * Routes reads and destruction of a message stream through the function pointers in the object,
 * and supplies one kind that walks a slice buffer and answers each read at once.
 */
#include "src/core/transport/byte_stream.h"

#include <kest/support/log.h>

int kest_byte_stream_next(kest_exec_ctx *exec_ctx, kest_byte_stream *byte_stream, zup_slice *slice,
                          size_t max_size_hint, kest_closure *on_complete) {
  return byte_stream->next(exec_ctx, byte_stream, slice, max_size_hint, on_complete);
}

void kest_byte_stream_destroy(kest_exec_ctx *exec_ctx, kest_byte_stream *byte_stream) {
  byte_stream->destroy(exec_ctx, byte_stream);
}

// The size hint and closure are ignored: a whole slice is ready each time. Three slices serve
// three calls; a fourth fails the assertion.
static int slice_buffer_stream_next(kest_exec_ctx *, kest_byte_stream *byte_stream,
                                    zup_slice *slice, size_t, kest_closure *) {
  // Valid because base is the first member of the derived struct.
  auto *stream = reinterpret_cast<kest_slice_buffer_stream *>(byte_stream);
  ZUP_ASSERT(stream->cursor < stream->backing_buffer->count);
  *slice = zup_slice_ref(stream->backing_buffer->slices[stream->cursor]);
  stream->cursor++;
  return 1;
}

// Nothing to release, as the buffer belongs to the caller.
static void slice_buffer_stream_destroy(kest_exec_ctx *, kest_byte_stream *) {}

void kest_slice_buffer_stream_init(kest_slice_buffer_stream *stream, zup_slice_buffer *slice_buffer,
                                   uint32_t flags) {
  // Checked before the cast below, which would otherwise cut off a longer length.
  ZUP_ASSERT(slice_buffer->length <= UINT32_MAX);
  stream->base.length = static_cast<uint32_t>(slice_buffer->length);
  stream->base.flags = flags;
  stream->base.next = slice_buffer_stream_next;
  stream->base.destroy = slice_buffer_stream_destroy;
  stream->backing_buffer = slice_buffer;
  stream->cursor = 0;
}
