/*
 * Collects received metadata elements in a growing array, then publishes them as the linked list
 * of a batch without copying them. Elements and the deadline can change only before publish, which
 * may run once per init. The batch's list points into the array, so the buffer must not be
 * destroyed while that list is in use.
 */
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/transport/chttp2/internal.h"
#include "src/core/transport/metadata.h"

void kest_chttp2_incoming_metadata_buffer_init(kest_chttp2_incoming_metadata_buffer *buffer) {
  memset(buffer, 0, sizeof(*buffer));
  buffer->deadline = zup_inf_future(ZUP_CLOCK_REALTIME);
}

void kest_chttp2_incoming_metadata_buffer_destroy(kest_chttp2_incoming_metadata_buffer *buffer) {
  // Once published, the element references are no longer dropped here; the array itself still is
  // freed.
  if (!buffer->published) {
    for (size_t i = 0; i < buffer->count; i++) kest_mdelem_unref(buffer->elems[i].md);
  }
  zup_free(buffer->elems);
  buffer->elems = nullptr;
  buffer->count = buffer->capacity = 0;
}

void kest_chttp2_incoming_metadata_buffer_add(kest_chttp2_incoming_metadata_buffer *buffer,
                                              kest_mdelem *elem) {
  ZUP_ASSERT(!buffer->published);
  if (buffer->capacity == buffer->count) {
    // Capacity goes 0, 8, 16, 32, so repeated adds seldom reallocate.
    buffer->capacity = buffer->capacity * 2 > 8 ? buffer->capacity * 2 : 8;
    buffer->elems = static_cast<kest_linked_mdelem *>(
        zup_realloc(buffer->elems, sizeof(*buffer->elems) * buffer->capacity));
  }
  memset(&buffer->elems[buffer->count], 0, sizeof(buffer->elems[0]));
  buffer->elems[buffer->count++].md = elem;
}

void kest_chttp2_incoming_metadata_buffer_set_deadline(kest_chttp2_incoming_metadata_buffer *buffer,
                                                       zup_timespec deadline) {
  ZUP_ASSERT(!buffer->published);
  buffer->deadline = deadline;
}

void kest_chttp2_incoming_metadata_buffer_publish(kest_chttp2_incoming_metadata_buffer *buffer,
                                                  kest_metadata_batch *batch) {
  ZUP_ASSERT(!buffer->published);
  buffer->published = 1;
  if (buffer->count > 0) {
    // Links are set only now because a realloc during add may move the array, which would leave
    // earlier neighbour pointers dangling.
    for (size_t i = 0; i < buffer->count; i++) {
      buffer->elems[i].prev = i == 0 ? nullptr : &buffer->elems[i - 1];
      buffer->elems[i].next = i + 1 == buffer->count ? nullptr : &buffer->elems[i + 1];
    }
    batch->list.head = &buffer->elems[0];
    batch->list.tail = &buffer->elems[buffer->count - 1];
  } else {
    batch->list.head = batch->list.tail = nullptr;
  }
  batch->deadline = buffer->deadline;
}
