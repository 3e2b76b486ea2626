#ifndef KEST_CORE_IOMGR_ENDPOINT_PAIR_H
#define KEST_CORE_IOMGR_ENDPOINT_PAIR_H

#include "src/core/iomgr/endpoint.h"

typedef struct kest_endpoint_pair {
  kest_endpoint *client;
  kest_endpoint *server;
} kest_endpoint_pair;

/* Two connected TCP endpoints over the IPv4 loopback; peers read "endpoint:server" and
   "endpoint:client". Any failure ends the process. */
kest_endpoint_pair kest_iomgr_create_endpoint_pair(void);

#endif
