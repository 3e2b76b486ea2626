/*
 * Keeps the indexed table behind HPACK decoding: a fixed set of interned static elements plus a
 * ring of dynamic elements, evicted oldest first. Adding an element evicts until it fits in the
 * current table size, grows the ring if its slots are full, then stores a new reference. mem_used
 * is the sum of the stored entry sizes, and each path that lowers a limit evicts before storing
 * it, so mem_used stays within both max_bytes and current_table_size. A table must go through init
 * before any other call, and destroy releases what it holds.
 */
#include "src/core/transport/chttp2/hpack_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// RFC 7541 Appendix A.
constexpr struct {
  // Position in this array fixes the wire index, which is position plus one: {":status", "200"}
  // sits at position 7 and has index 8. Reordering or inserting rows would change the meaning of
  // indexes sent by peers.
  const char *key;
  const char *value;
} kStaticTable[KEST_CHTTP2_LAST_STATIC_ENTRY] = {
    {":authority", ""},                    // 1
    {":method", "GET"},                    // 2
    {":method", "POST"},                   // 3
    {":path", "/"},                        // 4
    {":path", "/index.html"},              // 5
    {":scheme", "http"},                   // 6
    {":scheme", "https"},                  // 7
    {":status", "200"},                    // 8
    {":status", "204"},                    // 9
    {":status", "206"},                    // 10
    {":status", "304"},                    // 11
    {":status", "400"},                    // 12
    {":status", "404"},                    // 13
    {":status", "500"},                    // 14
    {"accept-charset", ""},                // 15
    {"accept-encoding", "gzip, deflate"},  // 16
    {"accept-language", ""},               // 17
    {"accept-ranges", ""},                 // 18
    {"accept", ""},                        // 19
    {"access-control-allow-origin", ""},   // 20
    {"age", ""},                           // 21
    {"allow", ""},                         // 22
    {"authorization", ""},                 // 23
    {"cache-control", ""},                 // 24
    {"content-disposition", ""},           // 25
    {"content-encoding", ""},              // 26
    {"content-language", ""},              // 27
    {"content-length", ""},                // 28
    {"content-location", ""},              // 29
    {"content-range", ""},                 // 30
    {"content-type", ""},                  // 31
    {"cookie", ""},                        // 32
    {"date", ""},                          // 33
    {"etag", ""},                          // 34
    {"expect", ""},                        // 35
    {"expires", ""},                       // 36
    {"from", ""},                          // 37
    {"host", ""},                          // 38
    {"if-match", ""},                      // 39
    {"if-modified-since", ""},             // 40
    {"if-none-match", ""},                 // 41
    {"if-range", ""},                      // 42
    {"if-unmodified-since", ""},           // 43
    {"last-modified", ""},                 // 44
    {"link", ""},                          // 45
    {"location", ""},                      // 46
    {"max-forwards", ""},                  // 47
    {"proxy-authenticate", ""},            // 48
    {"proxy-authorization", ""},           // 49
    {"range", ""},                         // 50
    {"referer", ""},                       // 51
    {"refresh", ""},                       // 52
    {"retry-after", ""},                   // 53
    {"server", ""},                        // 54
    {"set-cookie", ""},                    // 55
    {"strict-transport-security", ""},     // 56
    {"transfer-encoding", ""},             // 57
    {"user-agent", ""},                    // 58
    {"vary", ""},                          // 59
    {"via", ""},                           // 60
    {"www-authenticate", ""},              // 61
};

// Smallest ring kept after a size update shrinks the table.
constexpr uint32_t kMinEntryCapacity = 16;

// In 64 bits: a size near 2^32 must not wrap to a tiny limit.
uint32_t EntriesForSize(uint32_t bytes) {
  // Rounds up. With the 32-byte overhead of RFC 7541, 100 bytes give (100 + 31) / 32 = 4. Since
  // each entry is charged at least the overhead, no table of that size can hold more entries than
  // this.
  return static_cast<uint32_t>((uint64_t{bytes} + KEST_CHTTP2_HPACK_ENTRY_OVERHEAD - 1) /
                               KEST_CHTTP2_HPACK_ENTRY_OVERHEAD);
}

// Drops the oldest entry and the table's reference to it. The table must not be empty; callers
// that loop on mem_used satisfy this because a nonzero mem_used implies a stored entry.
void EvictOne(kest_chttp2_hptbl *tbl) {
  kest_mdelem *first = tbl->entries[tbl->first_entry];
  // Read before the unref below, which may free the element. It must equal what
  // kest_chttp2_hptbl_add charged, or mem_used drifts from the real contents.
  const uint32_t elem_bytes = kest_chttp2_hptbl_entry_size(first);
  ZUP_ASSERT(elem_bytes <= tbl->mem_used);
  tbl->mem_used -= elem_bytes;
  tbl->first_entry = (tbl->first_entry + 1) % tbl->entry_capacity;
  tbl->entry_count--;
  kest_mdelem_unref(first);
}

// Moves the dynamic entries into a ring of new_capacity slots, oldest at slot 0. Only pointers
// move, so reference counts stay as they are. new_capacity must not be zero, because it becomes
// the modulus of later slot calculations.
void Rebuild(kest_chttp2_hptbl *tbl, uint32_t new_capacity) {
  ZUP_ASSERT(tbl->entry_count <= new_capacity);
  auto **ring = static_cast<kest_mdelem **>(zup_malloc(sizeof(kest_mdelem *) * new_capacity));
  for (uint32_t i = 0; i < tbl->entry_count; i++) {
    // Unwraps with the old capacity, so the fields may change only after this loop. With capacity
    // 4, first_entry 3 and two entries, old slots 3 and 0 become new slots 0 and 1.
    ring[i] = tbl->entries[(tbl->first_entry + i) % tbl->entry_capacity];
  }
  zup_free(tbl->entries);
  tbl->entries = ring;
  tbl->entry_capacity = new_capacity;
  tbl->first_entry = 0;
}

// The interned elements of the static table. They are all entries of the
// process-wide static metadata, which live as long as the process and carry
// no references, so they are looked up once rather than per connection. Were
// one of them dynamic, every table interns its own.
struct StaticElements {
  kest_mdelem *entries[KEST_CHTTP2_LAST_STATIC_ENTRY];
  bool all_static = true;
};

// The function-local static is built on the first call, and C++ makes concurrent first calls wait
// for it.
const StaticElements &InternedStaticTable() {
  static const StaticElements elements = [] {
    StaticElements e;
    for (uint32_t i = 0; i < KEST_CHTTP2_LAST_STATIC_ENTRY; i++) {
      e.entries[i] = kest_mdelem_from_strings(kStaticTable[i].key, kStaticTable[i].value);
      if (!kest_mdelem_is_static(e.entries[i])) e.all_static = false;
    }
    // The references taken above are given back here, so the pointers in entries must not be used
    // when all_static is false; kest_chttp2_hptbl_init checks the flag first.
    if (!e.all_static) {
      for (kest_mdelem *md : e.entries) kest_mdelem_unref(md);
    }
    return e;
  }();
  return elements;
}

}  // namespace

void kest_chttp2_hptbl_init(kest_chttp2_hptbl *tbl) {
  // Zeroing also sets first_entry, entry_count and mem_used to those of an empty ring.
  memset(tbl, 0, sizeof(*tbl));
  tbl->max_bytes = KEST_CHTTP2_INITIAL_HPACK_TABLE_SIZE;
  tbl->current_table_size = KEST_CHTTP2_INITIAL_HPACK_TABLE_SIZE;
  tbl->entry_limit = KEST_CHTTP2_INITIAL_HPACK_TABLE_ENTRIES;
  tbl->entry_capacity = KEST_CHTTP2_INITIAL_HPACK_TABLE_ENTRIES;
  tbl->entries =
      static_cast<kest_mdelem **>(zup_malloc(sizeof(kest_mdelem *) * tbl->entry_capacity));
  const StaticElements &interned = InternedStaticTable();
  if (interned.all_static) {
    std::copy(std::begin(interned.entries), std::end(interned.entries), tbl->static_entries);
    return;
  }
  // Here the table takes its own reference to each static element, which kest_chttp2_hptbl_destroy
  // gives back.
  for (uint32_t i = 0; i < KEST_CHTTP2_LAST_STATIC_ENTRY; i++) {
    tbl->static_entries[i] = kest_mdelem_from_strings(kStaticTable[i].key, kStaticTable[i].value);
  }
}

void kest_chttp2_hptbl_destroy(kest_chttp2_hptbl *tbl) {
  for (kest_mdelem *md : tbl->static_entries) kest_mdelem_unref(md);
  for (uint32_t i = 0; i < tbl->entry_count; i++) {
    kest_mdelem_unref(tbl->entries[(tbl->first_entry + i) % tbl->entry_capacity]);
  }
  zup_free(tbl->entries);
  tbl->entries = nullptr;
}

// Returns 0 only when the table refuses the element, and 1 otherwise, even if nothing was stored.
// The caller keeps its own reference and must hold it throughout the call, since eviction may drop
// the table's reference to the same element before a new one is taken.
int kest_chttp2_hptbl_add(kest_chttp2_hptbl *tbl, kest_mdelem *md) {
  // Summed in 64 bits so that long keys and values cannot wrap to a small size.
  const uint64_t elem_bytes = uint64_t{ZUP_SLICE_LENGTH(md->key->slice)} +
                              ZUP_SLICE_LENGTH(md->value->slice) + KEST_CHTTP2_HPACK_ENTRY_OVERHEAD;
  // The local maximum was lowered and the peer has not yet sent a size update that respects it, so
  // additions are refused until kest_chttp2_hptbl_set_current_table_size brings the size down.
  if (tbl->max_bytes < tbl->current_table_size) {
    zup_log(ZUP_ERROR,
            "HPACK max table size reduced to %d but not reflected by hpack stream (still at %d)",
            tbl->max_bytes, tbl->current_table_size);
    return 0;
  }
  // An element larger than the whole table empties it and is not an error, as RFC 7541 specifies.
  // This test also guarantees that the eviction loop below ends: an empty table has room for
  // anything that gets past it.
  if (elem_bytes > tbl->current_table_size) {
    while (tbl->entry_count > 0) EvictOne(tbl);
    return 1;
  }
  while (elem_bytes > tbl->current_table_size - tbl->mem_used) EvictOne(tbl);
  if (tbl->entry_count == tbl->entry_capacity) {
    // Doubles the ring but stops at the entry limit: with a limit of 1000, 128 slots grow to 256,
    // 512 and then 1000.
    Rebuild(tbl,
            std::min(2 * tbl->entry_capacity, std::max(tbl->entry_limit, tbl->entry_count + 1)));
  }
  ZUP_ASSERT(tbl->entry_count < tbl->entry_capacity);
  tbl->entries[(tbl->first_entry + tbl->entry_count) % tbl->entry_capacity] = kest_mdelem_ref(md);
  tbl->entry_count++;
  // The cast loses nothing, because elem_bytes is at most current_table_size here.
  tbl->mem_used += static_cast<uint32_t>(elem_bytes);
  return 1;
}

// Applies the local limit. Entries above it go at once, but current_table_size is left alone, so
// lowering the limit below it makes kest_chttp2_hptbl_add refuse elements until the size is
// updated. Raising the limit does not enlarge the table by itself.
void kest_chttp2_hptbl_set_max_bytes(kest_chttp2_hptbl *tbl, uint32_t max_bytes) {
  if (tbl->max_bytes == max_bytes) return;
  zup_log(ZUP_DEBUG, "Update hpack parser max size to %d", max_bytes);
  while (tbl->mem_used > max_bytes) EvictOne(tbl);
  tbl->max_bytes = max_bytes;
}

// Applies a size update from the header stream. Returns 0 and leaves the table unchanged when the
// new size exceeds max_bytes.
int kest_chttp2_hptbl_set_current_table_size(kest_chttp2_hptbl *tbl, uint32_t bytes) {
  if (tbl->current_table_size == bytes) return 1;
  if (bytes > tbl->max_bytes) {
    zup_log(ZUP_ERROR, "Attempt to make hpack table %d bytes when max is %d bytes", bytes,
            tbl->max_bytes);
    return 0;
  }
  zup_log(ZUP_DEBUG, "Update hpack parser table size to %d", bytes);
  while (tbl->mem_used > bytes) EvictOne(tbl);
  tbl->current_table_size = bytes;
  tbl->entry_limit = EntriesForSize(bytes);
  // The ring grows in kest_chttp2_hptbl_add as entries arrive, not here: a
  // size update alone must not make us allocate for a table the peer may
  // never fill (a large local limit would allow gigabytes).
  if (tbl->entry_limit < tbl->entry_capacity / 3) {
    // Shrinks only when under a third of the ring is needed, so small size changes do not
    // reallocate. From 128 slots the threshold is 42: an update to 1024 bytes gives a limit of 32
    // and a ring of 32, while an update to 0 keeps 16 slots. The eviction above ensures the
    // remaining entries fit.
    const uint32_t new_capacity = std::max(kMinEntryCapacity, tbl->entry_limit);
    if (new_capacity != tbl->entry_capacity) Rebuild(tbl, new_capacity);
  }
  return 1;
}

// Compares pointers, not text, which works because elements are interned. A full match returns at
// once with 1 in the second field; otherwise the last key match is returned with 0 there, and
// index 0 means that not even the key was found.
kest_chttp2_hptbl_find_result kest_chttp2_hptbl_find(const kest_chttp2_hptbl *tbl,
                                                     const kest_mdelem *md) {
  kest_chttp2_hptbl_find_result r = {0, 0};
  for (uint32_t i = 0; i < KEST_CHTTP2_LAST_STATIC_ENTRY; i++) {
    const kest_mdelem *e = tbl->static_entries[i];
    if (e->key != md->key) continue;
    if (e->value == md->value) return {i + 1, 1};
    // Later rows overwrite earlier ones, so a :method that is neither GET nor POST ends the static
    // scan with index 3.
    r = {i + 1, 0};
  }
  // Oldest first, so that the newest key match is the one kept.
  for (uint32_t i = 0; i < tbl->entry_count; i++) {
    const kest_mdelem *e = tbl->entries[(tbl->first_entry + i) % tbl->entry_capacity];
    // Dynamic indexes follow the 61 static ones, newest first: with three entries, the oldest (i =
    // 0) is 64 and the newest (i = 2) is 62.
    const uint32_t index = tbl->entry_count - i + KEST_CHTTP2_LAST_STATIC_ENTRY;
    if (e->key != md->key) continue;
    if (e->value == md->value) return {index, 1};
    r = {index, 0};
  }
  return r;
}
