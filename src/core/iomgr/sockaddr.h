#ifndef KEST_CORE_IOMGR_SOCKADDR_H
#define KEST_CORE_IOMGR_SOCKADDR_H

// The POSIX socket-address types, constants and conversions (struct sockaddr and its
// families, AF_*, htons, inet_pton, getaddrinfo) for code that handles addresses. It
// brings nothing of sockets themselves: those are the I/O manager's.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#endif
