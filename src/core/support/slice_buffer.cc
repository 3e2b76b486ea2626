/*
 * Keeps a list of slices and their total byte length, in an array that starts inside the record
 * and moves to the heap once it is full. Data enters at the back, as a slot of its own or merged
 * into the last inline slot, and leaves from either end by moving slices, with at most one split
 * per call. Appending takes over the caller's reference, and moving a whole slice to another
 * buffer passes that reference on without a ref or unref. count, length, capacity and the array
 * pointer have to agree whenever a function returns, and zup_slice_buffer_init must run before the
 * others.
 */
#include <kest/support/slice_buffer.h>

#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

constexpr size_t kInlined = ZUP_SLICE_INLINED_SIZE;
// What tiny_add accepts on every word size: the inline capacity on x86-64.
constexpr size_t kTinyAddMax = 15;

// Makes room for one more slot: capacity grows by half. The first growth leaves the
// record's inline array for the heap; later ones reallocate.
void maybe_grow(zup_slice_buffer *sb) {
  // Called before slot number count is written. From a capacity of 8 the steps would be 12, 18,
  // 27; a capacity of 1 would stay at 1 because the division rounds down, which is what the
  // assertion catches.
  if (sb->count != sb->capacity) return;
  sb->capacity = sb->capacity * 3 / 2;
  ZUP_ASSERT(sb->capacity > sb->count);
  if (sb->slices == sb->inlined) {
    auto *slices = static_cast<zup_slice *>(zup_malloc(sb->capacity * sizeof(zup_slice)));
    memcpy(slices, sb->inlined, sb->count * sizeof(zup_slice));
    sb->slices = slices;
  } else {
    sb->slices =
        static_cast<zup_slice *>(zup_realloc(sb->slices, sb->capacity * sizeof(zup_slice)));
  }
}

}  // namespace

extern "C" {

void zup_slice_buffer_init(zup_slice_buffer *sb) {
  sb->count = 0;
  sb->length = 0;
  sb->capacity = ZUP_SLICE_BUFFER_INLINE_ELEMENTS;
  // Points into the record itself, so a plain struct copy would still refer to the source's array.
  // zup_slice_buffer_swap has to treat this case separately.
  sb->slices = sb->inlined;
}

void zup_slice_buffer_destroy(zup_slice_buffer *sb) {
  zup_slice_buffer_reset_and_unref(sb);
  // The inline array is part of the record and must not reach zup_free. The pointer is not reset
  // here, so the buffer needs a new init before it is used again.
  if (sb->slices != sb->inlined) zup_free(sb->slices);
}

// Keeps the array and its capacity, so the buffer can be refilled without another allocation.
void zup_slice_buffer_reset_and_unref(zup_slice_buffer *sb) {
  for (size_t i = 0; i < sb->count; i++) zup_slice_unref(sb->slices[i]);
  sb->count = 0;
  sb->length = 0;
}

// Never merges, so the returned index names exactly this slice for as long as no slot before it is
// removed.
size_t zup_slice_buffer_add_indexed(zup_slice_buffer *sb, zup_slice s) {
  size_t out = sb->count;
  maybe_grow(sb);
  sb->slices[out] = s;
  sb->length += ZUP_SLICE_LENGTH(s);
  sb->count = out + 1;
  return out;
}

void zup_slice_buffer_add(zup_slice_buffer *sb, zup_slice s) {
  size_t n = sb->count;
  // A null refcount marks a slice whose bytes lie in the slot itself. Packing such slices together
  // saves slots, and looking at the last slot alone keeps the bytes in order.
  if (s.refcount == nullptr && n != 0) {
    zup_slice *back = &sb->slices[n - 1];
    if (back->refcount == nullptr && back->data.inlined.length < kInlined) {
      size_t s_length = s.data.inlined.length;
      size_t back_length = back->data.inlined.length;
      // With 15 inline bytes, a back slot of 10 and an s of 8 give cp1 = 5: the back fills up to
      // 15 and the remaining 3 bytes open a new slot.
      if (s_length + back_length > kInlined) {
        size_t cp1 = kInlined - back_length;
        memcpy(back->data.inlined.bytes + back_length, s.data.inlined.bytes, cp1);
        back->data.inlined.length = static_cast<uint8_t>(kInlined);
        maybe_grow(sb);
        back = &sb->slices[n];  // growth may have moved the array
        back->refcount = nullptr;
        back->data.inlined.length = static_cast<uint8_t>(s_length - cp1);
        memcpy(back->data.inlined.bytes, s.data.inlined.bytes + cp1, s_length - cp1);
        sb->count = n + 1;
      } else {
        memcpy(back->data.inlined.bytes + back_length, s.data.inlined.bytes, s_length);
        back->data.inlined.length = static_cast<uint8_t>(back_length + s_length);
      }
      sb->length += s_length;
      return;
    }
  }
  zup_slice_buffer_add_indexed(sb, s);
}

// Inline slices may merge on the way in, so count can rise by less than n.
void zup_slice_buffer_addn(zup_slice_buffer *sb, zup_slice *s, size_t n) {
  for (size_t i = 0; i < n; i++) zup_slice_buffer_add(sb, s[i]);
}

// Reserves n bytes at the end and returns where the caller must write them; they count in length
// at once. For an inline slot the pointer leads into the slice array, so the bytes must be written
// before another call grows or shifts it.
uint8_t *zup_slice_buffer_tiny_add(zup_slice_buffer *sb, size_t n) {
  ZUP_ASSERT(n <= kTinyAddMax);
  if (n > kInlined) {
    // Only on 32-bit x86, where an inline slot holds 7 bytes: callers reserve up to 15
    // (a frame header is 9), so the bytes get a block of their own.
    zup_slice block = zup_slice_malloc(n);
    uint8_t *out = block.data.refcounted.bytes;
    zup_slice_buffer_add_indexed(sb, block);
    return out;
  }
  // Comes after the branch above because zup_slice_buffer_add_indexed already counts the block's
  // length; adding n earlier would count it twice.
  sb->length += n;
  if (sb->count != 0) {
    zup_slice *back = &sb->slices[sb->count - 1];
    if (back->refcount == nullptr && back->data.inlined.length + n <= kInlined) {
      uint8_t *out = back->data.inlined.bytes + back->data.inlined.length;
      back->data.inlined.length = static_cast<uint8_t>(back->data.inlined.length + n);
      return out;
    }
  }
  maybe_grow(sb);
  zup_slice *back = &sb->slices[sb->count];
  sb->count++;
  back->refcount = nullptr;
  back->data.inlined.length = static_cast<uint8_t>(n);
  return back->data.inlined.bytes;
}

// Does not unref the dropped slice: its reference is left to the caller, who must already hold a
// copy of the slice.
void zup_slice_buffer_pop(zup_slice_buffer *sb) {
  if (sb->count == 0) return;
  sb->count--;
  sb->length -= ZUP_SLICE_LENGTH(sb->slices[sb->count]);
}

zup_slice zup_slice_buffer_take_first(zup_slice_buffer *sb) {
  ZUP_ASSERT(sb->count > 0);
  zup_slice slice = sb->slices[0];
  // The first slot's reference now belongs to the caller. Closing the gap moves every later slot,
  // so the cost grows with count.
  memmove(&sb->slices[0], &sb->slices[1], (sb->count - 1) * sizeof(zup_slice));
  sb->count--;
  sb->length -= ZUP_SLICE_LENGTH(slice);
  return slice;
}

void zup_slice_buffer_swap(zup_slice_buffer *a, zup_slice_buffer *b) {
  size_t a_count = a->count;
  size_t b_count = b->count;
  a->count = b_count;
  b->count = a_count;
  size_t capacity = a->capacity;
  a->capacity = b->capacity;
  b->capacity = capacity;
  size_t length = a->length;
  a->length = b->length;
  b->length = length;

  // An inline array cannot change hands by pointer, since each record must point at its own
  // storage. Its slots are copied instead, while heap arrays just trade pointers.
  const bool a_inline = a->slices == a->inlined;
  const bool b_inline = b->slices == b->inlined;
  if (a_inline && b_inline) {
    zup_slice temp[ZUP_SLICE_BUFFER_INLINE_ELEMENTS];
    memcpy(temp, a->inlined, a_count * sizeof(zup_slice));
    memcpy(a->inlined, b->inlined, b_count * sizeof(zup_slice));
    memcpy(b->inlined, temp, a_count * sizeof(zup_slice));
  } else if (a_inline) {
    // b's heap pointer has to be saved in a before b is pointed back at its own inline array, or
    // the heap array would be lost.
    a->slices = b->slices;
    b->slices = b->inlined;
    memcpy(b->inlined, a->inlined, a_count * sizeof(zup_slice));
  } else if (b_inline) {
    b->slices = a->slices;
    a->slices = a->inlined;
    memcpy(a->inlined, b->inlined, b_count * sizeof(zup_slice));
  } else {
    zup_slice *slices = a->slices;
    a->slices = b->slices;
    b->slices = slices;
  }
}

void zup_slice_buffer_move_into(zup_slice_buffer *src, zup_slice_buffer *dst) {
  if (src->count == 0) return;
  if (dst->count == 0) {
    zup_slice_buffer_swap(src, dst);
    return;
  }
  zup_slice_buffer_addn(dst, src->slices, src->count);
  // The references now belong to dst, so the slots are forgotten rather than unreffed.
  src->count = 0;
  src->length = 0;
}

void zup_slice_buffer_move_first(zup_slice_buffer *src, size_t n, zup_slice_buffer *dst) {
  ZUP_ASSERT(src->length >= n);
  if (src->length == n) {
    zup_slice_buffer_move_into(src, dst);
    return;
  }
  // Both totals are fixed up front because the loop counts n down.
  const size_t output_len = dst->length + n;
  const size_t new_input_len = src->length - n;
  size_t src_idx = 0;
  while (src_idx < src->count) {
    zup_slice slice = src->slices[src_idx];
    size_t slice_len = ZUP_SLICE_LENGTH(slice);
    if (n > slice_len) {
      zup_slice_buffer_add(dst, slice);
      n -= slice_len;
      ++src_idx;
    } else if (n == slice_len) {
      zup_slice_buffer_add(dst, slice);
      ++src_idx;
      break;
    } else {
      // The tail stays in src's slot, the head goes to dst.
      src->slices[src_idx] = zup_slice_split_tail(&slice, n);
      ZUP_ASSERT(ZUP_SLICE_LENGTH(slice) == n);
      ZUP_ASSERT(ZUP_SLICE_LENGTH(src->slices[src_idx]) == slice_len - n);
      zup_slice_buffer_add(dst, slice);
      break;
    }
  }
  ZUP_ASSERT(dst->length == output_len);
  // For slices of 4, 6 and 5 bytes and n = 7, the 4 moves whole and the 6 is split into 3 and 3.
  // src_idx is then 1, so two slots remain, holding 8 bytes.
  memmove(src->slices, src->slices + src_idx, (src->count - src_idx) * sizeof(zup_slice));
  src->count -= src_idx;
  src->length = new_input_len;
  ZUP_ASSERT(src->count > 0);
}

void zup_slice_buffer_trim_end(zup_slice_buffer *sb, size_t n, zup_slice_buffer *garbage) {
  ZUP_ASSERT(n <= sb->length);
  // Taken off once for the whole trim, so the loop must not adjust length again. With slices of 4
  // and 6 bytes and n = 8, the 6 goes whole, then the 4 splits into 2 kept and 2 trimmed. garbage
  // receives the pieces from the back forwards, not in byte order.
  sb->length -= n;
  while (sb->count != 0) {
    size_t idx = sb->count - 1;
    zup_slice slice = sb->slices[idx];
    size_t slice_len = ZUP_SLICE_LENGTH(slice);
    if (slice_len > n) {
      // The head stays in sb, the tail becomes garbage.
      sb->slices[idx] = zup_slice_split_head(&slice, slice_len - n);
      zup_slice_buffer_add_indexed(garbage, slice);
      return;
    }
    zup_slice_buffer_add_indexed(garbage, slice);
    sb->count = idx;
    if (slice_len == n) return;
    n -= slice_len;
  }
}

}  // extern "C"
