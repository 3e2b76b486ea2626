#ifndef KEST_CORE_STALVO_STALVO_FILTERS_H
#define KEST_CORE_STALVO_STALVO_FILTERS_H

#include "src/core/channel/channel_stack.h"

/* The stats filters, in stacks only when kest_channel_args_is_stalvo_enabled says so.
   "stalvo-client" (first in client channels) logs at debug severity the ":path" of
   the initial metadata each call sends; "stalvo-server" (second in server channels)
   logs the ":path" of the initial metadata each call receives. Both pass every
   operation on unchanged. */
extern const kest_channel_filter kest_client_stalvo_filter;
extern const kest_channel_filter kest_server_stalvo_filter;

/* Shared by both filters. */

/* Logs the value of every ":path" element of md at debug severity. */
void kest_stalvo_log_paths(kest_metadata_batch *md);

/* The filters keep nothing per channel. */
typedef struct kest_stalvo_channel_data {
  uint8_t unused;
} kest_stalvo_channel_data;
void kest_stalvo_init_channel_elem(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                                   kest_channel_element_args *args);
void kest_stalvo_destroy_channel_elem(kest_exec_ctx *exec_ctx, kest_channel_element *elem);

#endif
