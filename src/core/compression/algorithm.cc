/*
 * Maps compression algorithms to and from their names, picks an algorithm for a level, and keeps
 * the set of enabled algorithms as a bitset indexed by the enum value. Lookups report an unknown
 * input through their return value. An options struct must be initialized before its bits are
 * changed or queried, since those calls work on the bitset already there.
 */
#include <kest/compression.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <kest/support/log.h>

#include "src/core/debug/api_trace.h"

namespace {

struct named_algorithm {
  const char *name;
  kest_compression_algorithm algorithm;
};

// The order in which a name is tried. The names begin with different letters, so at
// most one can match.
constexpr named_algorithm kParseOrder[] = {
    {"identity", KEST_COMPRESS_IDENTITY},
    {"gzip", KEST_COMPRESS_GZIP},
    {"deflate", KEST_COMPRESS_DEFLATE},
};

// Bits of the options bitset; larger shifts would be undefined.
constexpr int kBitsetBits = 32;

// Guards the shifts below. It checks the shift range only, so a value from 0 to 31 that names no
// algorithm passes too.
bool has_bit(kest_compression_algorithm algorithm) {
  return static_cast<int>(algorithm) >= 0 && static_cast<int>(algorithm) < kBitsetBits;
}

}  // namespace

extern "C" int kest_compression_algorithm_parse(const char *name, size_t name_length,
                                                kest_compression_algorithm *algorithm) {
  // Width and precision are ints; a zero length must not read the name at all.
  int shown = static_cast<int>(std::min<size_t>(name_length, INT_MAX));
  // The precision limits how much of name is printed, so name needs no terminating NUL.
  KEST_API_TRACE("kest_compression_algorithm_parse(name=%*.*s, name_length=%lu, algorithm=%p)",
                 shown, shown, name_length == 0 ? "" : name,
                 static_cast<unsigned long>(name_length), static_cast<void *>(algorithm));
  if (name_length == 0) return 0;
  for (const named_algorithm &candidate : kParseOrder) {
    // Comparing the terminating NUL too makes a longer text fail.
    size_t n = std::min(name_length, std::strlen(candidate.name) + 1);
    // n exceeds neither name_length nor the candidate with its NUL, so memcmp stays inside both.
    if (std::memcmp(name, candidate.name, n) == 0) {
      *algorithm = candidate.algorithm;
      return 1;
    }
  }
  // *algorithm is left unwritten here, as it is for a zero length.
  return 0;
}

// The names are string literals: callers must not modify or free them, although the type would
// allow it. For an unknown value *name keeps its old content.
extern "C" int kest_compression_algorithm_name(kest_compression_algorithm algorithm, char **name) {
  KEST_API_TRACE("kest_compression_algorithm_name(algorithm=%d, name=%p)",
                 static_cast<int>(algorithm), static_cast<void *>(name));
  // Without a default case, compilers can warn when a new enumerator is not handled.
  switch (algorithm) {
    case KEST_COMPRESS_IDENTITY: *name = const_cast<char *>("identity"); return 1;
    case KEST_COMPRESS_DEFLATE: *name = const_cast<char *>("deflate"); return 1;
    case KEST_COMPRESS_GZIP: *name = const_cast<char *>("gzip"); return 1;
    case KEST_COMPRESS_ALGORITHMS_COUNT: break;
  }
  return 0;
}

extern "C" kest_compression_algorithm kest_compression_algorithm_for_level(
    kest_compression_level level) {
  KEST_API_TRACE("kest_compression_algorithm_for_level(level=%d)", static_cast<int>(level));
  // Unsigned, so a negative level is out of range as well.
  switch (static_cast<unsigned>(level)) {
    case KEST_COMPRESS_LEVEL_NONE: return KEST_COMPRESS_IDENTITY;
    // These levels share one algorithm, so choosing among them changes nothing in the result.
    case KEST_COMPRESS_LEVEL_LOW:
    case KEST_COMPRESS_LEVEL_MED:
    case KEST_COMPRESS_LEVEL_HIGH: return KEST_COMPRESS_DEFLATE;
  }
  zup_log(ZUP_ERROR, "Unknown compression level %d.", static_cast<int>(level));
  // The count stands for "no algorithm", so callers must check for it before using the result.
  return KEST_COMPRESS_ALGORITHMS_COUNT;
}

extern "C" void kest_compression_options_init(kest_compression_options *opts) {
  // Sets one bit for each value below the count: a count of 3 gives (1u << 3) - 1 = 7.
  opts->enabled_algorithms_bitset = (1u << KEST_COMPRESS_ALGORITHMS_COUNT) - 1;
  opts->default_compression_algorithm = KEST_COMPRESS_IDENTITY;
}

extern "C" void kest_compression_options_enable_algorithm(kest_compression_options *opts,
                                                          kest_compression_algorithm algorithm) {
  if (has_bit(algorithm)) opts->enabled_algorithms_bitset |= 1u << algorithm;
}

extern "C" void kest_compression_options_disable_algorithm(kest_compression_options *opts,
                                                           kest_compression_algorithm algorithm) {
  // Clears a single bit: disabling value 1 in a bitset of 7 leaves 5. The default algorithm stays
  // as it is, even when it is the one disabled.
  if (has_bit(algorithm)) opts->enabled_algorithms_bitset &= ~(1u << algorithm);
}

extern "C" int kest_compression_options_is_algorithm_enabled(const kest_compression_options *opts,
                                                             kest_compression_algorithm algorithm) {
  // Values outside the bitset count as disabled.
  if (!has_bit(algorithm)) return 0;
  return (opts->enabled_algorithms_bitset >> algorithm) & 1u;
}
