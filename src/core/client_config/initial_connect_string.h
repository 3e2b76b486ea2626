#ifndef KEST_CORE_CLIENT_CONFIG_INITIAL_CONNECT_STRING_H
#define KEST_CORE_CLIENT_CONFIG_INITIAL_CONNECT_STRING_H

#include <stddef.h>

#include <kest/support/slice.h>

#include "src/core/iomgr/sockaddr.h"

/* A process-wide hook that every new subchannel calls with its own address, length and
   connect string, so that a test may redirect the address or make the connection
   start with bytes of its own. */
typedef void (*kest_set_initial_connect_string_func)(struct sockaddr **addr, size_t *addr_len,
                                                     zup_slice *initial_connect_string);

/* Calls the current hook. */
void kest_set_initial_connect_string(struct sockaddr **addr, size_t *addr_len,
                                     zup_slice *initial_connect_string);
/* Replaces the hook (tests only; no lock: set it before channels exist). */
void kest_test_set_initial_connect_string_function(kest_set_initial_connect_string_func func);
/* The default hook: changes nothing. */
void kest_set_default_initial_connect_string(struct sockaddr **addr, size_t *addr_len,
                                             zup_slice *initial_connect_string);

#endif
