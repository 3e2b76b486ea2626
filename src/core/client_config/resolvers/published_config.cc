/*
 * Builds a configuration from a list of addresses by asking for one subchannel per address and
 * putting one policy over them. The configuration is returned even without a policy, which happens
 * when no subchannel could be made or the policy could not be created.
 */
#include "src/core/client_config/resolvers/published_config.h"

#include <string.h>

#include <vector>

#include <kest/support/log.h>

#include "src/core/client_config/lb_policy_registry.h"

kest_client_config *kest_resolver_make_config(kest_exec_ctx *exec_ctx,
                                              kest_subchannel_factory *factory,
                                              const char *lb_policy_name,
                                              const struct sockaddr *const *addrs,
                                              const size_t *addrs_len, size_t num_addrs) {
  kest_client_config *config = kest_client_config_create();
  std::vector<kest_subchannel *> subchannels;
  for (size_t i = 0; i < num_addrs; i++) {
    kest_subchannel_args args;
    memset(&args, 0, sizeof(args));
    args.addr = addrs[i];
    args.addr_len = addrs_len[i];
    kest_subchannel *sc = kest_subchannel_factory_create_subchannel(exec_ctx, factory, &args);
    // An address that gives no subchannel is skipped, so the policy may get fewer than num_addrs.
    if (sc != nullptr) subchannels.push_back(sc);
  }
  if (subchannels.empty()) return config;
  // The policy copies this array and takes over the references, so they are released here only
  // when creation fails.
  kest_lb_policy_args lb_args = {subchannels.data(), subchannels.size()};
  kest_lb_policy *policy = kest_lb_policy_create(lb_policy_name, &lb_args);
  if (policy == nullptr) {
    // Nobody else would own them.
    zup_log(ZUP_ERROR, "unknown load balancing policy '%s'", lb_policy_name);
    for (kest_subchannel *sc : subchannels) kest_subchannel_unref(exec_ctx, sc);
    return config;
  }
  kest_client_config_set_lb_policy(config, policy);
  // Drops the creation reference, leaving the policy to the one the configuration holds.
  kest_lb_policy_unref(exec_ctx, policy);
  return config;
}
