/*
 * Keeps the registered policy factories in a fixed array and makes policies by name with a linear
 * search. Registration fills slots from the front, so the entries below the count are the valid
 * ones, each holding one factory reference until shutdown.
 */
#include "src/core/client_config/lb_policy_registry.h"

#include <string.h>

#include <kest/support/log.h>

namespace {

// Two policies exist; the rest leaves room for applications and tests without growth
// (the table is read without a lock).
constexpr int MAX_POLICIES = 10;

kest_lb_policy_factory *g_all_of_the_lb_policies[MAX_POLICIES];
int g_number_of_lb_policies = 0;

}  // namespace

void kest_lb_policy_registry_init(kest_lb_policy_factory *) { g_number_of_lb_policies = 0; }

void kest_lb_policy_registry_shutdown(void) {
  for (int i = 0; i < g_number_of_lb_policies; i++) {
    kest_lb_policy_factory_unref(g_all_of_the_lb_policies[i]);
  }
  // Searches stop at the count, so resetting it hides the pointers still in the array.
  g_number_of_lb_policies = 0;
}

void kest_register_lb_policy(kest_lb_policy_factory *factory) {
  for (int i = 0; i < g_number_of_lb_policies; i++) {
    // Unique names mean that a lookup has at most one match, whatever the order of registration.
    ZUP_ASSERT(0 != strcmp(factory->vtable->name, g_all_of_the_lb_policies[i]->vtable->name));
  }
  ZUP_ASSERT(g_number_of_lb_policies != MAX_POLICIES);
  kest_lb_policy_factory_ref(factory);
  g_all_of_the_lb_policies[g_number_of_lb_policies++] = factory;
}

kest_lb_policy *kest_lb_policy_create(const char *name, kest_lb_policy_args *args) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < g_number_of_lb_policies; i++) {
    if (strcmp(name, g_all_of_the_lb_policies[i]->vtable->name) == 0) {
      return kest_lb_policy_factory_create_lb_policy(g_all_of_the_lb_policies[i], args);
    }
  }
  return nullptr;
}
