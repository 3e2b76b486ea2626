#ifndef KEST_CORE_CHANNEL_CLIENT_UCHANNEL_H
#define KEST_CORE_CHANNEL_CLIENT_UCHANNEL_H

#include "src/core/channel/channel_stack.h"
#include "src/core/client_config/subchannel.h"

/* The last filter of a channel bound to one connected subchannel given from outside
   ("client-uchannel"): no resolver, no policy. Calls made before a connection is set
   fail (there is nothing that could bring one). Its state changes only by disconnect. */
extern const kest_channel_filter kest_client_uchannel_filter;

/* elem must be a uchannel element (assertion "elem->filter ==
   &kest_client_uchannel_filter"); it takes a reference to con. */
void kest_client_uchannel_set_connected_subchannel_on_element(kest_channel_element *elem,
                                                              kest_connected_subchannel *con);

kest_connectivity_state kest_client_uchannel_check_connectivity_state(kest_exec_ctx *exec_ctx,
                                                                      kest_channel_element *elem,
                                                                      int try_to_connect);

/* As the client channel's: a one-shot watch, or with state NULL the cancel of
   on_complete's pending one. */
void kest_client_uchannel_watch_connectivity_state(kest_exec_ctx *exec_ctx,
                                                   kest_channel_element *elem,
                                                   struct kest_pollset *pollset,
                                                   kest_connectivity_state *state,
                                                   kest_closure *on_complete);

#endif
