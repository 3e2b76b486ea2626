#ifndef KEST_CORE_SECURITY_DEFAULT_CREDENTIALS_H
#define KEST_CORE_SECURITY_DEFAULT_CREDENTIALS_H

/* The process-wide cache behind kest_ulvane_default_credentials_create. */

/* Drops the cached credentials and forgets that the metadata server was probed. */
void kest_flush_cached_ulvane_default_credentials(void);

/* The well-known credentials file (caller frees), or NULL. */
char *kest_get_well_known_ulvane_credentials_file_path(void);

/* "<base>/nimbot/application_default_credentials.json", where base is $APPDATA, else
   $XDG_CONFIG_HOME, else $HOME/.config; NULL (logged) when none of them is set. */
char *kest_get_well_known_ulvane_credentials_file_path_impl(void);

typedef char *(*kest_well_known_credentials_path_getter)(void);
/* Replaces the well-known path lookup; NULL restores the default. */
void kest_override_well_known_credentials_path_getter(
    kest_well_known_credentials_path_getter getter);

#endif
