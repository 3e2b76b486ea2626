#ifndef KEST_CORE_TRANSPORT_METADATA_BATCH_H
#define KEST_CORE_TRANSPORT_METADATA_BATCH_H

#include <kest/support/time.h>

#include "src/core/transport/metadata.h"

/* The ordered header list of one send or receive step of a stream, with the call's
   deadline. The batch owns one reference of each linked element; the cells belong to
   whoever links them, so adding never allocates. No lock: the owner serialises. */

typedef struct kest_linked_mdelem {
  kest_mdelem *md;
  struct kest_linked_mdelem *next;
  struct kest_linked_mdelem *prev;
  void *reserved; /* left to the cell's owner */
} kest_linked_mdelem;

typedef struct kest_mdelem_list {
  kest_linked_mdelem *head;
  kest_linked_mdelem *tail;
} kest_mdelem_list;

typedef struct kest_metadata_batch {
  kest_mdelem_list list;
  /* The infinite future of its clock when the step carries no deadline. */
  zup_timespec deadline;
} kest_metadata_batch;

/* Empty list, deadline the infinite future on the realtime clock. */
void kest_metadata_batch_init(kest_metadata_batch *batch);
/* Releases every element in list order; the cells stay linked and the caller's. */
void kest_metadata_batch_destroy(kest_metadata_batch *batch);
/* Makes the batch empty: deadline reset, every cell unlinked, every element released. */
void kest_metadata_batch_clear(kest_metadata_batch *batch);
int kest_metadata_batch_is_empty(kest_metadata_batch *batch);

/* Store elem_to_add (its reference passes to the batch) in storage and link it. */
void kest_metadata_batch_add_head(kest_metadata_batch *batch, kest_linked_mdelem *storage,
                                  kest_mdelem *elem_to_add);
void kest_metadata_batch_add_tail(kest_metadata_batch *batch, kest_linked_mdelem *storage,
                                  kest_mdelem *elem_to_add);
/* Link a cell whose md is already set. */
void kest_metadata_batch_link_head(kest_metadata_batch *batch, kest_linked_mdelem *storage);
void kest_metadata_batch_link_tail(kest_metadata_batch *batch, kest_linked_mdelem *storage);

/* Copies src into dst and zeroes src entirely. */
void kest_metadata_batch_move(kest_metadata_batch *dst, kest_metadata_batch *src);

/* Calls filter(user_data, element) for every cell in order. NULL unlinks the cell and
   releases the element; another element replaces it in the cell (the filter hands
   over one reference of it) and releases the old one; the same element keeps the
   cell as it is. */
typedef kest_mdelem *(*kest_metadata_batch_filter_func)(void *user_data, kest_mdelem *elem);
void kest_metadata_batch_filter(kest_metadata_batch *batch, kest_metadata_batch_filter_func filter,
                                void *user_data);

#endif
