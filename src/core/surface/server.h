#ifndef KEST_CORE_SURFACE_SERVER_H
#define KEST_CORE_SURFACE_SERVER_H

#include <stddef.h>

#include <kest/kest.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/transport/transport.h"

/* The first element of every server channel: matches each incoming call to a registered
   method (or the unregistered queue) and hands it to a waiting request. */
extern const kest_channel_filter kest_server_filter;

/* A server whose channels run filters, in order, after the server filter. Never NULL;
   the library must be initialised. */
kest_server *kest_server_create_from_filters(const kest_channel_filter **filters,
                                             size_t filter_count, const kest_channel_args *args);

/* Turns one accepted transport (whose reference passes to the server) into a server
   channel: [server filters, extra_filters, connected]. A transport set up while the
   server shuts down is disconnected at once. */
void kest_server_setup_transport(kest_exec_ctx *exec_ctx, kest_server *server,
                                 kest_transport *transport,
                                 const kest_channel_filter **extra_filters,
                                 size_t num_extra_filters, const kest_channel_args *args);

/* The server's own arguments (not a copy), valid while the server lives. */
const kest_channel_args *kest_server_get_channel_args(kest_server *server);

/* A listener (a port) delivering transports. start begins accepting with the server's
   queue pollsets; destroy stops accepting and must eventually schedule done, only once
   nothing of the listener can reach the server any more. Listeners are added before
   kest_server_start; the newest starts first. */
typedef void (*kest_server_listener_start)(kest_exec_ctx *exec_ctx, kest_server *server, void *arg,
                                           kest_pollset **pollsets, size_t pollset_count);
typedef void (*kest_server_listener_destroy)(kest_exec_ctx *exec_ctx, kest_server *server,
                                             void *arg, kest_closure *done);
void kest_server_add_listener(kest_exec_ctx *exec_ctx, kest_server *server, void *arg,
                              kest_server_listener_start start,
                              kest_server_listener_destroy destroy);

/* 1 while at least one server channel is alive. */
int kest_server_has_open_connections(kest_server *server);

#endif
