#ifndef KEST_CORE_TRANSPORT_CHTTP2_STREAM_LISTS_H
#define KEST_CORE_TRANSPORT_CHTTP2_STREAM_LISTS_H

#include <stdint.h>

#include <kest/support/log.h>

// The transport's intrusive first-in, first-out stream lists. A stream is on each
// list at most once; membership costs no allocation.
typedef enum {
  KEST_CHTTP2_LIST_ALL,
  KEST_CHTTP2_LIST_CHECK_READ_OPS,
  KEST_CHTTP2_LIST_UNANNOUNCED_INCOMING_WINDOW_AVAILABLE,
  KEST_CHTTP2_LIST_WRITABLE,
  KEST_CHTTP2_LIST_WRITING,
  KEST_CHTTP2_LIST_WRITTEN,
  KEST_CHTTP2_LIST_PARSING_SEEN,
  KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_PARSING,
  KEST_CHTTP2_LIST_CLOSED_WAITING_FOR_WRITING,
  KEST_CHTTP2_LIST_STALLED_BY_TRANSPORT,
  KEST_CHTTP2_LIST_WRITING_STALLED_BY_TRANSPORT,
  KEST_CHTTP2_LIST_WAITING_FOR_CONCURRENCY,
  STREAM_LIST_COUNT
} kest_chttp2_stream_list_id;

// The list primitives work on any stream record S with `links[STREAM_LIST_COUNT]`
// ({S *next, *prev}) and `included[STREAM_LIST_COUNT]` (uint8_t) members, and any list
// record L with `S *head, *tail`.
namespace kest_chttp2_lists {

template <typename L, typename S>
inline void add_tail(L *lists, S *s, int id) {
  ZUP_ASSERT(!s->included[id]);
  S *old_tail = lists[id].tail;
  s->links[id].next = nullptr;
  s->links[id].prev = old_tail;
  if (old_tail != nullptr) {
    old_tail->links[id].next = s;
  } else {
    lists[id].head = s;
  }
  lists[id].tail = s;
  s->included[id] = 1;
}

template <typename L, typename S>
inline void remove(L *lists, S *s, int id) {
  ZUP_ASSERT(s->included[id]);
  s->included[id] = 0;
  if (s->links[id].prev != nullptr) {
    s->links[id].prev->links[id].next = s->links[id].next;
  } else {
    ZUP_ASSERT(lists[id].head == s);
    lists[id].head = s->links[id].next;
  }
  if (s->links[id].next != nullptr) {
    s->links[id].next->links[id].prev = s->links[id].prev;
  } else {
    lists[id].tail = s->links[id].prev;
  }
  s->links[id].next = nullptr;
  s->links[id].prev = nullptr;
}

// Returns 1 and the head in *out, or 0 when the list is empty.
template <typename L, typename S>
inline int pop(L *lists, S **out, int id) {
  S *s = lists[id].head;
  if (s == nullptr) {
    *out = nullptr;
    return 0;
  }
  ZUP_ASSERT(s->included[id]);
  remove(lists, s, id);
  *out = s;
  return 1;
}

// Returns 1 when s was added, 0 when it was already on the list.
template <typename L, typename S>
inline int add_if_absent(L *lists, S *s, int id) {
  if (s->included[id]) return 0;
  add_tail(lists, s, id);
  return 1;
}

template <typename L, typename S>
inline void remove_if_present(L *lists, S *s, int id) {
  if (s->included[id]) remove(lists, s, id);
}

}  // namespace kest_chttp2_lists

#endif
