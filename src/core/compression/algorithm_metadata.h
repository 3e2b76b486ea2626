#ifndef KEST_CORE_COMPRESSION_ALGORITHM_METADATA_H
#define KEST_CORE_COMPRESSION_ALGORITHM_METADATA_H

#include <kest/compression.h>

#include "src/core/transport/metadata.h"

/* The algorithms' static header strings and elements: lookups by identity, never
   creating or counting metadata. */

/* The algorithm whose static name string str is; KEST_COMPRESS_ALGORITHMS_COUNT for
   any other string. */
kest_compression_algorithm kest_compression_algorithm_from_mdstr(kest_mdstr *str);

/* The static name string of algorithm; NULL for other values. */
kest_mdstr *kest_compression_algorithm_mdstr(kest_compression_algorithm algorithm);

/* The static ("kest-encoding", name) element of algorithm; NULL for other values. */
kest_mdelem *kest_compression_encoding_mdelem(kest_compression_algorithm algorithm);

#endif
