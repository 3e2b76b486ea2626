#ifndef KEST_CORE_SECURITY_CREDENTIALS_HOSTS_H
#define KEST_CORE_SECURITY_CREDENTIALS_HOSTS_H

#include <kest/support/time.h>

/* Where token and key requests go, and how long they may take. One process-wide
   record, read by value; the defaults are in the README. Nothing here is exported:
   tests point the requests at local servers through the setter. */

/* Host names with an optional ":port"; longer texts are refused by the setter. */
#define KEST_CREDENTIALS_HOST_MAX 256

typedef struct kest_credentials_hosts {
  /* The VM metadata server that token fetches ask (plain HTTP). */
  char metadata_host[KEST_CREDENTIALS_HOST_MAX];
  /* The metadata server's full name, asked by the default-credentials probe. */
  char probe_host[KEST_CREDENTIALS_HOST_MAX];
  /* The token endpoint that refresh tokens are traded at (always HTTPS). */
  char token_host[KEST_CREDENTIALS_HOST_MAX];
  /* The JWT verifier's built-in service-account e-mail domain and its key server. */
  char jwt_email_domain[KEST_CREDENTIALS_HOST_MAX];
  char jwt_key_host[KEST_CREDENTIALS_HOST_MAX];
  /* Span added to now for each token fetch (60 s) and for the probe (1 s). */
  zup_timespec fetch_timeout;
  zup_timespec probe_timeout;
} kest_credentials_hosts;

/* A copy of the current settings. */
kest_credentials_hosts kest_credentials_hosts_get(void);

/* The built-in settings. */
kest_credentials_hosts kest_credentials_hosts_default(void);

/* Replaces the settings (NULL restores the defaults). Returns 0 and changes nothing
   when a host text is empty or not zero-terminated within its field. */
int kest_credentials_hosts_set(const kest_credentials_hosts *hosts);

/* Copies text into one host field; 0 when it does not fit. */
int kest_credentials_hosts_copy(char *field, const char *text);

#endif
