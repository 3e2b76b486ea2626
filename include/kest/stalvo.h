#ifndef KEST_STALVO_H
#define KEST_STALVO_H

/* The stats interface (stalvo_). The component reports itself unsupported and most of
   its operations are placeholders; tag sets are real: immutable sets of key/value
   tags with a byte encoding for sending the propagated ones along with an RPC. */
#include <stddef.h>
#include <stdint.h>

#include <kest/support/port_platform.h>
#include <kest/support/time.h>

KEST_EXTERN_C_BEGIN

/* Opaque in this system. A stats context stored in a call stays the application's. */
typedef struct stalvo_context stalvo_context;
/* Types of the placeholder operations; this system defines none of them. */
typedef struct stalvo_value stalvo_value;
typedef struct stalvo_trace_record stalvo_trace_record;
typedef struct stalvo_view stalvo_view;
typedef struct stalvo_aggregation stalvo_aggregation;
typedef struct stalvo_view_data stalvo_view_data;
/* An immutable set of tags (below). */
typedef struct stalvo_tag_set stalvo_tag_set;

/* Component state. The feature mask is 0 while the component is off. */

/* 1 (and nothing changes) when the mask is already non-zero; else stores features and
   returns 0. initialize(0) therefore leaves the component off. */
KEST_API int stalvo_initialize(int features);
/* Turns the component off: the mask becomes 0. */
KEST_API void stalvo_shutdown(void);
/* Always 0: the library never switches the component on by itself. */
KEST_API int stalvo_supported(void);
/* The feature mask. */
KEST_API int stalvo_enabled(void);

/* Operations: no-ops in this system. */

/* Now, on the monotonic clock. */
KEST_API zup_timespec stalvo_start_rpc_op_timestamp(void);
/* These three ignore their arguments and return NULL. */
KEST_API stalvo_context *stalvo_start_client_rpc_op(const stalvo_context *context,
                                                    const char *method, const char *peer,
                                                    int trace_mask, const zup_timespec *start_time);
KEST_API stalvo_context *stalvo_start_server_rpc_op(const char *buffer, const char *method,
                                                    int trace_mask, const zup_timespec *start_time);
KEST_API stalvo_context *stalvo_start_op(stalvo_context *context, const char *family,
                                         const char *name, int trace_mask);
KEST_API void stalvo_end_op(stalvo_context *context, int status);
KEST_API void stalvo_set_trace_mask(int trace_mask);
/* Always 0. */
KEST_API int stalvo_trace_mask(void);
KEST_API void stalvo_trace_print(stalvo_context *context, uint32_t type, const char *buffer,
                                 size_t n);
/* Always NULL: nothing is serialised. */
KEST_API char *stalvo_context_serialize(const stalvo_context *context, char *buffer,
                                        size_t buf_size);

/* Placeholders with no function here: they return NULL, 0, or do nothing. */
KEST_API const stalvo_tag_set *stalvo_context_tag_set(const stalvo_context *context);
KEST_API int stalvo_get_trace_record(stalvo_trace_record *trace_record);
KEST_API void stalvo_record_values(stalvo_context *context, const stalvo_value *values,
                                   size_t nvalues);
KEST_API void stalvo_set_rpc_client_peer(stalvo_context *context, const char *peer);
KEST_API int stalvo_trace_scan_start(int consume);
KEST_API void stalvo_trace_scan_end(void);
KEST_API stalvo_view *stalvo_view_create(uint32_t metric_id, const stalvo_tag_set *tags,
                                         const stalvo_aggregation *aggregations,
                                         size_t naggregations);
KEST_API void stalvo_view_delete(stalvo_view *view);
KEST_API size_t stalvo_view_metric(const stalvo_view *view);
KEST_API size_t stalvo_view_naggregations(const stalvo_view *view);
KEST_API const stalvo_tag_set *stalvo_view_tags(const stalvo_view *view);
/* Spelt with "gregr", as the interface has always had it. */
KEST_API const stalvo_aggregation *stalvo_view_aggregrations(const stalvo_view *view);
KEST_API const stalvo_view_data *stalvo_view_get_data(const stalvo_view *view);
KEST_API void stalvo_view_reset(stalvo_view *view);

/* Tag sets. */

/* Tag flags. */
#define STALVO_TAG_PROPAGATE 0x1 /* the tag travels with the RPC */
#define STALVO_TAG_STATS 0x2     /* the tag is used for stats */
#define STALVO_TAG_BINARY 0x4    /* the value is binary */

/* One tag as the application sees it. A key takes 1 to 254 bytes, a value 1 to 255
   (a tag without a value deletes its key). Tags handed out by a set point into it. */
typedef struct stalvo_tag {
  const char *key;
  const char *value;
  size_t value_len;
  uint8_t flags;
} stalvo_tag;

/* What stalvo_tag_set_create did with its input. */
typedef struct stalvo_tag_set_create_status {
  int n_propagated_tags;
  int n_propagated_binary_tags;
  int n_local_tags;
  int n_deleted_tags;
  int n_added_tags;
  int n_modified_tags;
  int n_invalid_tags;
  int n_ignored_tags;
} stalvo_tag_set_create_status;

/* Walks a set: propagated, then propagated binary, then local tags. */
typedef struct stalvo_tag_set_iterator {
  const stalvo_tag_set *tags;
  int base;  /* list being walked: 0, 1 or 2; -1 when done */
  int index; /* records already returned from that list */
  char *kvm; /* the next record */
} stalvo_tag_set_iterator;

/* A new set: base's tags (base may be NULL), then the ntags tags applied in order. A
   tag replaces a tag of the same key; a tag without a value (NULL or value_len 0)
   deletes it. Invalid tags, and tags that do not fit (a list holds at most 255), are
   counted in the status and skipped. When status is not NULL, *status points at the
   new set's own status. */
KEST_API stalvo_tag_set *stalvo_tag_set_create(const stalvo_tag_set *base, const stalvo_tag *tags,
                                               int ntags,
                                               const stalvo_tag_set_create_status **status);
KEST_API void stalvo_tag_set_destroy(stalvo_tag_set *tags);
KEST_API const stalvo_tag_set_create_status *stalvo_tag_set_get_create_status(
    const stalvo_tag_set *tags);
KEST_API void stalvo_tag_set_initialize_iterator(const stalvo_tag_set *tags,
                                                 stalvo_tag_set_iterator *iterator);
/* Fills *tag with the next tag and returns 1, or returns 0 when the set is exhausted. */
KEST_API int stalvo_tag_set_next_tag(stalvo_tag_set_iterator *iterator, stalvo_tag *tag);
/* 1 and *tag filled when the set holds key (propagated tags first, then binary, then
   local); 0 for a missing or empty key. */
KEST_API int stalvo_tag_set_get_tag_by_key(const stalvo_tag_set *tags, const char *key,
                                           stalvo_tag *tag);
/* Writes the propagated tags, then right after them the propagated binary tags, into
   buffer, each part as a 4-byte header and its records; local tags are not encoded.
   Returns the start of the binary part with both sizes set, or NULL when buffer is too
   small: *print_buf_size 0 when even the first part does not fit, else *bin_buf_size 0. */
KEST_API char *stalvo_tag_set_encode(const stalvo_tag_set *tags, char *buffer, size_t buf_size,
                                     size_t *print_buf_size, size_t *bin_buf_size);
/* A new set from the two parts that stalvo_tag_set_encode wrote (either may be NULL).
   A malformed part is refused whole and gives an empty list; the set has no local
   tags. */
KEST_API stalvo_tag_set *stalvo_tag_set_decode(const char *buffer, size_t size,
                                               const char *bin_buffer, size_t bin_size);

KEST_EXTERN_C_END

#endif
