#ifndef KEST_CORE_CLIENT_CONFIG_LB_POLICIES_PICK_FIRST_H
#define KEST_CORE_CLIENT_CONFIG_LB_POLICIES_PICK_FIRST_H

#include "src/core/client_config/lb_policy_factory.h"

/* "pick_first": every call uses the first subchannel that becomes ready. */
kest_lb_policy_factory *kest_pick_first_lb_factory_create(void);

#endif
