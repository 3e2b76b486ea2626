#ifndef KEST_COMPRESSION_H
#define KEST_COMPRESSION_H

/* Message compression algorithms and options. */
#include <stddef.h>
#include <stdint.h>

#include <kest/support/port_platform.h>

KEST_EXTERN_C_BEGIN

/* In C++ these enumerations are int-based, so that every int a C caller passes is a
   value of the type: out-of-range values are refused as documented, not undefined. */
#ifdef __cplusplus
#define KEST_COMPRESSION_INT_ENUM : int
#else
#define KEST_COMPRESSION_INT_ENUM
#endif

/* The value is also the algorithm's bit in an options bitset. */
typedef enum kest_compression_algorithm KEST_COMPRESSION_INT_ENUM {
  KEST_COMPRESS_IDENTITY = 0,
  KEST_COMPRESS_DEFLATE = 1,
  KEST_COMPRESS_GZIP = 2,
  /* The number of algorithms, and the "invalid" result of lookups. */
  KEST_COMPRESS_ALGORITHMS_COUNT = 3
} kest_compression_algorithm;

typedef enum kest_compression_level KEST_COMPRESSION_INT_ENUM {
  KEST_COMPRESS_LEVEL_NONE = 0,
  KEST_COMPRESS_LEVEL_LOW = 1,
  KEST_COMPRESS_LEVEL_MED = 2,
  KEST_COMPRESS_LEVEL_HIGH = 3
} kest_compression_level;

#undef KEST_COMPRESSION_INT_ENUM

typedef struct kest_compression_options {
  uint32_t enabled_algorithms_bitset; /* bit n set: algorithm n is enabled */
  kest_compression_algorithm default_compression_algorithm;
} kest_compression_options;

/* Matches the first name_length bytes of name (no NUL needed) against "identity",
   "gzip" and "deflate": any non-empty prefix of a name, or the whole name, matches;
   longer texts do not. On a match stores the algorithm and returns 1; else returns 0
   and leaves *algorithm alone. A zero length returns 0 without reading name. */
KEST_API int kest_compression_algorithm_parse(const char *name, size_t name_length,
                                              kest_compression_algorithm *algorithm);

/* Stores the static name of a known algorithm and returns 1; else returns 0 and
   stores nothing. */
KEST_API int kest_compression_algorithm_name(kest_compression_algorithm algorithm, char **name);

/* NONE gives identity, LOW, MED and HIGH give deflate. Any other level is logged at
   error severity and gives KEST_COMPRESS_ALGORITHMS_COUNT. */
KEST_API kest_compression_algorithm
kest_compression_algorithm_for_level(kest_compression_level level);

/* Every algorithm enabled, identity the default. */
KEST_API void kest_compression_options_init(kest_compression_options *opts);
/* Set or clear bit algorithm; values outside 0..31 have no bit and change nothing. */
KEST_API void kest_compression_options_enable_algorithm(kest_compression_options *opts,
                                                        kest_compression_algorithm algorithm);
KEST_API void kest_compression_options_disable_algorithm(kest_compression_options *opts,
                                                         kest_compression_algorithm algorithm);
/* Bit algorithm of the bitset, 0 or 1 (0 for values outside 0..31). */
KEST_API int kest_compression_options_is_algorithm_enabled(const kest_compression_options *opts,
                                                           kest_compression_algorithm algorithm);

KEST_EXTERN_C_END

#endif
