/*
 * Helpers shared by the stats filters: one logs the paths found in a metadata batch, the others
 * check that channel data was allocated.
 */
#include "src/core/stalvo/stalvo_filters.h"

#include "src/core/transport/static_metadata.h"

void kest_stalvo_log_paths(kest_metadata_batch *md) {
  for (kest_linked_mdelem *l = md->list.head; l != nullptr; l = l->next) {
    // Keys are compared by pointer, not by text, so this relies on a path key being the shared
    // static string.
    if (l->md->key == KEST_MDSTR_PATH) {
      zup_log(ZUP_DEBUG, "%s", kest_mdstr_as_c_string(l->md->value));
    }
  }
}

void kest_stalvo_init_channel_elem(kest_exec_ctx *, kest_channel_element *elem,
                                   kest_channel_element_args *) {
  auto *chand = static_cast<kest_stalvo_channel_data *>(elem->channel_data);
  ZUP_ASSERT(chand != NULL);
}

void kest_stalvo_destroy_channel_elem(kest_exec_ctx *, kest_channel_element *elem) {
  auto *chand = static_cast<kest_stalvo_channel_data *>(elem->channel_data);
  ZUP_ASSERT(chand != NULL);
}
