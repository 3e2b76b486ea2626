#ifndef KEST_CORE_CLIENT_CONFIG_RESOLVERS_SOCKADDR_RESOLVER_H
#define KEST_CORE_CLIENT_CONFIG_RESOLVERS_SOCKADDR_RESOLVER_H

#include <stddef.h>

#include "src/core/client_config/resolver_factory.h"
#include "src/core/client_config/uri_parser.h"
#include "src/core/iomgr/sockaddr.h"

/* The address lists of the "ipv4" and "ipv6" schemes: scheme:host:port[,host:port...]
   with an optional query lb_policy=<name>. */

/* One piece of the list, "host:port" ("[host]:port" for ipv6), one leading '/'
   allowed. Fills *addr (zeroed first) and *len and returns 1; returns 0 after logging
   why, or silently when the piece does not split into host and port. */
typedef int (*kest_sockaddr_piece_parser)(const char *piece, struct sockaddr_storage *addr,
                                          size_t *len);
int kest_parse_ipv4(const char *piece, struct sockaddr_storage *addr, size_t *len);
int kest_parse_ipv6(const char *piece, struct sockaddr_storage *addr, size_t *len);

/* Splits uri (of the given scheme, for the log) into its policy name ("pick_first"
   unless the query names one) and its addresses, each parsed with parse. On success
   returns 1 and hands over *lb_policy_name, *addrs and *addrs_len (zup_free each) with
   *num_addrs entries; on failure returns 0 after logging and sets nothing. */
int kest_sockaddr_uri_parse(const kest_uri *uri, const char *scheme,
                            kest_sockaddr_piece_parser parse, char **lb_policy_name,
                            struct sockaddr_storage **addrs, size_t **addrs_len, size_t *num_addrs);

/* The factories of the "ipv4" and "ipv6" schemes (static; ref and unref do nothing). Their
   resolvers publish one configuration at the first next and again after each error. */
kest_resolver_factory *kest_ipv4_resolver_factory_create(void);
kest_resolver_factory *kest_ipv6_resolver_factory_create(void);

#endif
