/*
 * Encodes metadata into HPACK header blocks and cuts them into HEADERS and CONTINUATION frames.
 * Each header first bumps a popularity counter, then goes out as a table index if the peer still
 * holds it, otherwise as a literal that may also be added to the table. The compressor mirrors the
 * peer's dynamic table by entry sizes and insertion numbers, so blocks must reach the peer in the
 * order they were encoded. Two lossy caches map elements and keys to insertion numbers, and a
 * Framer tracks the output position during one call.
 */
#include "src/core/transport/chttp2/hpack_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <kest/kest.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/time.h>

#include "src/core/transport/chttp2/bin_encoder.h"
#include "src/core/transport/chttp2/hpack_table.h"
#include "src/core/transport/chttp2/timeout_encoding.h"
#include "src/core/transport/chttp2/varint.h"
#include "src/core/transport/static_metadata.h"

namespace {

using Compressor = kest_chttp2_hpack_compressor;

constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFrameContinuation = 0x9;
constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint8_t kFlagEndHeaders = 0x4;
constexpr size_t kFrameHeaderSize = 9;
// Larger headers are sent without indexing: they would evict many small
// entries from the peer's table for little gain.
constexpr uint32_t kMaxIndexedEntrySize = 512;
// A header is indexed once its hash bucket has been seen at least 1/128 of
// the time, which keeps per-call values from churning the peer's table.
constexpr uint32_t kPopularityShare = 128;
constexpr uint8_t kPopularityMax = 255;
// Smallest size ring kept after the table shrinks.
constexpr uint32_t kMinTableElems = 16;
constexpr uint32_t kInitialTableSize = KEST_CHTTP2_INITIAL_HPACK_TABLE_SIZE;

// Where one header block is being written.
struct Framer {
  int is_first_frame;
  // Output length when the current frame began.
  size_t frame_start_length;
  // Slot of the 9-byte header reserved for the current frame.
  size_t header_slice_index;
  uint8_t seen_regular_header;
  uint32_t stream_id;
  int is_eof;
  zup_slice_buffer *output;
};

// Reserves the frame header before the payload length is known; FinishFrame fills it in. The start
// length is taken after the reservation, so the header does not count as payload.
void BeginFrame(Framer *f) {
  f->header_slice_index =
      zup_slice_buffer_add_indexed(f->output, zup_slice_malloc(kFrameHeaderSize));
  f->frame_start_length = f->output->length;
}

void FinishFrame(Framer *f, int is_header_boundary) {
  const size_t len = f->output->length - f->frame_start_length;
  ZUP_ASSERT(len < 16777316);
  // For a block of two frames that also ends the stream, the first gets flags 0x1 and the second
  // 0x4; if one frame is enough, it gets 0x5.
  uint8_t flags = 0;
  if (is_header_boundary) flags |= kFlagEndHeaders;
  // END_STREAM belongs on the HEADERS frame; CONTINUATION frames carry none.
  if (f->is_first_frame && f->is_eof) flags |= kFlagEndStream;
  uint8_t *p = ZUP_SLICE_START_PTR(f->output->slices[f->header_slice_index]);
  p[0] = static_cast<uint8_t>(len >> 16);
  p[1] = static_cast<uint8_t>(len >> 8);
  p[2] = static_cast<uint8_t>(len);
  p[3] = f->is_first_frame ? kFrameHeaders : kFrameContinuation;
  p[4] = flags;
  p[5] = static_cast<uint8_t>(f->stream_id >> 24);
  p[6] = static_cast<uint8_t>(f->stream_id >> 16);
  p[7] = static_cast<uint8_t>(f->stream_id >> 8);
  p[8] = static_cast<uint8_t>(f->stream_id);
  f->is_first_frame = 0;
}

// The subtraction is unsigned, so writers must ensure space or split first: a payload beyond the
// limit would wrap to a huge room.
size_t FrameRoom(const Framer *f) {
  return KEST_CHTTP2_HPACK_MAX_FRAME_PAYLOAD - (f->output->length - f->frame_start_length);
}

// Starts a new frame when `bytes` more would not fit the current one.
void EnsureSpace(Framer *f, size_t bytes) {
  if (bytes <= FrameRoom(f)) return;
  FinishFrame(f, 0);
  BeginFrame(f);
}

// Appends a slice (taking its reference), split across frames as needed;
// the pieces share the slice's memory.
void AddHeaderData(Framer *f, zup_slice slice) {
  while (ZUP_SLICE_LENGTH(slice) > FrameRoom(f)) {
    // With 100 payload bytes already written, a 20000-byte slice is split into 16283 bytes for
    // this frame and 3717 for the next.
    const size_t room = FrameRoom(f);
    if (room > 0) zup_slice_buffer_add(f->output, zup_slice_split_head(&slice, room));
    FinishFrame(f, 0);
    BeginFrame(f);
  }
  if (ZUP_SLICE_LENGTH(slice) > 0) {
    zup_slice_buffer_add(f->output, slice);
  } else {
    // Nothing is appended, but the reference handed over by the caller must still be dropped.
    zup_slice_unref(slice);
  }
}

// The integer is written into one contiguous area, so room for all of it is ensured first and it
// never straddles two frames.
void WriteVarint(Framer *f, uint32_t n, uint8_t prefix_bits, uint8_t first) {
  const uint32_t length = kest_chttp2_varint_length(n, prefix_bits);
  EnsureSpace(f, length);
  kest_chttp2_write_varint(n, prefix_bits, first, zup_slice_buffer_tiny_add(f->output, length),
                           length);
}

uint32_t ElemHash(const kest_mdelem *md) {
  // Rotating the key hash makes the result depend on which string is the key. A plain xor would
  // give swapped pairs the same hash and equal strings zero.
  const uint32_t k = md->key->hash;
  return ((k << 2) | (k >> 30)) ^ md->value->hash;
}

bool IsBinary(const kest_mdstr *key) {
  return kest_is_binary_header(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(key->slice)),
                               ZUP_SLICE_LENGTH(key->slice)) != 0;
}

// The entry's size as the peer's decoder counts it (RFC 7541 section 4.1):
// of the strings as sent, so a binary value counts its base64 text.
size_t WireEntrySize(const kest_mdelem *md) {
  const size_t value_length = ZUP_SLICE_LENGTH(md->value->slice);
  return ZUP_SLICE_LENGTH(md->key->slice) +
         (IsBinary(md->key) ? kest_chttp2_base64_encoded_length(value_length) : value_length) +
         KEST_CHTTP2_HPACK_ENTRY_OVERHEAD;
}

// The newest entry has index 62, the first after HPACK's 61 static entries. With tail 10 and 3
// live entries, insertion 13 maps to 62 and insertion 11 to 64.
uint32_t ToHpackIndex(const Compressor *c, uint64_t insertion) {
  return static_cast<uint32_t>(c->tail_remote_index + c->table_elems + 62 - insertion);
}

// Insertions count from 1, so a zeroed slot index is never live.
bool IsLive(const Compressor *c, uint64_t insertion) { return insertion > c->tail_remote_index; }

// Drops the oldest entry, which is the one just above the old tail, so the counter moves first.
// Cache slots are left alone; IsLive rejects the stale ones when they are read.
void EvictEntry(Compressor *c) {
  c->tail_remote_index++;
  ZUP_ASSERT(c->tail_remote_index > 0);
  const uint16_t size = c->table_elem_size[c->tail_remote_index % c->cap_table_elems];
  ZUP_ASSERT(c->table_size >= c->table_elem_size[c->tail_remote_index % c->cap_table_elems]);
  ZUP_ASSERT(c->table_elems > 0);
  c->table_size -= size;
  c->table_elems--;
}

// Two-choice replacement in a pair of cache slots.
template <typename T>
void UpdateSlots(T **slots, uint64_t *indices, uint32_t a, uint32_t b, T *value, uint64_t insertion,
                 T *(*ref)(T *), void (*unref)(T *)) {
  // A value already cached only gets the newer insertion number, so lookups refer to the copy that
  // will be evicted last.
  if (slots[a] == value) {
    indices[a] = insertion;
    return;
  }
  if (slots[b] == value) {
    indices[b] = insertion;
    return;
  }
  uint32_t target;
  if (slots[a] == nullptr) {
    target = a;
  } else if (slots[b] == nullptr) {
    target = b;
  } else {
    // The slot with the older insertion goes, since its entry leaves the peer's table first or has
    // left already.
    target = indices[a] < indices[b] ? a : b;
    unref(slots[target]);
  }
  // The cache's own reference keeps the object alive, so its address cannot be reused by another
  // one and match by mistake in HpackEnc's pointer comparisons.
  slots[target] = ref(value);
  indices[target] = insertion;
}

// Mirrors what the peer does on reading a literal with incremental indexing: evict from the oldest
// end until the entry fits, then append. Calling it without having written such a literal would
// shift every later index.
void AddElem(Compressor *c, kest_mdelem *md, size_t elem_size) {
  ZUP_ASSERT(elem_size < 65536);
  const uint32_t size = static_cast<uint32_t>(elem_size);
  if (size > c->max_table_size) {
    // The peer empties its table by the same rule and adds nothing.
    while (c->table_elems > 0) EvictEntry(c);
    return;
  }
  while (c->table_size + size > c->max_table_size) EvictEntry(c);
  ZUP_ASSERT(c->table_elems < c->max_table_size);
  const uint64_t insertion = c->tail_remote_index + c->table_elems + 1;
  // Live entries never share a ring slot as long as the ring has at least one slot for each of
  // them; SetTableSize sizes it for that.
  c->table_elem_size[insertion % c->cap_table_elems] = static_cast<uint16_t>(size);
  c->table_size += size;
  c->table_elems++;

  const uint32_t elem_hash = ElemHash(md);
  // Bits 8 to 15 and 16 to 23 of the hash pick the two candidate slots. HpackEnc probes the same
  // two, so both places must change together.
  UpdateSlots<kest_mdelem>(c->elem_slots, c->elem_slot_index, (elem_hash >> 8) & 0xff,
                           (elem_hash >> 16) & 0xff, md, insertion, kest_mdelem_ref,
                           kest_mdelem_unref);
  const uint32_t key_hash = md->key->hash;
  UpdateSlots<kest_mdstr>(c->key_slots, c->key_slot_index, (key_hash >> 8) & 0xff,
                          (key_hash >> 16) & 0xff, md->key, insertion, kest_mdstr_ref,
                          kest_mdstr_unref);
}

void BumpPopularity(Compressor *c, uint32_t elem_hash) {
  const uint8_t bucket = elem_hash & 0xff;
  c->popularity[bucket]++;
  if (c->popularity[bucket] < kPopularityMax) {
    c->filter_sum++;
    return;
  }
  // One counter reached its maximum, so all are halved (255 becomes 127) and old popularity fades.
  // The sum is rebuilt from the rounded counts to stay exact.
  c->filter_sum = 0;
  for (uint8_t &count : c->popularity) {
    count >>= 1;
    c->filter_sum += count;
  }
}

void EmitValue(Framer *f, const kest_mdelem *md) {
  zup_slice value;
  uint8_t huffman_flag = 0;
  // The length prefix counts the octets as sent, so a binary value is converted before its length
  // is taken. Bit 0x80 tells the peer that the string is Huffman coded.
  if (IsBinary(md->key)) {
    value = zup_slice_ref(kest_mdstr_as_base64_encoded_and_huffman_compressed(md->value));
    huffman_flag = 0x80;
  } else {
    value = zup_slice_ref(md->value->slice);
  }
  ZUP_ASSERT(ZUP_SLICE_LENGTH(value) <= UINT32_MAX);
  WriteVarint(f, static_cast<uint32_t>(ZUP_SLICE_LENGTH(value)), 7, huffman_flag);
  AddHeaderData(f, value);
}

void EmitLiteralKey(Framer *f, const kest_mdstr *key, uint8_t first) {
  // The pattern byte carries index 0, which announces that the key follows as a string.
  EnsureSpace(f, 1);
  *zup_slice_buffer_tiny_add(f->output, 1) = first;
  const size_t len_key = ZUP_SLICE_LENGTH(key->slice);
  ZUP_ASSERT(len_key <= UINT32_MAX);
  WriteVarint(f, static_cast<uint32_t>(len_key), 7, 0x00);
  AddHeaderData(f, zup_slice_ref(key->slice));
}

void ReservedHeaderOrderCheck(Framer *f, const kest_mdelem *elem) {
  const zup_slice key = elem->key->slice;
  ZUP_ASSERT(ZUP_SLICE_LENGTH(elem->key->slice) > 0);
  // HTTP/2 requires pseudo-headers such as :path to precede the regular ones.
  if (ZUP_SLICE_START_PTR(key)[0] != ':') {
    f->seen_regular_header = 1;
    return;
  }
  if (f->seen_regular_header) {
    zup_log(ZUP_ERROR, "assertion failed: %s",
            "Reserved header (colon-prefixed) happening after regular ones.");
    abort();
  }
}

void HpackEnc(Compressor *c, kest_mdelem *md, Framer *f) {
  ReservedHeaderOrderCheck(f, md);
  const uint32_t elem_hash = ElemHash(md);
  BumpPopularity(c, elem_hash);

  // Already in the peer's table: one index.
  for (const uint32_t slot : {(elem_hash >> 8) & 0xff, (elem_hash >> 16) & 0xff}) {
    // Elements are compared by pointer, so an equal element at another address is merely a cache
    // miss and costs bytes, not correctness.
    if (c->elem_slots[slot] == md && IsLive(c, c->elem_slot_index[slot])) {
      WriteVarint(f, ToHpackIndex(c, c->elem_slot_index[slot]), 7, 0x80);
      return;
    }
  }

  const size_t elem_size = WireEntrySize(md);
  // The bucket was bumped above, so its count is at least 1. While filter_sum is below 256 the
  // threshold is 0 or 1 and every header under 512 bytes qualifies; at 1280 the bucket needs a
  // count of 10.
  const bool should_add_elem = elem_size < kMaxIndexedEntrySize &&
                               c->popularity[elem_hash & 0xff] >= c->filter_sum / kPopularityShare;

  const uint32_t key_hash = md->key->hash;
  bool key_sent = false;
  for (const uint32_t slot : {(key_hash >> 8) & 0xff, (key_hash >> 16) & 0xff}) {
    if (c->key_slots[slot] == md->key && IsLive(c, c->key_slot_index[slot])) {
      const uint32_t index = ToHpackIndex(c, c->key_slot_index[slot]);
      // 0x40 with a 6-bit index asks the peer to add the field to its table, 0x00 with a 4-bit
      // index does not.
      if (should_add_elem) {
        WriteVarint(f, index, 6, 0x40);
      } else {
        WriteVarint(f, index, 4, 0x00);
      }
      key_sent = true;
      break;
    }
  }
  if (!key_sent) EmitLiteralKey(f, md->key, should_add_elem ? 0x40 : 0x00);
  EmitValue(f, md);
  // The table changes last, because the key index sent above was computed against the state before
  // the insertion, which is also how the decoder resolves it.
  if (should_add_elem) AddElem(c, md, elem_size);
}

void ResizeSizeRing(Compressor *c, uint32_t new_cap) {
  ZUP_ASSERT(c->table_elems <= new_cap);
  auto *ring = static_cast<uint16_t *>(zup_malloc(sizeof(uint16_t) * new_cap));
  memset(ring, 0, sizeof(uint16_t) * new_cap);
  // Each live size moves to its slot under the new modulus: insertion 21 sits in slot 5 of 16 but
  // in slot 21 of 32. cap_table_elems is replaced only after this loop, which still needs the old
  // value.
  for (uint64_t i = 1; i <= c->table_elems; i++) {
    const uint64_t insertion = c->tail_remote_index + i;
    ring[insertion % new_cap] = c->table_elem_size[insertion % c->cap_table_elems];
  }
  zup_free(c->table_elem_size);
  c->table_elem_size = ring;
  c->cap_table_elems = new_cap;
}

void SetTableSize(Compressor *c, uint32_t size) {
  size = std::min({size, c->max_usable_size, KEST_CHTTP2_HPACK_ENCODER_MAX_TABLE_SIZE});
  if (size == c->max_table_size) return;
  while (c->table_size > 0 && c->table_size > size) EvictEntry(c);
  c->max_table_size = size;
  // HPACK charges every entry at least 32 bytes, so this bounds how many can be live: 100 bytes
  // give 4.
  c->table_elem_limit = (size + 31) / 32;
  if (c->table_elem_limit > c->cap_table_elems) {
    // Growing at least doubles the ring, and shrinking waits until less than a third is needed, so
    // small changes of size do not reallocate each time.
    ResizeSizeRing(c, std::max(2 * c->cap_table_elems, c->table_elem_limit));
  } else if (c->table_elem_limit < c->cap_table_elems / 3) {
    const uint32_t new_cap = std::max(kMinTableElems, c->table_elem_limit);
    if (new_cap != c->cap_table_elems) ResizeSizeRing(c, new_cap);
  }
  c->size_update_pending = 1;
  zup_log(ZUP_DEBUG, "set max table size from encoder to %d", size);
}

}  // namespace

void kest_chttp2_hpack_compressor_init(kest_chttp2_hpack_compressor *c) {
  memset(c, 0, sizeof(*c));
  c->max_table_size = kInitialTableSize;
  c->table_elem_limit = KEST_CHTTP2_INITIAL_HPACK_TABLE_ENTRIES;
  c->cap_table_elems = KEST_CHTTP2_INITIAL_HPACK_TABLE_ENTRIES;
  // Until set_max_usable_size raises this, a larger peer setting is clamped to it.
  c->max_usable_size = kInitialTableSize;
  c->table_elem_size = static_cast<uint16_t *>(zup_malloc(sizeof(uint16_t) * c->cap_table_elems));
  memset(c->table_elem_size, 0, sizeof(uint16_t) * c->cap_table_elems);
}

void kest_chttp2_hpack_compressor_destroy(kest_chttp2_hpack_compressor *c) {
  // Stale slots still hold the references taken by UpdateSlots, so every non-null slot is
  // released, live or not.
  for (int i = 0; i < KEST_CHTTP2_HPACKC_NUM_SLOTS; i++) {
    if (c->key_slots[i] != nullptr) kest_mdstr_unref(c->key_slots[i]);
    if (c->elem_slots[i] != nullptr) kest_mdelem_unref(c->elem_slots[i]);
  }
  zup_free(c->table_elem_size);
  c->table_elem_size = nullptr;
}

void kest_chttp2_hpack_compressor_set_max_table_size(kest_chttp2_hpack_compressor *c,
                                                     uint32_t max_table_size) {
  SetTableSize(c, max_table_size);
}

void kest_chttp2_hpack_compressor_set_max_usable_size(kest_chttp2_hpack_compressor *c,
                                                      uint32_t max_usable_size) {
  c->max_usable_size = max_usable_size;
  // The current size is the upper bound, so raising the limit does not grow the table here; only a
  // later set_max_table_size call can.
  SetTableSize(c, std::min(c->max_table_size, max_usable_size));
}

void kest_chttp2_encode_header(kest_chttp2_hpack_compressor *c, uint32_t stream_id,
                               kest_metadata_batch *metadata, int is_eof,
                               zup_slice_buffer *output) {
  ZUP_ASSERT(stream_id != 0);
  Framer f{};
  f.is_first_frame = 1;
  f.stream_id = stream_id;
  f.is_eof = is_eof;
  f.output = output;
  BeginFrame(&f);
  if (c->size_update_pending) {
    // Written ahead of the first field, as HPACK accepts size updates only at the start of a
    // block.
    WriteVarint(&f, c->max_table_size, 5, 0x20);
    c->size_update_pending = 0;
  }
  for (kest_linked_mdelem *l = metadata->list.head; l != nullptr; l = l->next) {
    HpackEnc(c, l->md, &f);
  }
  const zup_timespec deadline = metadata->deadline;
  if (zup_time_cmp(deadline, zup_inf_future(deadline.clock_type)) != 0) {
    char timeout_text[KEST_CHTTP2_TIMEOUT_ENCODE_MIN_BUFSIZE];
    // Now is read from the deadline's own clock type, so that the two times can be subtracted.
    kest_chttp2_encode_timeout(zup_time_sub(deadline, zup_now(deadline.clock_type)), timeout_text);
    kest_mdelem *md = kest_mdelem_from_metadata_strings(KEST_MDSTR_KEST_TIMEOUT,
                                                        kest_mdstr_from_string(timeout_text));
    HpackEnc(c, md, &f);
    // If the element was cached, the cache holds its own reference, so the local one can go.
    kest_mdelem_unref(md);
  }
  FinishFrame(&f, 1);
}
