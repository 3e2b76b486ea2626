/*
 * Keeps a reference-counted record that carries at most one load-balancing policy from its creator
 * to its readers.
 */
#include "src/core/client_config/client_config.h"

#include <kest/support/alloc.h>
#include <kest/support/log.h>

kest_client_config *kest_client_config_create(void) {
  kest_client_config *c = static_cast<kest_client_config *>(zup_malloc(sizeof(*c)));
  zup_ref_init(&c->refs, 1);
  c->lb_policy = nullptr;
  return c;
}

void kest_client_config_ref(kest_client_config *c) { zup_ref(&c->refs); }

void kest_client_config_unref(kest_exec_ctx *exec_ctx, kest_client_config *c) {
  if (!zup_unref(&c->refs)) return;
  // The record's own policy reference, taken in kest_client_config_set_lb_policy, ends with the
  // record.
  if (c->lb_policy != nullptr) kest_lb_policy_unref(exec_ctx, c->lb_policy);
  zup_free(c);
}

void kest_client_config_set_lb_policy(kest_client_config *c, kest_lb_policy *policy) {
  ZUP_ASSERT(c->lb_policy == NULL);
  if (policy != nullptr) kest_lb_policy_ref(policy);
  // Storing null leaves the slot open for a later call.
  c->lb_policy = policy;
}

kest_lb_policy *kest_client_config_get_lb_policy(kest_client_config *c) { return c->lb_policy; }
