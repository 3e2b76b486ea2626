#ifndef KEST_CORE_IOMGR_TCP_SERVER_H
#define KEST_CORE_IOMGR_TCP_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/endpoint.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"
#include "src/core/iomgr/sockaddr.h"

typedef struct kest_tcp_server kest_tcp_server;

/* Where an accepted connection came from: the listener's position among the added
   ports; fd_index is always 0 on this platform. */
typedef struct kest_tcp_accept_origin {
  kest_tcp_server *server;
  uint32_t port_index;
  uint32_t fd_index;
} kest_tcp_accept_origin;

/* The callback owns ep. */
typedef void (*kest_tcp_accept_cb)(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *ep,
                                   kest_tcp_accept_origin *acceptor);

/* One reference, no listeners, not started. shutdown_complete (may be NULL) is queued
   once the server has been freed. */
kest_tcp_server *kest_tcp_server_create(kest_closure *shutdown_complete);

/* Opens a dual-stack listener on addr (IPv4 and wildcards become [::] forms). Port 0
   reuses the port of an earlier listener when there is one. Returns the bound port, or
   -1 after logging. Only before start. */
int kest_tcp_server_add_port(kest_tcp_server *s, const struct sockaddr *addr, size_t addr_len);

/* Starts accepting on every listener; on_accept_cb runs for every connection. The
   pollsets are not used on this platform. */
void kest_tcp_server_start(kest_exec_ctx *exec_ctx, kest_tcp_server *s, kest_pollset **pollsets,
                           size_t pollset_count, kest_tcp_accept_cb on_accept_cb, void *arg);

kest_tcp_server *kest_tcp_server_ref(kest_tcp_server *s);

/* Runs (success 1) when the last reference is dropped. */
void kest_tcp_server_shutdown_starting_add(kest_tcp_server *s, kest_closure *shutdown_starting);

/* Drops a reference; the last one shuts every listener down and frees the server once
   each pending accept has ended. exec_ctx may be NULL. */
void kest_tcp_server_unref(kest_exec_ctx *exec_ctx, kest_tcp_server *s);

/* 1 when a listener exists at port_index. */
int kest_tcp_server_port_fd_count(kest_tcp_server *s, uint32_t port_index);

/* A new descriptor of that listener's socket (the caller closes it), or -1. */
int kest_tcp_server_port_fd(kest_tcp_server *s, uint32_t port_index, uint32_t fd_index);

#endif
