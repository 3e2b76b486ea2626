/*
 * Keeps one process-wide settings record behind a mutex and hands out whole copies, so the hosts
 * and timeouts a reader gets belong to the same update. The record is built from fixed defaults on
 * first use. A replacement is checked as a whole before it is stored, so a refused one leaves the
 * current settings untouched.
 */
#include "src/core/security/credentials_hosts.h"

#include <string.h>

#include <mutex>

namespace {

std::mutex g_mu;

kest_credentials_hosts make_defaults() {
  kest_credentials_hosts h;
  memset(&h, 0, sizeof(h));
  // Names under the reserved ".internal" suffix, so that nothing leaves a private
  // network by default.
  kest_credentials_hosts_copy(h.metadata_host, "metadata");
  kest_credentials_hosts_copy(h.probe_host, "metadata.ulvane.internal");
  kest_credentials_hosts_copy(h.token_host, "oauth2.ulvane.internal");
  kest_credentials_hosts_copy(h.jwt_email_domain, "sa.ulvane.internal");
  kest_credentials_hosts_copy(h.jwt_key_host, "keys.ulvane.internal");
  h.fetch_timeout = zup_time_from_seconds(60, ZUP_TIMESPAN);
  h.probe_timeout = zup_time_from_seconds(1, ZUP_TIMESPAN);
  return h;
}

// Returns a reference to the shared record itself, so callers hold g_mu for as long as they use
// it.
kest_credentials_hosts &current() {
  static kest_credentials_hosts hosts = make_defaults();
  return hosts;
}

bool field_ok(const char *field) {
  // The bounded scan stops at the end of the field: an unterminated one gives n = 256 and fails,
  // while 255 characters plus the terminator pass.
  const size_t n = strnlen(field, KEST_CREDENTIALS_HOST_MAX);
  return n > 0 && n < KEST_CREDENTIALS_HOST_MAX;
}

}  // namespace

int kest_credentials_hosts_copy(char *field, const char *text) {
  const size_t n = strlen(text);
  // n leaves out the terminator, so 256 characters are refused and the field keeps its old text.
  if (n >= KEST_CREDENTIALS_HOST_MAX) return 0;
  memcpy(field, text, n + 1);
  return 1;
}

kest_credentials_hosts kest_credentials_hosts_default(void) { return make_defaults(); }

kest_credentials_hosts kest_credentials_hosts_get(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  return current();
}

int kest_credentials_hosts_set(const kest_credentials_hosts *hosts) {
  // Validation runs on this private copy before the lock is taken, so the caller's record is read
  // just once.
  kest_credentials_hosts next = hosts != nullptr ? *hosts : make_defaults();
  if (!field_ok(next.metadata_host) || !field_ok(next.probe_host) || !field_ok(next.token_host) ||
      !field_ok(next.jwt_email_domain) || !field_ok(next.jwt_key_host) ||
      next.fetch_timeout.clock_type != ZUP_TIMESPAN ||
      next.probe_timeout.clock_type != ZUP_TIMESPAN) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  current() = next;
  return 1;
}
