/*
 * Implements byte slices in two forms: inline, with a null refcount and the bytes inside the
 * struct, and refcounted, pointing at bytes that a shared block keeps alive. The refcount field
 * tells which union member is valid, so it is tested before the data is touched. Its two function
 * pointers let one ref and one unref serve static, caller-supplied and allocated bytes alike.
 * Slices are passed by value and copying the struct takes no reference, so each reference obtained
 * must be given back by one zup_slice_unref.
 */
#include <kest/support/slice.h>

#include <climits>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>

namespace {

// The longest slice stored inline; inline lengths are kept in a uint8_t, so it must fit one.
constexpr size_t kInlined = ZUP_SLICE_INLINED_SIZE;

// Static strings: nothing to count, nothing to free.
void noop_ref(zup_slice_refcount *) {}
void noop_unref(zup_slice_refcount *) {}
zup_slice_refcount g_noop_slice_refcount = {noop_ref, noop_unref};

// The start of the blocks of zup_slice_new, zup_slice_new_with_len and zup_slice_malloc:
// the table first, so that the table's address is the block's address, then the count.
struct counted_header {
  // Must stay the first member, as must the header in the blocks below: the callbacks receive its
  // address and cast it back to the block.
  zup_slice_refcount rc;
  zup_refcount refs;
};

void counted_ref(zup_slice_refcount *p) { zup_ref(&reinterpret_cast<counted_header *>(p)->refs); }

// Block of zup_slice_new.
struct new_slice_refcount {
  counted_header header;
  void (*user_destroy)(void *);
  // Kept separately from the slice's own pointer, which moves when a head is split off, while
  // user_destroy needs the original.
  void *user_data;
};

void new_slice_unref(zup_slice_refcount *p) {
  auto *r = reinterpret_cast<new_slice_refcount *>(p);
  // True for the last reference only. The caller's data goes first, because the block holds the
  // callback and its argument.
  if (zup_unref(&r->header.refs)) {
    r->user_destroy(r->user_data);
    zup_free(r);
  }
}

// Block of zup_slice_new_with_len.
struct new_with_len_slice_refcount {
  counted_header header;
  void *user_data;
  // The length at creation; slices sharing the block may since have become shorter.
  size_t user_length;
  void (*user_destroy)(void *, size_t);
};

void new_with_len_unref(zup_slice_refcount *p) {
  auto *r = reinterpret_cast<new_with_len_slice_refcount *>(p);
  if (zup_unref(&r->header.refs)) {
    r->user_destroy(r->user_data, r->user_length);
    zup_free(r);
  }
}

// Block of zup_slice_malloc: the header, then the bytes in the same allocation.
void malloc_unref(zup_slice_refcount *p) {
  auto *r = reinterpret_cast<counted_header *>(p);
  // The bytes share the header's allocation, so one free releases both.
  if (zup_unref(&r->refs)) zup_free(r);
}

// Fills in a new block's header with one reference.
zup_slice_refcount *init_header(counted_header *h, void (*unref)(zup_slice_refcount *)) {
  h->rc.ref = counted_ref;
  h->rc.unref = unref;
  zup_ref_init(&h->refs, 1);
  return &h->rc;
}

// Takes no reference itself: the result uses the one that rc already carries.
zup_slice refcounted(zup_slice_refcount *rc, void *bytes, size_t len) {
  zup_slice out;
  out.refcount = rc;
  out.data.refcounted.bytes = static_cast<uint8_t *>(bytes);
  out.data.refcounted.length = len;
  return out;
}

// len must not exceed kInlined. The zero test allows bytes to be null for an empty range.
zup_slice inline_copy(const uint8_t *bytes, size_t len) {
  zup_slice out;
  out.refcount = nullptr;
  out.data.inlined.length = static_cast<uint8_t>(len);
  if (len != 0) memcpy(out.data.inlined.bytes, bytes, len);
  return out;
}

// A length difference as an int with the right sign, even beyond INT_MAX.
int length_difference(size_t a, size_t b) {
  // The operands are unsigned, so the larger must come first or the subtraction would wrap; 3
  // against 5 gives -2.
  if (a > b) return a - b > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(a - b);
  return b - a > static_cast<size_t>(INT_MAX) ? INT_MIN : -static_cast<int>(b - a);
}

}  // namespace

extern "C" {

zup_slice zup_empty_slice(void) {
  zup_slice out;
  out.refcount = nullptr;
  out.data.inlined.length = 0;
  return out;
}

// The text is neither copied nor freed, so it must outlive the slice and all that share its bytes.
// The terminator is not counted.
zup_slice zup_slice_from_static_string(const char *s) {
  return refcounted(&g_noop_slice_refcount, const_cast<char *>(s), strlen(s));
}

// Takes over p without copying it; destroy runs once, when the last reference is dropped.
zup_slice zup_slice_new(void *p, size_t len, void (*destroy)(void *)) {
  // The last unref calls it unconditionally; refuse NULL here rather than crash there.
  ZUP_ASSERT(destroy != NULL);
  auto *r = static_cast<new_slice_refcount *>(zup_malloc(sizeof(new_slice_refcount)));
  r->user_destroy = destroy;
  r->user_data = p;
  return refcounted(init_header(&r->header, new_slice_unref), p, len);
}

zup_slice zup_slice_new_with_len(void *p, size_t len, void (*destroy)(void *, size_t)) {
  ZUP_ASSERT(destroy != NULL);
  auto *r =
      static_cast<new_with_len_slice_refcount *>(zup_malloc(sizeof(new_with_len_slice_refcount)));
  r->user_data = p;
  r->user_length = len;
  r->user_destroy = destroy;
  return refcounted(init_header(&r->header, new_with_len_unref), p, len);
}

// The bytes are left uninitialised for the caller to fill. Up to kInlined bytes need no
// allocation.
zup_slice zup_slice_malloc(size_t len) {
  if (len > kInlined) {
    auto *h = static_cast<counted_header *>(zup_malloc(sizeof(counted_header) + len));
    // h + 1 is the first byte after the header, where the extra len bytes begin.
    return refcounted(init_header(h, malloc_unref), h + 1, len);
  }
  zup_slice out;
  out.refcount = nullptr;
  out.data.inlined.length = static_cast<uint8_t>(len);
  return out;
}

zup_slice zup_slice_from_copied_buffer(const char *p, size_t len) {
  zup_slice out = zup_slice_malloc(len);
  if (len != 0) memcpy(ZUP_SLICE_START_PTR(out), p, len);
  return out;
}

zup_slice zup_slice_from_copied_string(const char *s) {
  return zup_slice_from_copied_buffer(s, strlen(s));
}

zup_slice zup_slice_ref(zup_slice s) {
  // An inline slice has no shared block, so there is nothing to count and the copy stands by
  // itself.
  if (s.refcount != nullptr) s.refcount->ref(s.refcount);
  return s;
}

void zup_slice_unref(zup_slice s) {
  if (s.refcount != nullptr) s.refcount->unref(s.refcount);
}

// A refcounted result borrows the source's reference: it is valid only while the source's is held
// and must not be unreffed on its own.
zup_slice zup_slice_sub_no_ref(zup_slice source, size_t begin, size_t end) {
  zup_slice subset;
  ZUP_ASSERT(end >= begin);
  if (source.refcount != nullptr) {
    // With end >= begin already checked, this bounds begin as well.
    ZUP_ASSERT(source.data.refcounted.length >= end);
    subset.refcount = source.refcount;
    subset.data.refcounted.bytes = source.data.refcounted.bytes + begin;
    subset.data.refcounted.length = end - begin;
  } else {
    ZUP_ASSERT(source.data.inlined.length >= end);
    subset.refcount = nullptr;
    subset.data.inlined.length = static_cast<uint8_t>(end - begin);
    memcpy(subset.data.inlined.bytes, source.data.inlined.bytes + begin, end - begin);
  }
  return subset;
}

zup_slice zup_slice_sub(zup_slice source, size_t begin, size_t end) {
  // Bounds are checked first, whichever form the result takes.
  zup_slice subset = zup_slice_sub_no_ref(source, begin, end);
  // A short result is copied, so it does not keep a possibly large block alive; a longer one
  // shares the block and takes its own reference.
  if (end - begin <= kInlined) {
    return inline_copy(ZUP_SLICE_START_PTR(subset), end - begin);
  }
  return zup_slice_ref(subset);
}

// Cuts source at split: source keeps the bytes before it and the returned slice owns the rest.
// Splitting 100 bytes at 60 leaves 60 and returns 40.
zup_slice zup_slice_split_tail(zup_slice *source, size_t split) {
  zup_slice tail;
  if (source->refcount == nullptr) {
    ZUP_ASSERT(source->data.inlined.length >= split);
    tail = inline_copy(source->data.inlined.bytes + split, source->data.inlined.length - split);
    source->data.inlined.length = static_cast<uint8_t>(split);
  } else {
    ZUP_ASSERT(source->data.refcounted.length >= split);
    size_t tail_length = source->data.refcounted.length - split;
    // A short tail is copied and takes no reference; one of kInlined bytes or more shares the
    // block.
    if (tail_length < kInlined) {
      tail = inline_copy(source->data.refcounted.bytes + split, tail_length);
    } else {
      tail.refcount = source->refcount;
      // source keeps its own reference, so the tail needs a second one for its separate unref.
      tail.refcount->ref(tail.refcount);
      tail.data.refcounted.bytes = source->data.refcounted.bytes + split;
      tail.data.refcounted.length = tail_length;
    }
    // A refcounted source stays refcounted, however short it becomes.
    source->data.refcounted.length = split;
  }
  return tail;
}

// The mirror of zup_slice_split_tail: returns the first split bytes and leaves source with the
// remainder.
zup_slice zup_slice_split_head(zup_slice *source, size_t split) {
  zup_slice head;
  if (source->refcount == nullptr) {
    ZUP_ASSERT(source->data.inlined.length >= split);
    head = inline_copy(source->data.inlined.bytes, split);
    // The length shrinks first, so the move covers only what remains: splitting 3 off 10 moves 7
    // bytes down. The ranges can overlap, hence memmove.
    source->data.inlined.length = static_cast<uint8_t>(source->data.inlined.length - split);
    memmove(source->data.inlined.bytes, source->data.inlined.bytes + split,
            source->data.inlined.length);
  } else {
    ZUP_ASSERT(source->data.refcounted.length >= split);
    if (split < kInlined) {
      head = inline_copy(source->data.refcounted.bytes, split);
    } else {
      head.refcount = source->refcount;
      head.refcount->ref(head.refcount);
      head.data.refcounted.bytes = source->data.refcounted.bytes;
      head.data.refcounted.length = split;
    }
    // Done last, because head is built from the old start.
    source->data.refcounted.bytes += split;
    source->data.refcounted.length -= split;
  }
  return head;
}

// Orders by length before content, so "b" sorts before "aa". This is a consistent order, but not a
// dictionary order.
int zup_slice_cmp(zup_slice a, zup_slice b) {
  size_t a_length = ZUP_SLICE_LENGTH(a);
  size_t b_length = ZUP_SLICE_LENGTH(b);
  if (a_length != b_length) return length_difference(a_length, b_length);
  // Equal empty slices are settled here, before memcmp is given pointers that may be null.
  if (a_length == 0) return 0;
  return memcmp(ZUP_SLICE_START_PTR(a), ZUP_SLICE_START_PTR(b), a_length);
}

// Uses the same order as zup_slice_cmp, with b measured up to its terminator.
int zup_slice_str_cmp(zup_slice a, const char *b) {
  size_t a_length = ZUP_SLICE_LENGTH(a);
  size_t b_length = strlen(b);
  if (a_length != b_length) return length_difference(a_length, b_length);
  if (a_length == 0) return 0;
  return memcmp(ZUP_SLICE_START_PTR(a), b, a_length);
}

}  // extern "C"
