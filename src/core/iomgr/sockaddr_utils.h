#ifndef KEST_CORE_IOMGR_SOCKADDR_UTILS_H
#define KEST_CORE_IOMGR_SOCKADDR_UTILS_H

#include "src/core/iomgr/sockaddr.h"

/* Pure helpers over raw socket addresses (family in the first 16-bit field). Ports are
   read and written in host order. */

/* 1 when addr is AF_INET6 ::ffff:a.b.c.d; then, if addr4_out is given, writes the
   equivalent AF_INET address there. addr and addr4_out must differ. */
int kest_sockaddr_is_v4mapped(const struct sockaddr *addr, struct sockaddr_in *addr4_out);

/* For an AF_INET addr writes ::ffff:a.b.c.d with the same port and returns 1; any
   other family returns 0 and writes nothing. addr and addr6_out must differ. */
int kest_sockaddr_to_v4mapped(const struct sockaddr *addr, struct sockaddr_in6 *addr6_out);

/* 1 for 0.0.0.0 or :: (v4-mapped forms included), writing the port to *port_out;
   else 0 and *port_out is untouched. */
int kest_sockaddr_is_wildcard(const struct sockaddr *addr, int *port_out);

/* port must be in 0..65535. */
void kest_sockaddr_make_wildcards(int port, struct sockaddr_in *wild4_out,
                                  struct sockaddr_in6 *wild6_out);
void kest_sockaddr_make_wildcard4(int port, struct sockaddr_in *wild_out);
void kest_sockaddr_make_wildcard6(int port, struct sockaddr_in6 *wild_out);

/* "host:port" ("[v6]:port" for IPv6) into *out, owned by the caller; other families
   print as "(sockaddr family=%d)". With normalize, a v4-mapped address prints as IPv4.
   Leaves errno as it found it. Returns the text's length. */
int kest_sockaddr_to_string(char **out, const struct sockaddr *addr, int normalize);

/* "ipv4:host:port" or "ipv6:[host]:port", owned by the caller; NULL for other
   families. */
char *kest_sockaddr_to_uri(const struct sockaddr *addr);

/* Host-order port; 1 for AF_UNIX; other families log and give 0. */
int kest_sockaddr_get_port(const struct sockaddr *addr);

/* 1 after storing port (0..65535) in an AF_INET or AF_INET6 address; other families
   log and give 0. */
int kest_sockaddr_set_port(struct sockaddr *addr, int port);

#endif
