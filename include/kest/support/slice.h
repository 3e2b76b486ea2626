#ifndef KEST_SUPPORT_SLICE_H
#define KEST_SUPPORT_SLICE_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

/* The reference-count table behind every refcounted slice. A refcounted block begins
   with its table, so both operations receive the table's address and find their block
   from it. Other parts of the library embed their own tables the same way. */
typedef struct zup_slice_refcount {
  void (*ref)(struct zup_slice_refcount *self);
  void (*unref)(struct zup_slice_refcount *self);
} zup_slice_refcount;

/* Bytes kept inside the slice value: the size of the refcounted form minus the length
   byte (15 on 64-bit builds). */
#define ZUP_SLICE_INLINED_SIZE (sizeof(size_t) + sizeof(uint8_t *) - 1)

/* A byte string passed by value. refcount NULL: the bytes are data.inlined. Otherwise
   data.refcounted points into memory kept alive by refcount. */
typedef struct zup_slice {
  struct zup_slice_refcount *refcount;
  union {
    struct {
      uint8_t *bytes;
      size_t length;
    } refcounted;
    struct {
      uint8_t length;
      uint8_t bytes[ZUP_SLICE_INLINED_SIZE];
    } inlined;
  } data;
} zup_slice;

#define ZUP_SLICE_START_PTR(slice) \
  ((slice).refcount ? (slice).data.refcounted.bytes : (slice).data.inlined.bytes)
#define ZUP_SLICE_LENGTH(slice) \
  ((slice).refcount ? (slice).data.refcounted.length : (size_t)(slice).data.inlined.length)
#define ZUP_SLICE_SET_LENGTH(slice, newlen)                               \
  ((slice).refcount ? ((slice).data.refcounted.length = (size_t)(newlen)) \
                    : ((slice).data.inlined.length = (uint8_t)(newlen)))
#define ZUP_SLICE_END_PTR(slice) (ZUP_SLICE_START_PTR(slice) + ZUP_SLICE_LENGTH(slice))
#define ZUP_SLICE_IS_EMPTY(slice) (ZUP_SLICE_LENGTH(slice) == 0)

/* Every function returning a refcounted slice hands one reference to the caller,
   except those whose names end in _no_ref. Inline slices own nothing. */

/* Inline, length 0. */
KEST_API zup_slice zup_empty_slice(void);
/* Refers to s without copying; s must outlive every use. */
KEST_API zup_slice zup_slice_from_static_string(const char *s);
/* Refcounted over the caller's memory, never inline; the last unref calls destroy(p). */
KEST_API zup_slice zup_slice_new(void *p, size_t len, void (*destroy)(void *));
/* As zup_slice_new; the last unref calls destroy(p, len). */
KEST_API zup_slice zup_slice_new_with_len(void *p, size_t len, void (*destroy)(void *, size_t));
/* len <= ZUP_SLICE_INLINED_SIZE: inline; else one allocation for count and bytes. The
   bytes are left unset. */
KEST_API zup_slice zup_slice_malloc(size_t len);
KEST_API zup_slice zup_slice_from_copied_buffer(const char *p, size_t len);
KEST_API zup_slice zup_slice_from_copied_string(const char *s);

KEST_API zup_slice zup_slice_ref(zup_slice s);
KEST_API void zup_slice_unref(zup_slice s);

/* Bytes [begin, end) of source; begin <= end <= length is asserted. _no_ref shares a
   refcounted source's block without a reference of its own; zup_slice_sub copies up to
   ZUP_SLICE_INLINED_SIZE bytes inline, else takes a new reference. */
KEST_API zup_slice zup_slice_sub_no_ref(zup_slice source, size_t begin, size_t end);
KEST_API zup_slice zup_slice_sub(zup_slice source, size_t begin, size_t end);
/* Returns [split, length) and leaves [0, split) in *source. */
KEST_API zup_slice zup_slice_split_tail(zup_slice *source, size_t split);
/* Returns [0, split) and leaves the rest in *source. */
KEST_API zup_slice zup_slice_split_head(zup_slice *source, size_t split);

/* Length difference when the lengths differ, else memcmp of the bytes. */
KEST_API int zup_slice_cmp(zup_slice a, zup_slice b);
KEST_API int zup_slice_str_cmp(zup_slice a, const char *b);

KEST_EXTERN_C_END

#endif
