/*
 * Binds the generic list primitives to the transport's own lists, one per list id. A stream holds
 * a separate link pair and membership flag for each id, so it can sit on several lists at once,
 * and the flag makes repeated adds and removals harmless in the wrappers that check it.
 * Registration is stricter and asserts that the stream is not yet on the ALL list.
 */
#include "src/core/transport/chttp2/stream_lists.h"

#include "src/core/transport/chttp2/internal.h"

namespace lists = kest_chttp2_lists;

void kest_chttp2_register_stream(kest_chttp2_transport *t, kest_chttp2_stream *s) {
  lists::add_tail(t->lists, s, KEST_CHTTP2_LIST_ALL);
}

// Returns 1 when no registered stream is left, even if s was not registered.
int kest_chttp2_unregister_stream(kest_chttp2_transport *t, kest_chttp2_stream *s) {
  lists::remove_if_present(t->lists, s, KEST_CHTTP2_LIST_ALL);
  return t->lists[KEST_CHTTP2_LIST_ALL].head == nullptr;
}

int kest_chttp2_has_streams(kest_chttp2_transport *t) {
  return t->lists[KEST_CHTTP2_LIST_ALL].head != nullptr;
}

// Streams registered by cb join the tail and are visited in the same walk, unless cb was already
// on the last stream, whose next was read as null. cb must not free the stream after s, because
// that pointer is already held.
void kest_chttp2_for_all_streams(kest_chttp2_transport *t, void *user_data,
                                 void (*cb)(kest_chttp2_transport *t, void *user_data,
                                            kest_chttp2_stream *s)) {
  kest_chttp2_stream *s = t->lists[KEST_CHTTP2_LIST_ALL].head;
  while (s != nullptr) {
    kest_chttp2_stream *next = s->links[KEST_CHTTP2_LIST_ALL].next;  // cb may unregister s
    cb(t, user_data, s);
    s = next;
  }
}

void kest_chttp2_list_add(kest_chttp2_transport *t, kest_chttp2_stream *s,
                          kest_chttp2_stream_list_id id) {
  lists::add_if_absent(t->lists, s, id);
}

int kest_chttp2_list_pop(kest_chttp2_transport *t, kest_chttp2_stream **s,
                         kest_chttp2_stream_list_id id) {
  return lists::pop(t->lists, s, id);
}

void kest_chttp2_list_remove(kest_chttp2_transport *t, kest_chttp2_stream *s,
                             kest_chttp2_stream_list_id id) {
  lists::remove_if_present(t->lists, s, id);
}

int kest_chttp2_list_add_writing_stream(kest_chttp2_transport *t, kest_chttp2_stream *s) {
  return lists::add_if_absent(t->lists, s, KEST_CHTTP2_LIST_WRITING);
}

int kest_chttp2_list_have_writing_streams(kest_chttp2_transport *t) {
  return t->lists[KEST_CHTTP2_LIST_WRITING].head != nullptr;
}

void kest_chttp2_list_add_writable_stream(kest_chttp2_transport *t, kest_chttp2_stream *s) {
  // In HTTP/2, id 0 denotes the connection itself, so a stream needs its own id before it queues
  // here.
  ZUP_ASSERT(s->global.id != 0);
  lists::add_if_absent(t->lists, s, KEST_CHTTP2_LIST_WRITABLE);
}

void kest_chttp2_list_add_unannounced_incoming_window_available(kest_chttp2_transport *t,
                                                                kest_chttp2_stream *s) {
  ZUP_ASSERT(s->global.id != 0);
  lists::add_if_absent(t->lists, s, KEST_CHTTP2_LIST_UNANNOUNCED_INCOMING_WINDOW_AVAILABLE);
}

void kest_chttp2_list_flush_writing_stalled_by_transport(kest_chttp2_transport *t,
                                                         int is_window_available) {
  kest_chttp2_stream *s;
  // Each popped stream goes to a different list, so the loop ends once this one is drained, and
  // streams newly added there keep their relative order.
  while (lists::pop(t->lists, &s, KEST_CHTTP2_LIST_WRITING_STALLED_BY_TRANSPORT)) {
    if (is_window_available) {
      kest_chttp2_list_add_writable_stream(t, s);
    } else {
      lists::add_if_absent(t->lists, s, KEST_CHTTP2_LIST_STALLED_BY_TRANSPORT);
    }
  }
}
