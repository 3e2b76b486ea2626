#include "src/core/transport/metadata.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include <kest/support/alloc.h>
#include <kest/support/atm.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/support/mu_guard.h"
#include "src/core/support/murmur_hash.h"
#include "src/core/transport/static_metadata.h"

/* Reference counts are biased: a live record with n references holds n + 1, a new
   record starts at 2. Only the drop of the last reference (2 -> 1) decides a
   record's fate, and that drop happens under the record's shard lock, the same lock
   under which lookups find records. A lookup therefore never finds a record that is
   being freed (strings) or sent to collection (elements), and no two threads can
   both see themselves as the last holder. Drops above the last one stay lock-free. */

namespace {

constexpr size_t kStringShardCount = 32;
constexpr uint32_t kStringShardBits = 5;
constexpr size_t kElementShardCount = 16;
constexpr uint32_t kElementShardBits = 4;
/* Small enough that a shard costs little; shards double as they fill. */
constexpr size_t kInitialShardCapacity = 4;
/* A shard grows (or collects) when its count exceeds twice its capacity. Its bucket
   array has kBucketsPerCapacity heads per unit of capacity, so that chains stay
   below one record on average: every record walked past is a likely cache miss on
   the decoding path. Capacity is a power of two, so buckets are masked, not divided. */
constexpr size_t kBucketsPerCapacity = 4;

/* Twice the table sizes, so that probe runs stay short. */
constexpr size_t kStaticStringProbeSlots = KEST_STATIC_MDSTR_COUNT * 2;
constexpr size_t kStaticElementProbeSlots = KEST_STATIC_MDELEM_COUNT * 2;

/* Texts of up to 13 bytes (with their NUL) live inside the slice itself: one
   allocation, no slice refcount. The slice's inline space bounds this on narrow
   builds. */
constexpr size_t kMaxInlineText = std::min<size_t>(13, ZUP_SLICE_INLINED_SIZE - 1);

}  // namespace

struct kest_interned_mdstr {
  kest_mdstr base;
  zup_atm refcnt;
  uint8_t encoded_cached;
  zup_slice_refcount slice_refcount;
  zup_slice encoded_form;
  kest_interned_mdstr *chain_next;
};

struct kest_interned_mdelem {
  kest_mdelem base;
  zup_atm refcnt;
  zup_mu user_data_mu;
  /* Read without the lock by kest_mdelem_get_user_data: user_data is published
     before destroy_func, and read after it. */
  std::atomic<void (*)(void *)> destroy_func;
  std::atomic<void *> user_data;
  kest_interned_mdelem *chain_next;
};

struct kest_mdstr_shard {
  zup_mu mu;
  kest_interned_mdstr **buckets;
  size_t count;
  size_t capacity;
};

struct kest_mdelem_shard {
  zup_mu mu;
  kest_interned_mdelem **buckets;
  size_t count;
  size_t capacity;
  /* Elements whose count fell to zero and that wait in the buckets for collection. */
  size_t collectable;
};

namespace {

uint32_t g_hash_seed;
bool g_forced_hash_seed;

kest_mdstr *g_static_string_probe[kStaticStringProbeSlots];
size_t g_static_string_probe_limit;
kest_mdelem *g_static_element_probe[kStaticElementProbeSlots];
size_t g_static_element_probe_limit;

/* Static strings have no room for the cached encoded form; it lives here, guarded
   by the string shard of the static string's hash, like a dynamic string's. */
zup_slice g_static_encoded_form[KEST_STATIC_MDSTR_COUNT];
bool g_static_encoded_cached[KEST_STATIC_MDSTR_COUNT];

kest_mdstr_shard g_string_shards[kStringShardCount];
kest_mdelem_shard g_element_shards[kElementShardCount];

bool is_mdstr_static(const kest_mdstr *s) {
  return s >= &kest_static_mdstr_table[0] && s < &kest_static_mdstr_table[KEST_STATIC_MDSTR_COUNT];
}

bool is_mdelem_static(const kest_mdelem *md) {
  return md >= &kest_static_mdelem_table[0] &&
         md < &kest_static_mdelem_table[KEST_STATIC_MDELEM_COUNT];
}

kest_interned_mdstr *interned(kest_mdstr *s) { return reinterpret_cast<kest_interned_mdstr *>(s); }

kest_interned_mdelem *interned(kest_mdelem *md) {
  return reinterpret_cast<kest_interned_mdelem *>(md);
}

uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t element_hash(uint32_t key_hash, uint32_t value_hash) {
  return rotl32(key_hash, 2) ^ value_hash;
}

kest_mdstr_shard *string_shard(uint32_t hash) {
  return &g_string_shards[hash & (kStringShardCount - 1)];
}

kest_mdelem_shard *element_shard(uint32_t hash) {
  return &g_element_shards[hash & (kElementShardCount - 1)];
}

size_t bucket_count(size_t capacity) { return capacity * kBucketsPerCapacity; }

size_t string_bucket(uint32_t hash, size_t capacity) {
  return (hash >> kStringShardBits) & (bucket_count(capacity) - 1);
}

size_t element_bucket(uint32_t hash, size_t capacity) {
  return (hash >> kElementShardBits) & (bucket_count(capacity) - 1);
}

/* Starts loading the bucket that the lookup under the shard lock will read, so
   that its likely cache miss overlaps the static lookup and the locking. The
   array may be replaced meanwhile (hence the atomic reads of the shard fields,
   written atomically when a shard grows); prefetching a stale address is
   harmless, and the address is computed without dereferencing anything. */
template <typename Shard>
void prefetch_bucket(const Shard *shard, uint32_t hash, uint32_t shard_bits) {
  const auto buckets =
      reinterpret_cast<uintptr_t>(__atomic_load_n(&shard->buckets, __ATOMIC_RELAXED));
  const size_t capacity = __atomic_load_n(&shard->capacity, __ATOMIC_RELAXED);
  const size_t b = (hash >> shard_bits) & (bucket_count(capacity) - 1);
  __builtin_prefetch(reinterpret_cast<const void *>(buckets + b * sizeof(void *)));
}

bool text_equals(const kest_mdstr *s, uint32_t hash, const uint8_t *bytes, size_t length) {
  return s->hash == hash && ZUP_SLICE_LENGTH(s->slice) == length &&
         (length == 0 || memcmp(ZUP_SLICE_START_PTR(s->slice), bytes, length) == 0);
}

/* Places entry at its hash's slot or the first free one after it; returns the steps
   taken so that the caller can raise the probe limit. */
template <typename T>
size_t probe_insert(T **table, size_t slots, uint32_t hash, T *entry) {
  for (size_t i = 0;; i++) {
    size_t slot = static_cast<size_t>((static_cast<uint64_t>(hash) + i) % slots);
    if (table[slot] == nullptr) {
      table[slot] = entry;
      return i;
    }
  }
}

kest_mdstr *static_string_lookup(uint32_t hash, const uint8_t *bytes, size_t length) {
  /* The limit is the largest distance used when filling, so it is included. */
  for (size_t i = 0; i <= g_static_string_probe_limit; i++) {
    size_t slot = static_cast<size_t>((static_cast<uint64_t>(hash) + i) % kStaticStringProbeSlots);
    kest_mdstr *s = g_static_string_probe[slot];
    if (s == nullptr) return nullptr;
    if (text_equals(s, hash, bytes, length)) return s;
  }
  return nullptr;
}

kest_mdelem *static_element_lookup(uint32_t hash, kest_mdstr *key, kest_mdstr *value) {
  for (size_t i = 0; i <= g_static_element_probe_limit; i++) {
    size_t slot = static_cast<size_t>((static_cast<uint64_t>(hash) + i) % kStaticElementProbeSlots);
    kest_mdelem *md = g_static_element_probe[slot];
    if (md == nullptr) return nullptr;
    if (md->key == key && md->value == value) return md;
  }
  return nullptr;
}

void build_static_tables() {
  std::fill(std::begin(g_static_string_probe), std::end(g_static_string_probe), nullptr);
  std::fill(std::begin(g_static_element_probe), std::end(g_static_element_probe), nullptr);
  g_static_string_probe_limit = 0;
  g_static_element_probe_limit = 0;
  for (size_t i = 0; i < KEST_STATIC_MDSTR_COUNT; i++) {
    const char *text = kest_static_metadata_strings[i];
    kest_mdstr *s = &kest_static_mdstr_table[i];
    s->hash = zup_murmur_hash3(text, strlen(text), g_hash_seed);
    s->slice = zup_slice_from_static_string(text);
    g_static_string_probe_limit =
        std::max(g_static_string_probe_limit,
                 probe_insert(g_static_string_probe, kStaticStringProbeSlots, s->hash, s));
  }
  for (size_t i = 0; i < KEST_STATIC_MDELEM_COUNT; i++) {
    kest_mdelem *md = &kest_static_mdelem_table[i];
    md->key = &kest_static_mdstr_table[kest_static_metadata_elem_indices[2 * i]];
    md->value = &kest_static_mdstr_table[kest_static_metadata_elem_indices[2 * i + 1]];
    uint32_t hash = element_hash(md->key->hash, md->value->hash);
    g_static_element_probe_limit =
        std::max(g_static_element_probe_limit,
                 probe_insert(g_static_element_probe, kStaticElementProbeSlots, hash, md));
  }
}

template <typename Record>
Record **new_buckets(size_t capacity) {
  const size_t count = bucket_count(capacity);
  auto **buckets = static_cast<Record **>(zup_malloc(sizeof(Record *) * count));
  std::fill(buckets, buckets + count, nullptr);
  return buckets;
}

void string_slice_ref(zup_slice_refcount *rc) {
  auto *s = reinterpret_cast<kest_interned_mdstr *>(reinterpret_cast<char *>(rc) -
                                                    offsetof(kest_interned_mdstr, slice_refcount));
  kest_mdstr_ref(&s->base);
}

void string_slice_unref(zup_slice_refcount *rc) {
  auto *s = reinterpret_cast<kest_interned_mdstr *>(reinterpret_cast<char *>(rc) -
                                                    offsetof(kest_interned_mdstr, slice_refcount));
  kest_mdstr_unref(&s->base);
}

/* Under the shard lock. */
void grow_string_shard(kest_mdstr_shard *shard) {
  size_t capacity = shard->capacity * 2;
  auto **buckets = new_buckets<kest_interned_mdstr>(capacity);
  for (size_t i = 0; i < bucket_count(shard->capacity); i++) {
    kest_interned_mdstr *s = shard->buckets[i];
    while (s != nullptr) {
      kest_interned_mdstr *next = s->chain_next;
      size_t b = string_bucket(s->base.hash, capacity);
      s->chain_next = buckets[b];
      buckets[b] = s;
      s = next;
    }
  }
  zup_free(shard->buckets);
  __atomic_store_n(&shard->buckets, buckets, __ATOMIC_RELAXED);
  __atomic_store_n(&shard->capacity, capacity, __ATOMIC_RELAXED);
}

/* Under the shard lock. */
void grow_element_shard(kest_mdelem_shard *shard) {
  size_t capacity = shard->capacity * 2;
  auto **buckets = new_buckets<kest_interned_mdelem>(capacity);
  for (size_t i = 0; i < bucket_count(shard->capacity); i++) {
    kest_interned_mdelem *md = shard->buckets[i];
    while (md != nullptr) {
      kest_interned_mdelem *next = md->chain_next;
      uint32_t hash = element_hash(md->base.key->hash, md->base.value->hash);
      size_t b = element_bucket(hash, capacity);
      md->chain_next = buckets[b];
      buckets[b] = md;
      md = next;
    }
  }
  zup_free(shard->buckets);
  __atomic_store_n(&shard->buckets, buckets, __ATOMIC_RELAXED);
  __atomic_store_n(&shard->capacity, capacity, __ATOMIC_RELAXED);
}

/* Under the shard lock: unlinks every element whose count is 0 and returns them as a
   chain. The caller frees them after unlocking (free_collected), so that destroy
   functions and string releases never run under an element shard lock. */
kest_interned_mdelem *collect_element_shard(kest_mdelem_shard *shard) {
  kest_interned_mdelem *collected = nullptr;
  for (size_t i = 0; i < bucket_count(shard->capacity); i++) {
    kest_interned_mdelem **link = &shard->buckets[i];
    while (*link != nullptr) {
      kest_interned_mdelem *md = *link;
      if (zup_atm_acq_load(&md->refcnt) == 0) {
        *link = md->chain_next;
        md->chain_next = collected;
        collected = md;
        shard->count--;
        shard->collectable--;
      } else {
        link = &md->chain_next;
      }
    }
  }
  return collected;
}

void free_collected(kest_interned_mdelem *md) {
  while (md != nullptr) {
    kest_interned_mdelem *next = md->chain_next;
    kest_mdstr_unref(md->base.key);
    kest_mdstr_unref(md->base.value);
    void *user_data = md->user_data.load(std::memory_order_acquire);
    if (user_data != nullptr) {
      md->destroy_func.load(std::memory_order_acquire)(user_data);
    }
    zup_mu_destroy(&md->user_data_mu);
    md->~kest_interned_mdelem();
    zup_free(md);
    md = next;
  }
}

/* Drops one reference unless it is the last, without any lock. False when the
   caller holds the last reference and must drop it under the shard lock. */
bool unref_if_not_last(zup_atm *refcnt) {
  zup_atm count = zup_atm_no_barrier_load(refcnt);
  while (count > 2) {
    if (zup_atm_rel_cas(refcnt, count, count - 1)) return true;
    count = zup_atm_no_barrier_load(refcnt);
  }
  return false;
}

}  // namespace

void kest_test_only_set_metadata_hash_seed(uint32_t seed) {
  g_hash_seed = seed;
  g_forced_hash_seed = true;
}

void kest_mdctx_global_init(void) {
  if (!g_forced_hash_seed) {
    g_hash_seed = static_cast<uint32_t>(zup_now(ZUP_CLOCK_REALTIME).tv_nsec);
  }
  build_static_tables();
  for (size_t i = 0; i < KEST_STATIC_MDSTR_COUNT; i++) {
    g_static_encoded_form[i] = zup_empty_slice();
    g_static_encoded_cached[i] = false;
  }
  for (kest_mdstr_shard &shard : g_string_shards) {
    zup_mu_init(&shard.mu);
    shard.count = 0;
    shard.capacity = kInitialShardCapacity;
    shard.buckets = new_buckets<kest_interned_mdstr>(shard.capacity);
  }
  for (kest_mdelem_shard &shard : g_element_shards) {
    zup_mu_init(&shard.mu);
    shard.count = 0;
    shard.collectable = 0;
    shard.capacity = kInitialShardCapacity;
    shard.buckets = new_buckets<kest_interned_mdelem>(shard.capacity);
  }
}

void kest_mdctx_global_shutdown(void) {
  for (kest_mdelem_shard &shard : g_element_shards) {
    kest_interned_mdelem *collected;
    {
      zup_mu_guard guard(&shard.mu);
      collected = collect_element_shard(&shard);
    }
    /* Frees the strings of the collected elements, so before the string shards go. */
    free_collected(collected);
    zup_mu_destroy(&shard.mu);
    if (shard.count != 0) {
      zup_log(ZUP_DEBUG, "WARNING: %d metadata elements were leaked",
              static_cast<int>(shard.count));
    }
    zup_free(shard.buckets);
    shard.buckets = nullptr;
  }
  for (size_t i = 0; i < KEST_STATIC_MDSTR_COUNT; i++) {
    if (g_static_encoded_cached[i]) zup_slice_unref(g_static_encoded_form[i]);
    g_static_encoded_cached[i] = false;
  }
  for (kest_mdstr_shard &shard : g_string_shards) {
    zup_mu_destroy(&shard.mu);
    if (shard.count != 0) {
      zup_log(ZUP_DEBUG, "WARNING: %d metadata strings were leaked", static_cast<int>(shard.count));
    }
    zup_free(shard.buckets);
    shard.buckets = nullptr;
  }
}

bool kest_mdstr_is_static(const kest_mdstr *s) { return is_mdstr_static(s); }

bool kest_mdelem_is_static(const kest_mdelem *md) { return is_mdelem_static(md); }

namespace {

kest_mdstr *intern_string(uint32_t hash, const uint8_t *bytes, size_t length) {
  kest_mdstr_shard *shard = string_shard(hash);
  prefetch_bucket(shard, hash, kStringShardBits);
  if (kest_mdstr *s = static_string_lookup(hash, bytes, length)) return s;

  zup_mu_guard guard(&shard->mu);
  for (kest_interned_mdstr *s = shard->buckets[string_bucket(hash, shard->capacity)]; s != nullptr;
       s = s->chain_next) {
    /* A long text lies behind the record: fetch both lines at once. */
    __builtin_prefetch(s + 1);
    if (text_equals(&s->base, hash, bytes, length)) return kest_mdstr_ref(&s->base);
  }

  bool inline_text = length <= kMaxInlineText;
  size_t size = sizeof(kest_interned_mdstr) + (inline_text ? 0 : length + 1);
  auto *s = static_cast<kest_interned_mdstr *>(zup_malloc(size));
  s->base.hash = hash;
  s->refcnt = 2;
  s->encoded_cached = 0;
  s->slice_refcount.ref = string_slice_ref;
  s->slice_refcount.unref = string_slice_unref;
  s->encoded_form = zup_empty_slice();
  if (inline_text) {
    s->base.slice.refcount = nullptr;
    s->base.slice.data.inlined.length = static_cast<uint8_t>(length);
    if (length != 0) memcpy(s->base.slice.data.inlined.bytes, bytes, length);
    s->base.slice.data.inlined.bytes[length] = 0;
  } else {
    auto *text = reinterpret_cast<uint8_t *>(s + 1);
    memcpy(text, bytes, length);
    text[length] = 0;
    s->base.slice.refcount = &s->slice_refcount;
    s->base.slice.data.refcounted.bytes = text;
    s->base.slice.data.refcounted.length = length;
  }
  size_t b = string_bucket(hash, shard->capacity);
  s->chain_next = shard->buckets[b];
  shard->buckets[b] = s;
  shard->count++;
  if (shard->count > shard->capacity * 2) grow_string_shard(shard);
  return &s->base;
}

/* Under the element shard lock: takes a reference on a found element, reviving it
   when it waits for collection. Counts only leave 0 under this lock, and no holder
   exists at 0. */
void ref_found_element(kest_mdelem_shard *shard, kest_interned_mdelem *md) {
  zup_atm count = zup_atm_acq_load(&md->refcnt);
  if (count == 0) {
    zup_atm_rel_store(&md->refcnt, 2);
    shard->collectable--;
  } else {
    ZUP_ASSERT(zup_atm_full_fetch_add(&md->refcnt, 1) != 1);
  }
}

}  // namespace

kest_mdstr *kest_mdstr_from_buffer(const uint8_t *bytes, size_t length) {
  return intern_string(zup_murmur_hash3(bytes, length, g_hash_seed), bytes, length);
}

kest_mdstr *kest_mdstr_from_string(const char *text) {
  return kest_mdstr_from_buffer(reinterpret_cast<const uint8_t *>(text), strlen(text));
}

kest_mdstr *kest_mdstr_from_slice(zup_slice slice) {
  kest_mdstr *s = kest_mdstr_from_buffer(ZUP_SLICE_START_PTR(slice), ZUP_SLICE_LENGTH(slice));
  zup_slice_unref(slice);
  return s;
}

kest_mdstr *kest_mdstr_ref(kest_mdstr *gs) {
  if (is_mdstr_static(gs)) return gs;
  kest_interned_mdstr *s = interned(gs);
  ZUP_ASSERT(zup_atm_full_fetch_add(&s->refcnt, 1) != 0);
  return gs;
}

void kest_mdstr_unref(kest_mdstr *gs) {
  if (is_mdstr_static(gs)) return;
  kest_interned_mdstr *s = interned(gs);
  if (unref_if_not_last(&s->refcnt)) return;
  kest_mdstr_shard *shard = string_shard(gs->hash);
  {
    zup_mu_guard guard(&shard->mu);
    /* Another holder may have taken a reference meanwhile (or dropped one on the
       lock-free path): the record dies only if this drop is the last. */
    if (zup_atm_full_fetch_add(&s->refcnt, -1) != 2) return;
    kest_interned_mdstr **link = &shard->buckets[string_bucket(gs->hash, shard->capacity)];
    while (*link != s) link = &(*link)->chain_next;
    *link = s->chain_next;
    shard->count--;
  }
  if (s->encoded_cached) zup_slice_unref(s->encoded_form);
  zup_free(s);
}

const char *kest_mdstr_as_c_string(const kest_mdstr *s) {
  return reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s->slice));
}

zup_slice kest_mdstr_cached_encoded_form(kest_mdstr *gs, zup_slice (*encode)(zup_slice)) {
  kest_mdstr_shard *shard = string_shard(gs->hash);
  zup_mu_guard guard(&shard->mu);
  if (is_mdstr_static(gs)) {
    size_t index = static_cast<size_t>(gs - kest_static_mdstr_table);
    if (!g_static_encoded_cached[index]) {
      g_static_encoded_form[index] = encode(gs->slice);
      g_static_encoded_cached[index] = true;
    }
    return g_static_encoded_form[index];
  }
  kest_interned_mdstr *s = interned(gs);
  if (!s->encoded_cached) {
    s->encoded_form = encode(gs->slice);
    s->encoded_cached = 1;
  }
  return s->encoded_form;
}

kest_mdelem *kest_mdelem_from_metadata_strings(kest_mdstr *key, kest_mdstr *value) {
  uint32_t hash = element_hash(key->hash, value->hash);
  if (is_mdstr_static(key) && is_mdstr_static(value)) {
    if (kest_mdelem *md = static_element_lookup(hash, key, value)) return md;
  }

  kest_mdelem_shard *shard = element_shard(hash);
  prefetch_bucket(shard, hash, kElementShardBits);
  kest_interned_mdelem *collected = nullptr;
  kest_mdelem *result = nullptr;
  {
    zup_mu_guard guard(&shard->mu);
    for (kest_interned_mdelem *md = shard->buckets[element_bucket(hash, shard->capacity)];
         md != nullptr; md = md->chain_next) {
      if (md->base.key != key || md->base.value != value) continue;
      ref_found_element(shard, md);
      result = &md->base;
      break;
    }
    if (result == nullptr) {
      auto *md = new (zup_malloc(sizeof(kest_interned_mdelem))) kest_interned_mdelem;
      md->base.key = key;
      md->base.value = value;
      md->refcnt = 2;
      zup_mu_init(&md->user_data_mu);
      md->destroy_func.store(nullptr, std::memory_order_relaxed);
      md->user_data.store(nullptr, std::memory_order_relaxed);
      size_t b = element_bucket(hash, shard->capacity);
      md->chain_next = shard->buckets[b];
      shard->buckets[b] = md;
      shard->count++;
      if (shard->count > shard->capacity * 2) {
        if (shard->collectable > shard->capacity / 4) {
          collected = collect_element_shard(shard);
        } else {
          grow_element_shard(shard);
        }
      }
      result = &md->base;
      key = nullptr;
      value = nullptr;
    }
  }
  free_collected(collected);
  /* A hit keeps the element's own strings; the caller's references are surplus. */
  if (key != nullptr) kest_mdstr_unref(key);
  if (value != nullptr) kest_mdstr_unref(value);
  return result;
}

kest_mdelem *kest_mdelem_from_strings(const char *key, const char *value) {
  kest_mdstr *v = kest_mdstr_from_string(value);
  kest_mdstr *k = kest_mdstr_from_string(key);
  return kest_mdelem_from_metadata_strings(k, v);
}

kest_mdelem *kest_mdelem_from_slices(zup_slice key, zup_slice value) {
  kest_mdstr *v = kest_mdstr_from_slice(value);
  kest_mdstr *k = kest_mdstr_from_slice(key);
  return kest_mdelem_from_metadata_strings(k, v);
}

/* Decoders meet the same (key, value) pairs over and over: an element that already
   exists is found by the value's text among the elements of its key, without
   interning the value on its own (a lookup, its locking and counting, and the
   release of the surplus reference). Otherwise the value is interned as usual. */
kest_mdelem *kest_mdelem_from_string_and_buffer(const char *key, const uint8_t *value,
                                                size_t value_length) {
  const uint32_t value_hash = zup_murmur_hash3(value, value_length, g_hash_seed);
  kest_mdstr *k = kest_mdstr_from_string(key);
  const uint32_t hash = element_hash(k->hash, value_hash);
  kest_mdelem_shard *shard = element_shard(hash);
  prefetch_bucket(shard, hash, kElementShardBits);
  if (static_string_lookup(value_hash, value, value_length) == nullptr) {
    kest_mdelem *found = nullptr;
    {
      zup_mu_guard guard(&shard->mu);
      for (kest_interned_mdelem *md = shard->buckets[element_bucket(hash, shard->capacity)];
           md != nullptr; md = md->chain_next) {
        if (md->base.key != k) continue;
        /* A long value's text lies behind its record: fetch both lines at once. */
        __builtin_prefetch(reinterpret_cast<const void *>(
            reinterpret_cast<uintptr_t>(md->base.value) + sizeof(kest_interned_mdstr)));
        if (!text_equals(md->base.value, value_hash, value, value_length)) continue;
        ref_found_element(shard, md);
        found = &md->base;
        break;
      }
    }
    if (found != nullptr) {
      kest_mdstr_unref(k);
      return found;
    }
  }
  kest_mdstr *v = intern_string(value_hash, value, value_length);
  return kest_mdelem_from_metadata_strings(k, v);
}

kest_mdelem *kest_mdelem_ref(kest_mdelem *gmd) {
  if (is_mdelem_static(gmd)) return gmd;
  zup_atm_full_fetch_add(&interned(gmd)->refcnt, 1);
  return gmd;
}

void kest_mdelem_unref(kest_mdelem *gmd) {
  if (gmd == nullptr || is_mdelem_static(gmd)) return;
  kest_interned_mdelem *md = interned(gmd);
  if (unref_if_not_last(&md->refcnt)) return;
  kest_mdelem_shard *shard = element_shard(element_hash(gmd->key->hash, gmd->value->hash));
  zup_mu_guard guard(&shard->mu);
  if (zup_atm_full_fetch_add(&md->refcnt, -1) == 2) {
    /* No holder is left and lookups need this lock: nothing races the store. */
    zup_atm_rel_store(&md->refcnt, 0);
    shard->collectable++;
  }
}

void *kest_mdelem_get_user_data(kest_mdelem *gmd, void (*destroy_func)(void *)) {
  if (is_mdelem_static(gmd)) {
    return reinterpret_cast<void *>(kest_static_mdelem_user_data[gmd - kest_static_mdelem_table]);
  }
  kest_interned_mdelem *md = interned(gmd);
  if (md->destroy_func.load(std::memory_order_acquire) != destroy_func) return nullptr;
  return md->user_data.load(std::memory_order_relaxed);
}

void kest_mdelem_set_user_data(kest_mdelem *md, void (*destroy_func)(void *), void *user_data) {
  ZUP_ASSERT(!is_mdelem_static(md));
  ZUP_ASSERT((user_data == NULL) == (destroy_func == NULL));
  kest_interned_mdelem *im = interned(md);
  {
    zup_mu_guard guard(&im->user_data_mu);
    if (im->destroy_func.load(std::memory_order_relaxed) == nullptr) {
      im->user_data.store(user_data, std::memory_order_relaxed);
      im->destroy_func.store(destroy_func, std::memory_order_release);
      return;
    }
  }
  if (user_data != nullptr) destroy_func(user_data);
}
