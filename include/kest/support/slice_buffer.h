#ifndef KEST_SUPPORT_SLICE_BUFFER_H
#define KEST_SUPPORT_SLICE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/port_platform.h>
#include <kest/support/slice.h>

KEST_EXTERN_C_BEGIN

/* Slots kept inside the record before the first allocation. */
#define ZUP_SLICE_BUFFER_INLINE_ELEMENTS 8

/* An ordered list of slices with their total length. The buffer holds one reference for
   each slice in use; slots at and beyond count hold nothing. */
typedef struct zup_slice_buffer {
  zup_slice *slices; /* inlined, or a heap array once grown */
  size_t count;
  size_t capacity;
  size_t length; /* sum of the lengths of the slices in use */
  zup_slice inlined[ZUP_SLICE_BUFFER_INLINE_ELEMENTS];
} zup_slice_buffer;

KEST_API void zup_slice_buffer_init(zup_slice_buffer *sb);
KEST_API void zup_slice_buffer_destroy(zup_slice_buffer *sb);
/* Releases every slice; the capacity and any heap array stay. */
KEST_API void zup_slice_buffer_reset_and_unref(zup_slice_buffer *sb);

/* Appends s as a slot of its own, taking over the caller's reference; returns its index. */
KEST_API size_t zup_slice_buffer_add_indexed(zup_slice_buffer *sb, zup_slice s);
/* Appends s, packing inline bytes into an inline last slot; takes the caller's reference. */
KEST_API void zup_slice_buffer_add(zup_slice_buffer *sb, zup_slice s);
KEST_API void zup_slice_buffer_addn(zup_slice_buffer *sb, zup_slice *s, size_t n);
/* Reserves n (at most 15) bytes at the end; the caller writes exactly n bytes at the
   returned address. Up to ZUP_SLICE_INLINED_SIZE bytes go inline, more (only on 32-bit
   x86) into a block of their own. */
KEST_API uint8_t *zup_slice_buffer_tiny_add(zup_slice_buffer *sb, size_t n);
/* Drops the last slot without releasing it: its reference belongs to whoever copied it
   out before. */
KEST_API void zup_slice_buffer_pop(zup_slice_buffer *sb);
/* Removes the first slot and hands its reference to the caller; sb must not be empty. */
KEST_API zup_slice zup_slice_buffer_take_first(zup_slice_buffer *sb);

/* Exchanges the contents; neither record is left pointing into the other's inlined. */
KEST_API void zup_slice_buffer_swap(zup_slice_buffer *a, zup_slice_buffer *b);
/* Appends all of src to dst and leaves src empty. */
KEST_API void zup_slice_buffer_move_into(zup_slice_buffer *src, zup_slice_buffer *dst);
/* Moves the first n bytes of src (n <= src->length) to the end of dst. */
KEST_API void zup_slice_buffer_move_first(zup_slice_buffer *src, size_t n, zup_slice_buffer *dst);
/* Moves the last n bytes of sb (n <= sb->length) into garbage, last piece first. */
KEST_API void zup_slice_buffer_trim_end(zup_slice_buffer *sb, size_t n, zup_slice_buffer *garbage);

KEST_EXTERN_C_END

#endif
