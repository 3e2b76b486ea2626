/*
 * Forwards each call through one function pointer, preset to an empty function that leaves the
 * caller's arguments alone. The pointer is called without a null check, so an installed function
 * must not be null.
 */
#include "src/core/client_config/initial_connect_string.h"

namespace {
kest_set_initial_connect_string_func g_set_initial_connect_string =
    kest_set_default_initial_connect_string;
}  // namespace

void kest_set_default_initial_connect_string(struct sockaddr **, size_t *, zup_slice *) {}

void kest_set_initial_connect_string(struct sockaddr **addr, size_t *addr_len,
                                     zup_slice *initial_connect_string) {
  g_set_initial_connect_string(addr, addr_len, initial_connect_string);
}

void kest_test_set_initial_connect_string_function(kest_set_initial_connect_string_func func) {
  g_set_initial_connect_string = func;
}
