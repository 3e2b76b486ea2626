#include "src/core/surface/channel_connectivity_client.h"

// Channels have no client configuration yet: every stack takes the caller's other
// branch.

bool kest_channel_client_check_connectivity(kest_exec_ctx *, kest_channel_element *, int,
                                            kest_connectivity_state *) {
  return false;
}

bool kest_channel_client_watch_connectivity(kest_exec_ctx *, kest_channel_element *,
                                            struct kest_pollset *, kest_connectivity_state *,
                                            kest_closure *) {
  return false;
}
