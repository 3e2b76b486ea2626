#ifndef KEST_CORE_TRANSPORT_CHTTP2_ALPN_H
#define KEST_CORE_TRANSPORT_CHTTP2_ALPN_H

#include <stddef.h>

// The ALPN protocols the HTTP/2 transport offers ("h2" only).
size_t kest_chttp2_num_alpn_versions(void);
const char *kest_chttp2_get_alpn_version_index(size_t i);
// 1 when version[0, size) is exactly one of the offered protocols.
int kest_chttp2_is_alpn_version_supported(const char *version, size_t size);

#endif
