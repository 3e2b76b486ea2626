/* The authentication-context interface through C, linked against the shared library
   alone: iterators are plain values, and a missing context reads as an unauthenticated
   peer with no properties. */
#include <kest/kest_security.h>

#include <stdio.h>
#include <string.h>

#include "check.h"

static size_t count(kest_auth_property_iterator it) {
  size_t n = 0;
  while (n < 16 && kest_auth_property_iterator_next(&it) != NULL) n++;
  return n;
}

int main(void) {
  kest_auth_property_iterator it = kest_auth_context_property_iterator(NULL);
  kest_auth_property_iterator zero = {NULL, 0, NULL};

  CHECK(it.ctx == NULL && it.index == 0 && it.name == NULL);
  CHECK(kest_auth_property_iterator_next(&it) == NULL);
  CHECK(kest_auth_property_iterator_next(NULL) == NULL);
  CHECK(count(zero) == 0);
  CHECK(count(kest_auth_context_find_properties_by_name(NULL, "x509_common_name")) == 0);
  it = kest_auth_context_find_properties_by_name(NULL, "x509_common_name");
  CHECK(it.name == NULL);
  CHECK(count(kest_auth_context_peer_identity(NULL)) == 0);
  CHECK(kest_auth_context_peer_is_authenticated(NULL) == 0);
  CHECK(kest_auth_context_peer_identity_property_name(NULL) == NULL);
  CHECK(kest_auth_context_set_peer_identity_property_name(NULL, "x509_common_name") == 0);
  kest_auth_context_release(NULL);
  return check_finish();
}
