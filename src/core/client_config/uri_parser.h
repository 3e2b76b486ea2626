#ifndef KEST_CORE_CLIENT_CONFIG_URI_PARSER_H
#define KEST_CORE_CLIENT_CONFIG_URI_PARSER_H

/* A target text split as scheme:[//authority]path[?query][#fragment]. Every part is an
   owned NUL-terminated copy, "" when absent. */
typedef struct kest_uri {
  char *scheme;
  char *authority;
  char *path;
  char *query;
  char *fragment;
} kest_uri;

/* NULL when text is malformed; unless suppress_errors is set, the failure is logged as
   two error lines, the text and a caret under the offending position. Logs nothing
   else and does no other I/O. */
kest_uri *kest_uri_parse(const char *text, int suppress_errors);

/* NULL-safe. */
void kest_uri_destroy(kest_uri *uri);

#endif
