/*
 * Routes connectivity checks and watches to whichever of the two client filters owns the given
 * channel element. The cancel call goes through the watch call, so one dispatch serves both.
 */
#include "src/core/surface/channel_connectivity_client.h"

#include "src/core/channel/client_channel.h"
#include "src/core/channel/client_uchannel.h"

bool kest_channel_client_check_connectivity(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                                            int try_to_connect, kest_connectivity_state *state) {
  // The filter's address identifies the element's kind and so which implementation may read its
  // data. Any other element leaves *state untouched.
  if (elem->filter == &kest_client_channel_filter) {
    *state = kest_client_channel_check_connectivity_state(exec_ctx, elem, try_to_connect);
    return true;
  }
  if (elem->filter == &kest_client_uchannel_filter) {
    *state = kest_client_uchannel_check_connectivity_state(exec_ctx, elem, try_to_connect);
    return true;
  }
  return false;
}

bool kest_channel_client_watch_connectivity(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                                            struct kest_pollset *pollset,
                                            kest_connectivity_state *state,
                                            kest_closure *on_complete) {
  if (elem->filter == &kest_client_channel_filter) {
    kest_client_channel_watch_connectivity_state(exec_ctx, elem, pollset, state, on_complete);
    return true;
  }
  if (elem->filter == &kest_client_uchannel_filter) {
    kest_client_uchannel_watch_connectivity_state(exec_ctx, elem, pollset, state, on_complete);
    return true;
  }
  return false;
}

bool kest_channel_client_cancel_watch(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                                      kest_closure *on_complete) {
  // A watch call with a null pollset and a null state is the cancel request, matched by
  // on_complete. It must therefore be the same closure that started the watch.
  return kest_channel_client_watch_connectivity(exec_ctx, elem, nullptr, nullptr, on_complete);
}
