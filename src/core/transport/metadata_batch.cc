/*
 * Keeps a doubly linked list of header elements together with a deadline. The add functions put an
 * element in a caller's cell and pass it to the link functions, which splice it in at either end.
 * Filtering is the one path that unlinks cells, and clearing is a filter that drops everything. A
 * batch must be initialised, or be the target of a move, before other calls use it.
 */
#include "src/core/transport/metadata_batch.h"

#include <string.h>

#include <kest/support/log.h>

void kest_metadata_batch_init(kest_metadata_batch *batch) {
  batch->list.head = nullptr;
  batch->list.tail = nullptr;
  batch->deadline = zup_inf_future(ZUP_CLOCK_REALTIME);
}

void kest_metadata_batch_destroy(kest_metadata_batch *batch) {
  // The list itself is left untouched, so a second destroy without a new init would release the
  // same references again.
  for (kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    kest_mdelem_unref(l->md);
  }
}

void kest_metadata_batch_link_head(kest_metadata_batch *batch, kest_linked_mdelem *storage) {
  ZUP_ASSERT(storage->md);
  storage->prev = nullptr;
  storage->next = batch->list.head;
  // In an empty list the first cell becomes both head and tail.
  if (batch->list.head != nullptr) {
    batch->list.head->prev = storage;
  } else {
    batch->list.tail = storage;
  }
  batch->list.head = storage;
}

void kest_metadata_batch_link_tail(kest_metadata_batch *batch, kest_linked_mdelem *storage) {
  ZUP_ASSERT(storage->md);
  storage->prev = batch->list.tail;
  storage->next = nullptr;
  storage->reserved = nullptr;
  if (batch->list.tail != nullptr) {
    batch->list.tail->next = storage;
  } else {
    batch->list.head = storage;
  }
  batch->list.tail = storage;
}

void kest_metadata_batch_add_head(kest_metadata_batch *batch, kest_linked_mdelem *storage,
                                  kest_mdelem *elem_to_add) {
  ZUP_ASSERT(elem_to_add);
  storage->md = elem_to_add;
  kest_metadata_batch_link_head(batch, storage);
}

void kest_metadata_batch_add_tail(kest_metadata_batch *batch, kest_linked_mdelem *storage,
                                  kest_mdelem *elem_to_add) {
  ZUP_ASSERT(elem_to_add);
  storage->md = elem_to_add;
  kest_metadata_batch_link_tail(batch, storage);
}

void kest_metadata_batch_move(kest_metadata_batch *dst, kest_metadata_batch *src) {
  *dst = *src;
  // Zeroing leaves src with no cells, so destroying it releases nothing and each reference has one
  // owner. The old contents of dst are overwritten without being released.
  memset(src, 0, sizeof(*src));
}

void kest_metadata_batch_filter(kest_metadata_batch *batch, kest_metadata_batch_filter_func filter,
                                void *user_data) {
  kest_linked_mdelem *l = batch->list.head;
  while (l != nullptr) {
    kest_mdelem *orig = l->md;
    kest_mdelem *filtered = filter(user_data, orig);
    /* Read only now: the filter may look at or relink the list around this cell. */
    kest_linked_mdelem *next = l->next;
    if (filtered == nullptr) {
      // Dropping B from A, B, C sets A's next to C and C's prev to A; dropping a sole cell leaves
      // head and tail null.
      if (l->prev != nullptr) l->prev->next = l->next;
      if (l->next != nullptr) l->next->prev = l->prev;
      if (batch->list.head == l) batch->list.head = l->next;
      if (batch->list.tail == l) batch->list.tail = l->prev;
      kest_mdelem_unref(orig);
    } else if (filtered != orig) {
      l->md = filtered;
      kest_mdelem_unref(orig);
    }
    l = next;
  }
}

static kest_mdelem *no_metadata(void *, kest_mdelem *) { return nullptr; }

void kest_metadata_batch_clear(kest_metadata_batch *batch) {
  batch->deadline = zup_inf_future(ZUP_CLOCK_REALTIME);
  kest_metadata_batch_filter(batch, no_metadata, nullptr);
}

int kest_metadata_batch_is_empty(kest_metadata_batch *batch) {
  // A batch without headers but with a finite deadline is not empty. The comparison uses the
  // deadline's own clock, so infinity on any clock counts as none.
  return batch->list.head == nullptr &&
         zup_time_cmp(batch->deadline, zup_inf_future(batch->deadline.clock_type)) == 0;
}
