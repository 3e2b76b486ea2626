#ifndef KEST_CORE_CLIENT_CONFIG_CONNECTOR_H
#define KEST_CORE_CLIENT_CONFIG_CONNECTOR_H

#include <stddef.h>

#include <kest/support/slice.h>
#include <kest/support/time.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/closure.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset_set.h"
#include "src/core/iomgr/sockaddr.h"
#include "src/core/transport/transport.h"

/* Makes the transports of one subchannel, one attempt at a time. Each kind puts this
   record first. */
typedef struct kest_connector kest_connector;
typedef struct kest_connector_vtable kest_connector_vtable;

struct kest_connector {
  const kest_connector_vtable *vtable;
};

/* What the subchannel asks for; read during connect only. */
typedef struct kest_connect_in_args {
  kest_pollset_set *interested_parties;
  const struct sockaddr *addr;
  size_t addr_len;
  /* Bytes to write before the transport's own (empty by default). */
  zup_slice initial_connect_string;
  zup_timespec deadline; /* monotonic */
  const kest_channel_args *channel_args;
} kest_connect_in_args;

/* Filled by the connector. On failure every field is zero (transport NULL). */
typedef struct kest_connect_out_args {
  kest_transport *transport;
  /* zup_malloc'd; ownership passes to the subchannel. */
  const kest_channel_filter **filters;
  size_t num_filters;
  /* Owned by the connector, valid only while notify runs. */
  const kest_channel_args *channel_args;
} kest_connect_out_args;

struct kest_connector_vtable {
  void (*ref)(kest_connector *connector);
  /* The kind frees itself at zero. */
  void (*unref)(kest_exec_ctx *exec_ctx, kest_connector *connector);
  /* Gives up a connect in progress where the kind can; notify still runs once. */
  void (*shutdown)(kest_exec_ctx *exec_ctx, kest_connector *connector);
  /* Starts one attempt. When it ends, out is filled and notify runs with success 1
     either way: a NULL transport is the failure. */
  void (*connect)(kest_exec_ctx *exec_ctx, kest_connector *connector,
                  const kest_connect_in_args *in, kest_connect_out_args *out, kest_closure *notify);
};

void kest_connector_ref(kest_connector *connector);
void kest_connector_unref(kest_exec_ctx *exec_ctx, kest_connector *connector);
void kest_connector_connect(kest_exec_ctx *exec_ctx, kest_connector *connector,
                            const kest_connect_in_args *in, kest_connect_out_args *out,
                            kest_closure *notify);
void kest_connector_shutdown(kest_exec_ctx *exec_ctx, kest_connector *connector);

#endif
