#ifndef KEST_CORE_CLIENT_CONFIG_SUBCHANNEL_FACTORY_H
#define KEST_CORE_CLIENT_CONFIG_SUBCHANNEL_FACTORY_H

#include <stddef.h>

#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/sockaddr.h"

typedef struct kest_subchannel kest_subchannel;

/* Makes the subchannels of a channel's configurations; each kind puts this first. */
typedef struct kest_subchannel_factory kest_subchannel_factory;
typedef struct kest_subchannel_factory_vtable kest_subchannel_factory_vtable;

struct kest_subchannel_factory {
  const kest_subchannel_factory_vtable *vtable;
};

typedef struct kest_subchannel_args {
  /* Filters above the connection (copied). */
  const kest_channel_filter **filters;
  size_t filter_count;
  /* Copied by the subchannel. */
  const kest_channel_args *args;
  const struct sockaddr *addr;
  size_t addr_len;
} kest_subchannel_args;

struct kest_subchannel_factory_vtable {
  void (*ref)(kest_subchannel_factory *factory);
  void (*unref)(kest_exec_ctx *exec_ctx, kest_subchannel_factory *factory);
  /* A new subchannel with one strong reference for the caller. */
  kest_subchannel *(*create_subchannel)(kest_exec_ctx *exec_ctx, kest_subchannel_factory *factory,
                                        kest_subchannel_args *args);
};

void kest_subchannel_factory_ref(kest_subchannel_factory *factory);
void kest_subchannel_factory_unref(kest_exec_ctx *exec_ctx, kest_subchannel_factory *factory);
kest_subchannel *kest_subchannel_factory_create_subchannel(kest_exec_ctx *exec_ctx,
                                                           kest_subchannel_factory *factory,
                                                           kest_subchannel_args *args);

#endif
