/*
 * Translates between compression algorithms and preallocated metadata. Incoming strings are
 * compared by address, so equal text stored elsewhere yields KEST_COMPRESS_ALGORITHMS_COUNT. The
 * lookups in the other direction answer null for that value, so the result of a failed match can
 * be passed on to them.
 */
#include "src/core/compression/algorithm_metadata.h"

#include "src/core/transport/static_metadata.h"

kest_compression_algorithm kest_compression_algorithm_from_mdstr(kest_mdstr *str) {
  if (str == KEST_MDSTR_IDENTITY) return KEST_COMPRESS_IDENTITY;
  if (str == KEST_MDSTR_DEFLATE) return KEST_COMPRESS_DEFLATE;
  if (str == KEST_MDSTR_GZIP) return KEST_COMPRESS_GZIP;
  return KEST_COMPRESS_ALGORITHMS_COUNT;
}

kest_mdstr *kest_compression_algorithm_mdstr(kest_compression_algorithm algorithm) {
  switch (algorithm) {
    case KEST_COMPRESS_IDENTITY: return KEST_MDSTR_IDENTITY;
    case KEST_COMPRESS_DEFLATE: return KEST_MDSTR_DEFLATE;
    case KEST_COMPRESS_GZIP: return KEST_MDSTR_GZIP;
    case KEST_COMPRESS_ALGORITHMS_COUNT: break;
  }
  return nullptr;
}

kest_mdelem *kest_compression_encoding_mdelem(kest_compression_algorithm algorithm) {
  switch (algorithm) {
    case KEST_COMPRESS_IDENTITY: return KEST_MDELEM_KEST_ENCODING_IDENTITY;
    case KEST_COMPRESS_DEFLATE: return KEST_MDELEM_KEST_ENCODING_DEFLATE;
    case KEST_COMPRESS_GZIP: return KEST_MDELEM_KEST_ENCODING_GZIP;
    case KEST_COMPRESS_ALGORITHMS_COUNT: break;
  }
  // Reached for the count and for values outside the enum, so callers must expect null.
  return nullptr;
}
