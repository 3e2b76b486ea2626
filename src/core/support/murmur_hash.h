#ifndef KEST_CORE_SUPPORT_MURMUR_HASH_H
#define KEST_CORE_SUPPORT_MURMUR_HASH_H

#include <cstddef>
#include <cstdint>

/* MurmurHash3 x86_32 of len bytes at key, with seed as the initial hash. */
uint32_t zup_murmur_hash3(const void *key, size_t len, uint32_t seed);

#endif
