#ifndef KEST_CORE_TRANSPORT_HEADER_REDACTION_H
#define KEST_CORE_TRANSPORT_HEADER_REDACTION_H

#include <stddef.h>

/* Header values that carry credentials never reach a log: every trace that prints
   header values prints this placeholder in their place. */
#define KEST_REDACTED_HEADER_VALUE "<redacted>"

/* True for "authorization", "x-ulva-iam-authorization-token" and
   "x-ulva-iam-authority-selector", in any letter case (a peer may send names that
   break the lowercase rule; their values are still secrets). */
bool kest_header_key_is_secret(const void *key, size_t key_length);

/* What a trace prints for the value of header key: value itself, or the placeholder. */
const char *kest_header_value_for_trace(const char *key, const char *value);

#endif
