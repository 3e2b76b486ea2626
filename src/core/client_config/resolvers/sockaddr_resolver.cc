/*
 * Turns a target that lists literal addresses into a resolver that needs no lookup. The target is
 * parsed once, when a factory creates the resolver: the query yields the policy name and the
 * comma-separated path yields the socket addresses, and both stay fixed from then on. After that
 * the resolver only decides when a configuration built from them is due. A next call and an error
 * report meet under mu, through the pending completion and the published flag, and completions are
 * queued on the exec_ctx.
 */
#include "src/core/client_config/resolvers/sockaddr_resolver.h"

#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/client_config/resolvers/published_config.h"

#include "src/core/support/memory.h"

namespace {

using kest::ZupString;

// A port is decimal digits only, at most 65535: no sign, blanks or trailing text.
bool ParsePort(const char *text, uint16_t *port) {
  // Without this test an empty text would skip the loop and read as port 0.
  if (*text == '\0') return false;
  unsigned value = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Testing after each digit also rules out overflow: value is at most 65535 before the
    // multiplication, so it reaches at most 655359. "65536" is refused at its last digit, when
    // 6553 becomes 65536.
    if (value > 65535) return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

struct Family {
  int af;
  const char *name;  // as the log names the scheme
};

// Host literal into addr_bytes, port into *port_out (host order); 0 after logging.
int ParsePiece(const Family &family, const char *piece, void *addr_bytes, uint16_t *port_out) {
  if (*piece == '/') piece++;
  char *host_raw = nullptr;
  char *port_raw = nullptr;
  int split = zup_split_host_port(piece, &host_raw, &port_raw);
  // Both strings get owners before the split result is tested, so every return below releases them
  // the same way.
  ZupString host(host_raw), port(port_raw);
  if (!split) return 0;
  // inet_pton returns 1 only for a literal of the given family, so host names are refused too.
  if (inet_pton(family.af, host.get(), addr_bytes) != 1) {
    zup_log(ZUP_ERROR, "invalid %s address: '%s'", family.name, host.get());
    return 0;
  }
  // The split can succeed and still leave the port null; there is no default port to fall back on.
  if (port == nullptr) {
    zup_log(ZUP_ERROR, "no port given for %s scheme", family.name);
    return 0;
  }
  if (!ParsePort(port.get(), port_out)) {
    zup_log(ZUP_ERROR, "invalid %s port: '%s'", family.name, port.get());
    return 0;
  }
  return 1;
}

// Only "lb_policy=<name>" names a policy; any other single key is ignored. Anything
// but exactly one key and one value is refused, as other malformed targets are.
bool ParseQuery(std::string_view query, const char *scheme, std::string *lb_policy_name) {
  if (query.empty()) return true;
  size_t eq = query.find('=');
  // In "lb_policy=round_robin" the '=' is at 9 and the name starts at 10. With "a=b&c=d" the
  // second '=' refuses the whole query instead of using its first pair.
  if (eq == std::string_view::npos || query.find('=', eq + 1) != std::string_view::npos) {
    zup_log(ZUP_ERROR, "invalid query for the %s scheme: '%.*s'", scheme,
            static_cast<int>(query.size()), query.data());
    return false;
  }
  if (query.substr(0, eq) == "lb_policy") *lb_policy_name = query.substr(eq + 1);
  return true;
}

}  // namespace

// Builds the address in a local and copies it out only once the piece has parsed, so a failure
// leaves *addr and *len untouched.
int kest_parse_ipv4(const char *piece, struct sockaddr_storage *addr, size_t *len) {
  struct sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  uint16_t port = 0;
  if (!ParsePiece({AF_INET, "ipv4"}, piece, &in.sin_addr, &port)) return 0;
  // ParsePiece gives the port in host order, while a sockaddr holds it in network order.
  in.sin_port = htons(port);
  // The storage is larger than a sockaddr_in; clearing it all leaves no undefined bytes for the
  // later copies of the whole struct.
  memset(addr, 0, sizeof(*addr));
  memcpy(addr, &in, sizeof(in));
  *len = sizeof(in);
  return 1;
}

// Takes the same steps as kest_parse_ipv4; the flow information and scope id stay 0 from the
// memset.
int kest_parse_ipv6(const char *piece, struct sockaddr_storage *addr, size_t *len) {
  struct sockaddr_in6 in6;
  memset(&in6, 0, sizeof(in6));
  in6.sin6_family = AF_INET6;
  uint16_t port = 0;
  if (!ParsePiece({AF_INET6, "ipv6"}, piece, &in6.sin6_addr, &port)) return 0;
  in6.sin6_port = htons(port);
  memset(addr, 0, sizeof(*addr));
  memcpy(addr, &in6, sizeof(in6));
  *len = sizeof(in6);
  return 1;
}

// Collects the policy and addresses in locals and allocates the outputs only after the last piece
// has parsed, so an error in any piece leaves nothing to free. The uri's authority, path and query
// must be non-null strings.
int kest_sockaddr_uri_parse(const kest_uri *uri, const char *scheme,
                            kest_sockaddr_piece_parser parse, char **lb_policy_name,
                            struct sockaddr_storage **addrs, size_t **addrs_len,
                            size_t *num_addrs) {
  if (uri->authority[0] != '\0') {
    zup_log(ZUP_ERROR, "authority based uri's not supported by the %s scheme", scheme);
    return 0;
  }
  std::string policy = "pick_first";
  if (!ParseQuery(uri->query, scheme, &policy)) return 0;

  std::vector<struct sockaddr_storage> parsed;
  std::vector<size_t> lengths;
  std::string_view path = uri->path;
  for (;;) {
    size_t comma = path.find(',');
    std::string piece(path.substr(0, comma));
    struct sockaddr_storage addr;
    size_t len = 0;
    if (!parse(piece.c_str(), &addr, &len)) return 0;
    parsed.push_back(addr);
    lengths.push_back(len);
    if (comma == std::string_view::npos) break;
    path.remove_prefix(comma + 1);
  }

  *num_addrs = parsed.size();
  *addrs = static_cast<struct sockaddr_storage *>(zup_malloc(sizeof(**addrs) * parsed.size()));
  memcpy(*addrs, parsed.data(), sizeof(**addrs) * parsed.size());
  *addrs_len = static_cast<size_t *>(zup_malloc(sizeof(**addrs_len) * lengths.size()));
  memcpy(*addrs_len, lengths.data(), sizeof(**addrs_len) * lengths.size());
  *lb_policy_name = zup_strdup(policy.c_str());
  return 1;
}

namespace {

// The factory, policy name and addresses do not change after creation; mu guards published,
// next_completion and target_config.
struct sockaddr_resolver {
  // Must stay the first member, because sr_of casts the base pointer straight to the record.
  kest_resolver base;
  kest_subchannel_factory *subchannel_factory;
  char *lb_policy_name;
  struct sockaddr_storage *addrs;
  size_t *addrs_len;
  size_t num_addrs;
  zup_mu mu;
  // Set once a configuration has been handed out; an error report clears it, which makes the same
  // addresses due again.
  int published;
  // Null when no next is waiting; target_config is meaningful only while this is set.
  kest_closure *next_completion;
  kest_client_config **target_config;
};

sockaddr_resolver *sr_of(kest_resolver *resolver) {
  return reinterpret_cast<sockaddr_resolver *>(resolver);
}

// Call with mu held. The first next after creation finishes at once; a second one waits here until
// sr_channel_saw_error clears published.
void MaybeFinishNextLocked(kest_exec_ctx *exec_ctx, sockaddr_resolver *r) {
  if (r->next_completion == nullptr || r->published) return;
  std::vector<const struct sockaddr *> addrs;
  for (size_t i = 0; i < r->num_addrs; i++) {
    addrs.push_back(reinterpret_cast<const struct sockaddr *>(&r->addrs[i]));
  }
  r->published = 1;
  *r->target_config = kest_resolver_make_config(exec_ctx, r->subchannel_factory, r->lb_policy_name,
                                                addrs.data(), r->addrs_len, r->num_addrs);
  // Queued rather than called, since mu is held here and the closure may ask for the next
  // configuration.
  kest_exec_ctx_enqueue(exec_ctx, r->next_completion, true, nullptr);
  r->next_completion = nullptr;
}

void sr_destroy(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  sockaddr_resolver *r = sr_of(resolver);
  zup_mu_destroy(&r->mu);
  kest_subchannel_factory_unref(exec_ctx, r->subchannel_factory);
  zup_free(r->addrs);
  zup_free(r->addrs_len);
  zup_free(r->lb_policy_name);
  zup_free(r);
}

// Finishes a waiting next with a null configuration. Its closure still gets success true, so the
// caller must look at the configuration to notice the shutdown.
void sr_shutdown(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  sockaddr_resolver *r = sr_of(resolver);
  zup_mu_lock(&r->mu);
  if (r->next_completion != nullptr) {
    *r->target_config = nullptr;
    kest_exec_ctx_enqueue(exec_ctx, r->next_completion, true, nullptr);
    r->next_completion = nullptr;
  }
  zup_mu_unlock(&r->mu);
}

void sr_channel_saw_error(kest_exec_ctx *exec_ctx, kest_resolver *resolver) {
  sockaddr_resolver *r = sr_of(resolver);
  zup_mu_lock(&r->mu);
  // A waiting next gets a new configuration right away; with none waiting, the cleared flag lets
  // the following next finish at once.
  r->published = 0;
  MaybeFinishNextLocked(exec_ctx, r);
  zup_mu_unlock(&r->mu);
}

void sr_next(kest_exec_ctx *exec_ctx, kest_resolver *resolver, kest_client_config **target_config,
             kest_closure *on_complete) {
  sockaddr_resolver *r = sr_of(resolver);
  zup_mu_lock(&r->mu);
  // One next at a time: a second would overwrite the first one's closure, which would then never
  // run.
  ZUP_ASSERT(!r->next_completion);
  r->next_completion = on_complete;
  r->target_config = target_config;
  MaybeFinishNextLocked(exec_ctx, r);
  zup_mu_unlock(&r->mu);
}

const kest_resolver_vtable sockaddr_resolver_vtable = {sr_destroy, sr_shutdown,
                                                       sr_channel_saw_error, sr_next};

kest_resolver *CreateSockaddrResolver(kest_resolver_args *args, const char *scheme,
                                      kest_sockaddr_piece_parser parse) {
  char *lb_policy_name = nullptr;
  struct sockaddr_storage *addrs = nullptr;
  size_t *addrs_len = nullptr;
  size_t num_addrs = 0;
  if (!kest_sockaddr_uri_parse(args->uri, scheme, parse, &lb_policy_name, &addrs, &addrs_len,
                               &num_addrs)) {
    // A failed parse hands over nothing, so there is nothing to release.
    return nullptr;
  }
  sockaddr_resolver *r = static_cast<sockaddr_resolver *>(zup_malloc(sizeof(*r)));
  memset(r, 0, sizeof(*r));
  // The record takes over the three parsed buffers; sr_destroy frees them.
  r->lb_policy_name = lb_policy_name;
  r->addrs = addrs;
  r->addrs_len = addrs_len;
  r->num_addrs = num_addrs;
  r->subchannel_factory = args->subchannel_factory;
  kest_subchannel_factory_ref(r->subchannel_factory);
  zup_mu_init(&r->mu);
  kest_resolver_init(&r->base, &sockaddr_resolver_vtable);
  return &r->base;
}

// The factories are static objects, so counting references to them would serve no purpose.
void sr_factory_ref(kest_resolver_factory *) {}
void sr_factory_unref(kest_resolver_factory *) {}

kest_resolver *ipv4_create_resolver(kest_resolver_factory *, kest_resolver_args *args) {
  return CreateSockaddrResolver(args, "ipv4", kest_parse_ipv4);
}

kest_resolver *ipv6_create_resolver(kest_resolver_factory *, kest_resolver_args *args) {
  return CreateSockaddrResolver(args, "ipv6", kest_parse_ipv6);
}

const kest_resolver_factory_vtable ipv4_factory_vtable = {
    sr_factory_ref, sr_factory_unref, ipv4_create_resolver,
    kest_resolver_default_authority_from_path, "ipv4"};
kest_resolver_factory ipv4_resolver_factory = {&ipv4_factory_vtable};

const kest_resolver_factory_vtable ipv6_factory_vtable = {
    sr_factory_ref, sr_factory_unref, ipv6_create_resolver,
    kest_resolver_default_authority_from_path, "ipv6"};
kest_resolver_factory ipv6_resolver_factory = {&ipv6_factory_vtable};

}  // namespace

// Each call returns the same static factory, so the caller has nothing to free.
kest_resolver_factory *kest_ipv4_resolver_factory_create(void) { return &ipv4_resolver_factory; }

kest_resolver_factory *kest_ipv6_resolver_factory_create(void) { return &ipv6_resolver_factory; }
