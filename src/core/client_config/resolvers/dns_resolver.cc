/*
 * Resolves a host name into client configurations and hands them to the channel, one for each next
 * call. A next or a channel error starts a lookup, OnResolved turns the addresses into a
 * configuration and raises resolved_version, and a waiting next finishes once that version differs
 * from the published one. The lock guards the lookup flag, the versions, the waiting closure and
 * the stored configuration. A running lookup holds a reference, so the resolver outlives it.
 */
#include "src/core/client_config/resolvers/dns_resolver.h"

#include <string.h>

#include <vector>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/client_config/resolvers/published_config.h"
#include "src/core/iomgr/resolve_address.h"

namespace {

struct dns_resolver {
  kest_resolver base;
  char *name;
  char *default_port;
  kest_subchannel_factory *subchannel_factory;
  char *lb_policy_name;

  zup_mu mu;
  int resolving;
  // Both versions start at 0, meaning nothing to publish. After the first lookup resolved_version
  // is 1 and published_version still 0, so a next finishes and makes them equal; the following
  // next waits for another lookup.
  int published_version;
  int resolved_version;
  kest_closure *next_completion;
  kest_client_config **target_config;
  kest_client_config *resolved_config; /* one reference, or NULL */
};

dns_resolver *dns_of(kest_resolver *resolver) { return reinterpret_cast<dns_resolver *>(resolver); }

void MaybeFinishNextLocked(kest_exec_ctx *exec_ctx, dns_resolver *r) {
  if (r->next_completion == nullptr || r->resolved_version == r->published_version) return;
  *r->target_config = r->resolved_config;
  // The stored configuration keeps its reference, and the caller gets one of its own.
  if (r->resolved_config != nullptr) kest_client_config_ref(r->resolved_config);
  kest_exec_ctx_enqueue(exec_ctx, r->next_completion, true, nullptr);
  r->next_completion = nullptr;
  r->published_version = r->resolved_version;
}

void OnResolved(kest_exec_ctx *exec_ctx, void *arg, kest_resolved_addresses *addresses) {
  dns_resolver *r = static_cast<dns_resolver *>(arg);
  kest_client_config *config = nullptr;
  if (addresses != nullptr) {
    std::vector<const struct sockaddr *> addrs;
    std::vector<size_t> lens;
    for (size_t i = 0; i < addresses->address_count; i++) {
      addrs.push_back(reinterpret_cast<const struct sockaddr *>(addresses->addresses[i].addr));
      lens.push_back(addresses->addresses[i].len);
    }
    config = kest_resolver_make_config(exec_ctx, r->subchannel_factory, r->lb_policy_name,
                                       addrs.data(), lens.data(), addrs.size());
    kest_resolved_addresses_destroy(addresses);
  }
  // The new configuration is built before the lock is taken and the old one released after it is
  // dropped, so making subchannels and tearing down a policy happen without mu.
  zup_mu_lock(&r->mu);
  ZUP_ASSERT(r->resolving);
  r->resolving = 0;
  kest_client_config *old = r->resolved_config;
  r->resolved_config = config;
  // Failed lookups count too, so a waiting next is finished with a null configuration instead of
  // hanging.
  r->resolved_version++;
  MaybeFinishNextLocked(exec_ctx, r);
  zup_mu_unlock(&r->mu);
  if (old != nullptr) kest_client_config_unref(exec_ctx, old);
  // Gives back the lookup's reference; r may be gone after this line.
  kest_resolver_unref(exec_ctx, &r->base);
}

void StartResolvingLocked(dns_resolver *r) {
  kest_resolver_ref(&r->base);  // held by the lookup
  ZUP_ASSERT(!r->resolving);
  r->resolving = 1;
  kest_resolve_address(r->name, r->default_port, OnResolved, r);
}

void dns_destroy(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  dns_resolver *r = dns_of(resolver);
  zup_mu_destroy(&r->mu);
  if (r->resolved_config != nullptr) kest_client_config_unref(exec_ctx, r->resolved_config);
  kest_subchannel_factory_unref(exec_ctx, r->subchannel_factory);
  zup_free(r->name);
  zup_free(r->default_port);
  zup_free(r->lb_policy_name);
  zup_free(r);
}

void dns_shutdown(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  dns_resolver *r = dns_of(resolver);
  zup_mu_lock(&r->mu);
  // A running lookup is not cancelled: if no new next has come, it later finds no waiting closure
  // and just stores its result.
  if (r->next_completion != nullptr) {
    *r->target_config = nullptr;
    kest_exec_ctx_enqueue(exec_ctx, r->next_completion, true, nullptr);
    r->next_completion = nullptr;
  }
  zup_mu_unlock(&r->mu);
}

void dns_channel_saw_error(kest_exec_ctx *, kest_resolver *resolver) {
  dns_resolver *r = dns_of(resolver);
  zup_mu_lock(&r->mu);
  // An error reported during a lookup is folded into it, since StartResolvingLocked asserts that
  // none is running.
  if (!r->resolving) StartResolvingLocked(r);
  zup_mu_unlock(&r->mu);
}

void dns_next(kest_exec_ctx *exec_ctx, kest_resolver *resolver, kest_client_config **target_config,
              kest_closure *on_complete) {
  dns_resolver *r = dns_of(resolver);
  zup_mu_lock(&r->mu);
  ZUP_ASSERT(!r->next_completion);
  r->next_completion = on_complete;
  r->target_config = target_config;
  // Only a next that comes before any result starts a lookup. Later ones take an unpublished
  // result at once, or wait for a lookup started by a channel error.
  if (r->resolved_version == 0 && !r->resolving) {
    StartResolvingLocked(r);
  } else {
    MaybeFinishNextLocked(exec_ctx, r);
  }
  zup_mu_unlock(&r->mu);
}

const kest_resolver_vtable dns_resolver_vtable = {dns_destroy, dns_shutdown, dns_channel_saw_error,
                                                  dns_next};

void dns_factory_ref(kest_resolver_factory *) {}
void dns_factory_unref(kest_resolver_factory *) {}

kest_resolver *dns_create(kest_resolver_factory *, kest_resolver_args *args) {
  if (args->uri->authority[0] != '\0') {
    zup_log(ZUP_ERROR, "authority based dns uri's not supported");
    return nullptr;
  }
  const char *path = args->uri->path;
  if (path[0] == '/') path++;
  dns_resolver *r = static_cast<dns_resolver *>(zup_malloc(sizeof(*r)));
  // Zero makes both versions equal and leaves no waiting closure or configuration, which is the
  // state the first next starts from.
  memset(r, 0, sizeof(*r));
  kest_resolver_init(&r->base, &dns_resolver_vtable);
  r->name = zup_strdup(path);
  r->default_port = zup_strdup("https");
  r->subchannel_factory = args->subchannel_factory;
  kest_subchannel_factory_ref(r->subchannel_factory);
  r->lb_policy_name = zup_strdup("pick_first");
  zup_mu_init(&r->mu);
  return &r->base;
}

const kest_resolver_factory_vtable dns_factory_vtable = {
    dns_factory_ref, dns_factory_unref, dns_create, kest_resolver_default_authority_from_path,
    "dns"};
kest_resolver_factory dns_resolver_factory = {&dns_factory_vtable};

}  // namespace

kest_resolver_factory *kest_dns_resolver_factory_create(void) { return &dns_resolver_factory; }
