#ifndef KEST_CORE_CLIENT_CONFIG_LB_POLICIES_ROUND_ROBIN_H
#define KEST_CORE_CLIENT_CONFIG_LB_POLICIES_ROUND_ROBIN_H

#include "src/core/client_config/lb_policy_factory.h"

/* "round_robin": calls rotate over the ready subchannels in the order they became
   ready. */
kest_lb_policy_factory *kest_round_robin_lb_factory_create(void);

#endif
