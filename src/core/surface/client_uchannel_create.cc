#include "src/core/surface/client_uchannel_create.h"

#include "src/core/channel/client_uchannel.h"
#include "src/core/surface/channel.h"

kest_channel *kest_client_uchannel_create(kest_subchannel *, const kest_channel_args *args) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  const kest_channel_filter *filters[] = {&kest_client_uchannel_filter};
  kest_channel *channel = kest_channel_create_from_filters(
      &exec_ctx, nullptr, filters, sizeof(filters) / sizeof(filters[0]), args, 1);
  kest_exec_ctx_finish(&exec_ctx);
  return channel;
}

void kest_client_uchannel_set_connected_subchannel(kest_channel *channel,
                                                   kest_connected_subchannel *con) {
  kest_client_uchannel_set_connected_subchannel_on_element(
      kest_channel_stack_last_element(kest_channel_get_channel_stack(channel)), con);
}
