#include "src/core/transport/chttp2/alpn.h"

#include <string.h>

#include <kest/support/log.h>

namespace {
constexpr const char *supported_versions[] = {"h2"};
constexpr size_t kNumVersions = sizeof(supported_versions) / sizeof(supported_versions[0]);
}  // namespace

size_t kest_chttp2_num_alpn_versions(void) { return kNumVersions; }

const char *kest_chttp2_get_alpn_version_index(size_t i) {
  ZUP_ASSERT(i < kNumVersions);
  return supported_versions[i];
}

int kest_chttp2_is_alpn_version_supported(const char *version, size_t size) {
  // An exact match: a prefix such as "h" or an empty name must not pass.
  for (const char *v : supported_versions) {
    if (size == strlen(v) && memcmp(version, v, size) == 0) return 1;
  }
  return 0;
}
