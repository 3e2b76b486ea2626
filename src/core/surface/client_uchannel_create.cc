/*
 * Builds a client channel whose last filter is the uchannel's, and later hands that filter the
 * connection to use.
 */
#include "src/core/surface/client_uchannel_create.h"

#include "src/core/channel/client_uchannel.h"
#include "src/core/channel/compress_filter.h"
#include "src/core/stalvo/stalvo_filters.h"
#include "src/core/surface/channel.h"

kest_channel *kest_client_uchannel_create(kest_subchannel *, const kest_channel_args *args) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // The stats filter comes first, and only when stats are on for these arguments.
  const kest_channel_filter *filters[] = {&kest_client_stalvo_filter, &kest_compress_filter,
                                          &kest_client_uchannel_filter};
  // With stats off, skip is 1 and the stack is built from the last two entries; with stats on,
  // from all three. The uchannel filter is last either way, which is why the setter below looks up
  // the last element.
  const size_t skip = kest_channel_args_is_stalvo_enabled(args) ? 0 : 1;
  kest_channel *channel = kest_channel_create_from_filters(
      &exec_ctx, nullptr, filters + skip, sizeof(filters) / sizeof(filters[0]) - skip, args, 1);
  kest_exec_ctx_finish(&exec_ctx);
  return channel;
}

void kest_client_uchannel_set_connected_subchannel(kest_channel *channel,
                                                   kest_connected_subchannel *con) {
  kest_client_uchannel_set_connected_subchannel_on_element(
      kest_channel_stack_last_element(kest_channel_get_channel_stack(channel)), con);
}
