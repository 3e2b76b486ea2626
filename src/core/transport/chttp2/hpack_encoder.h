#ifndef KEST_CORE_TRANSPORT_CHTTP2_HPACK_ENCODER_H
#define KEST_CORE_TRANSPORT_CHTTP2_HPACK_ENCODER_H

#include <cstdint>

#include <kest/support/slice_buffer.h>

#include "src/core/transport/metadata.h"
#include "src/core/transport/metadata_batch.h"

// HPACK encoder of one connection. It keeps a model of the peer's dynamic
// table, so that headers seen often go out as one-byte indices; it uses
// neither the static table nor Huffman coding except for binary values.

// The model counts table bytes in 16 bits; larger sizes are clamped, which
// RFC 7541 allows (an encoder may use less than the peer's limit).
inline constexpr uint32_t KEST_CHTTP2_HPACK_ENCODER_MAX_TABLE_SIZE = 65535;
// Frames of a header block carry at most this much payload: one less than
// the smallest maximum frame size a peer may set (RFC 7540 section 4.2).
inline constexpr uint32_t KEST_CHTTP2_HPACK_MAX_FRAME_PAYLOAD = 16383;
// Slots of each of the lossy element and key caches.
inline constexpr int KEST_CHTTP2_HPACKC_NUM_SLOTS = 256;

struct kest_chttp2_hpack_compressor {
  // Sum of the popularity counters.
  uint32_t filter_sum;
  // The table size this encoder uses, in bytes.
  uint32_t max_table_size;
  uint32_t table_elem_limit;
  uint32_t cap_table_elems;
  // A dynamic table size update must open the next header block.
  uint8_t size_update_pending;
  // The largest size the local configuration allows.
  uint32_t max_usable_size;
  // Insertion number of the most recently evicted entry: every entry with a
  // larger number is live. 64 bits, so that it never wraps.
  uint64_t tail_remote_index;
  // Bytes of the peer's table as it counts them (at most 65535).
  uint32_t table_size;
  uint32_t table_elems;
  // Popularity counters by the low 8 bits of the element hash.
  uint8_t popularity[KEST_CHTTP2_HPACKC_NUM_SLOTS];
  kest_mdstr *key_slots[KEST_CHTTP2_HPACKC_NUM_SLOTS];
  uint64_t key_slot_index[KEST_CHTTP2_HPACKC_NUM_SLOTS];
  kest_mdelem *elem_slots[KEST_CHTTP2_HPACKC_NUM_SLOTS];
  uint64_t elem_slot_index[KEST_CHTTP2_HPACKC_NUM_SLOTS];
  // Entry sizes by insertion number modulo cap_table_elems.
  uint16_t *table_elem_size;
};

void kest_chttp2_hpack_compressor_init(kest_chttp2_hpack_compressor *c);
void kest_chttp2_hpack_compressor_destroy(kest_chttp2_hpack_compressor *c);

// The peer's SETTINGS_HEADER_TABLE_SIZE (called by every write pass).
void kest_chttp2_hpack_compressor_set_max_table_size(kest_chttp2_hpack_compressor *c,
                                                     uint32_t max_table_size);
// The local limit on the table size ("kest.http2.hpack_table_size.encoder").
void kest_chttp2_hpack_compressor_set_max_usable_size(kest_chttp2_hpack_compressor *c,
                                                      uint32_t max_usable_size);

// Appends the header block of the batch to output as a HEADERS frame and as
// many CONTINUATION frames as needed; a deadline other than the infinite
// future goes out last as "kest-timeout". Cannot fail on valid input:
// stream_id 0, an empty key, or a ":" key after a regular one are
// assertion failures.
void kest_chttp2_encode_header(kest_chttp2_hpack_compressor *c, uint32_t stream_id,
                               kest_metadata_batch *metadata, int is_eof, zup_slice_buffer *output);

#endif
