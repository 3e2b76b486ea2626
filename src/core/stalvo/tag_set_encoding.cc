/*
 * Converts the two propagated lists of a tag set to and from their wire form; local tags are left
 * out. Encoding writes both lists back to back into the caller's buffer. Decoding walks the input
 * with a bounded cursor, notes each checked record as a view into the input, and rebuilds the
 * records in a new buffer once the whole list has passed. The two parts are decoded separately, so
 * refusing one leaves that list empty without losing the other.
 */
#include "src/core/stalvo/tag_set_encoding.h"

#include <array>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// Spare room a decoded list keeps beyond its records.
constexpr size_t kDecodedSpare = 255;

// A read position in a byte range that never moves past its end.
struct Cursor {
  const uint8_t *cur;
  const uint8_t *end;

  // The cast relies on cur never being beyond end, which take preserves by comparing lengths
  // before it moves.
  size_t left() const { return static_cast<size_t>(end - cur); }
  // The next n bytes, or NULL (and nothing taken) when fewer are left.
  const uint8_t *take(size_t n) {
    if (left() < n) return nullptr;
    const uint8_t *p = cur;
    cur += n;
    return p;
  }
};

// One record of the input, checked; its pieces point into the input.
struct RecordView {
  uint8_t flags;
  const uint8_t *key;
  size_t key_len;  // with the NUL
  const uint8_t *value;
  size_t value_len;
};

// On an error the cursor may already have moved and out may be partly filled, so the caller has to
// stop at the first failure.
stalvo_decode_error read_record(Cursor *in, size_t tag_header_size, RecordView *out) {
  // Taking the full tag header size skips whatever a later version puts after the first three
  // bytes. The caller has already made sure that the size is at least 3.
  const uint8_t *header = in->take(tag_header_size);
  if (header == nullptr) return STALVO_DECODE_TRUNCATED_RECORD;
  out->key_len = header[0];
  out->value_len = header[1];
  out->flags = static_cast<uint8_t>(header[2] & STALVO_TAG_PUBLIC_FLAGS);
  // Keys are what the lookups and the iterator's readers take as C strings: one NUL,
  // at the end, after at least one character.
  if (out->key_len < 2) return STALVO_DECODE_BAD_KEY;
  out->key = in->take(out->key_len);
  if (out->key == nullptr) return STALVO_DECODE_TRUNCATED_RECORD;
  // With key_len 4, the bytes a, b, c, NUL pass, while a, NUL, c, NUL fail because memchr finds
  // the earlier NUL.
  if (out->key[out->key_len - 1] != 0 || memchr(out->key, 0, out->key_len - 1) != nullptr) {
    return STALVO_DECODE_BAD_KEY;
  }
  // A record without a value cannot be created, only a deletion can say that.
  if (out->value_len == 0) return STALVO_DECODE_EMPTY_VALUE;
  out->value = in->take(out->value_len);
  if (out->value == nullptr) return STALVO_DECODE_TRUNCATED_RECORD;
  return STALVO_DECODE_OK;
}

bool same_key(const RecordView &a, const RecordView &b) {
  // Equal lengths are required first, so memcmp stays within both keys.
  return a.key_len == b.key_len && memcmp(a.key, b.key, a.key_len) == 0;
}

// True when some live key of a is also in b. Creation keeps keys unique across a set,
// and replacing or deleting a tag relies on it.
bool lists_share_key(const stalvo_tag_list &a, const stalvo_tag_list &b) {
  const char *rec = a.kvm;
  for (int i = 0; i < a.record_count; i++) {
    if (stalvo_tag_list_find(&b, stalvo_record_key(rec), stalvo_record_key_len(rec)) != nullptr) {
      return true;
    }
    rec += stalvo_record_size(rec);
  }
  return false;
}

void decode_part(const char *buffer, size_t size, const char *what, stalvo_tag_list *list) {
  *list = stalvo_tag_list{};
  // A null buffer means the part is absent, which gives an empty list and no log entry.
  if (buffer == nullptr) return;
  const stalvo_decode_error error =
      stalvo_tag_list_decode(reinterpret_cast<const uint8_t *>(buffer), size, list);
  if (error != STALVO_DECODE_OK) {
    zup_log(ZUP_DEBUG, "refused encoded %s tags: %s", what, stalvo_decode_error_string(error));
  }
}

}  // namespace

const char *stalvo_decode_error_string(stalvo_decode_error error) {
  switch (error) {
    case STALVO_DECODE_OK: return "ok";
    case STALVO_DECODE_SHORT_HEADER: return "shorter than its header";
    case STALVO_DECODE_BAD_HEADER_SIZE: return "header size not allowed for its version";
    case STALVO_DECODE_BAD_TAG_HEADER_SIZE: return "tag header size not allowed for its version";
    case STALVO_DECODE_TRUNCATED_RECORD: return "fewer record bytes than its tag count needs";
    case STALVO_DECODE_BAD_KEY: return "key empty or not one NUL-terminated text";
    case STALVO_DECODE_EMPTY_VALUE: return "tag without a value";
    case STALVO_DECODE_TRAILING_BYTES: return "bytes after its last tag";
    case STALVO_DECODE_DUPLICATE_KEY: return "key given twice";
  }
  return "unknown error";
}

stalvo_decode_error stalvo_tag_list_decode(const uint8_t *buf, size_t size, stalvo_tag_list *list) {
  *list = stalvo_tag_list{};
  Cursor in{buf, buf + size};
  const uint8_t *header = in.take(ENCODED_HEADER_SIZE);
  if (header == nullptr) return STALVO_DECODE_SHORT_HEADER;
  const uint8_t version = header[0];
  const size_t header_size = header[1];
  const size_t tag_header_size = header[2];
  const int count = header[3];
  // Version 0 must match the size exactly, while other versions only have to reach it: a header
  // size of 6 is refused for version 0, but for version 1 the two extra bytes are skipped. The
  // lower bound also keeps the subtraction below from wrapping.
  if (version == ENCODED_VERSION ? header_size != ENCODED_HEADER_SIZE
                                 : header_size < ENCODED_HEADER_SIZE) {
    return STALVO_DECODE_BAD_HEADER_SIZE;
  }
  if (version == ENCODED_VERSION ? tag_header_size != TAG_HEADER_SIZE
                                 : tag_header_size < TAG_HEADER_SIZE) {
    return STALVO_DECODE_BAD_TAG_HEADER_SIZE;
  }
  if (in.take(header_size - ENCODED_HEADER_SIZE) == nullptr) return STALVO_DECODE_SHORT_HEADER;
  // Measured before any record is taken. It is never less than the rebuilt size, because tag
  // headers can only shrink to 3 bytes.
  const size_t records_size = in.left();

  // Check every record before allocating anything.
  std::array<RecordView, STALVO_MAX_TAGS_PER_LIST> records;
  size_t rebuilt_size = 0;
  for (int i = 0; i < count; i++) {
    const stalvo_decode_error error = read_record(&in, tag_header_size, &records[i]);
    if (error != STALVO_DECODE_OK) return error;
    // Comparing with all earlier records is quadratic, but the one-byte count bounds it at 255 *
    // 254 / 2 = 32385 comparisons.
    for (int j = 0; j < i; j++) {
      if (same_key(records[j], records[i])) return STALVO_DECODE_DUPLICATE_KEY;
    }
    rebuilt_size += TAG_HEADER_SIZE + records[i].key_len + records[i].value_len;
  }
  if (in.left() != 0) return STALVO_DECODE_TRAILING_BYTES;
  // An empty list is valid and stays without a buffer.
  if (count == 0) return STALVO_DECODE_OK;

  // Two records with 5-byte tag headers, 2-byte keys and 1-byte values occupy 16 bytes of input.
  // They are rebuilt in 12, and the capacity is 16 + 255 = 271.
  list->capacity = records_size + kDecodedSpare;
  list->kvm = static_cast<char *>(zup_malloc(list->capacity));
  char *out = list->kvm;
  for (int i = 0; i < count; i++) {
    const RecordView &r = records[i];
    out[0] = static_cast<char>(r.key_len);
    out[1] = static_cast<char>(r.value_len);
    out[2] = static_cast<char>(r.flags);
    memcpy(out + TAG_HEADER_SIZE, r.key, r.key_len);
    memcpy(out + TAG_HEADER_SIZE + r.key_len, r.value, r.value_len);
    out += TAG_HEADER_SIZE + r.key_len + r.value_len;
  }
  list->used = rebuilt_size;
  list->live_count = count;
  list->record_count = count;
  return STALVO_DECODE_OK;
}

void stalvo_tag_list_encode(const stalvo_tag_list *list, char *buf) {
  // The records are copied to the wire as they lie in memory, so a deleted one still in the list
  // would be sent and would not match the count.
  ZUP_ASSERT(list->live_count == list->record_count);
  ZUP_ASSERT(list->live_count <= STALVO_MAX_TAGS_PER_LIST);
  buf[0] = static_cast<char>(ENCODED_VERSION);
  buf[1] = static_cast<char>(ENCODED_HEADER_SIZE);
  buf[2] = static_cast<char>(TAG_HEADER_SIZE);
  buf[3] = static_cast<char>(static_cast<uint8_t>(list->live_count));
  if (list->used > 0) memcpy(buf + ENCODED_HEADER_SIZE, list->kvm, list->used);
}

extern "C" {

char *stalvo_tag_set_encode(const stalvo_tag_set *tags, char *buffer, size_t buf_size,
                            size_t *print_buf_size, size_t *bin_buf_size) {
  const stalvo_tag_list &propagated = tags->tags[STALVO_PROPAGATED_TAGS];
  const stalvo_tag_list &binary = tags->tags[STALVO_PROPAGATED_BINARY_TAGS];
  // An empty list still needs its 4 header bytes, so no buffer under 8 bytes can hold both parts.
  if (buf_size < propagated.used + ENCODED_HEADER_SIZE) {
    *print_buf_size = 0;
    *bin_buf_size = 0;
    return nullptr;
  }
  stalvo_tag_list_encode(&propagated, buffer);
  *print_buf_size = ENCODED_HEADER_SIZE + propagated.used;
  // The check above keeps this subtraction from wrapping. When only the binary part does not fit,
  // the first part stays written and its size reported, although the result is null: with 20 and
  // 10 bytes of records, a 30-byte buffer gets the first 24 bytes, where both parts need 38.
  if (buf_size - *print_buf_size < binary.used + ENCODED_HEADER_SIZE) {
    *bin_buf_size = 0;
    return nullptr;
  }
  char *bin = buffer + *print_buf_size;
  stalvo_tag_list_encode(&binary, bin);
  *bin_buf_size = ENCODED_HEADER_SIZE + binary.used;
  return bin;
}

// Refused input does not make this fail: the caller gets a set in any case, possibly an empty one,
// and owns it. The local list is always empty.
stalvo_tag_set *stalvo_tag_set_decode(const char *buffer, size_t size, const char *bin_buffer,
                                      size_t bin_size) {
  auto *set = static_cast<stalvo_tag_set *>(zup_malloc(sizeof(stalvo_tag_set)));
  *set = stalvo_tag_set{};
  stalvo_tag_list &propagated = set->tags[STALVO_PROPAGATED_TAGS];
  stalvo_tag_list &binary = set->tags[STALVO_PROPAGATED_BINARY_TAGS];
  decode_part(buffer, size, "propagated", &propagated);
  decode_part(bin_buffer, bin_size, "propagated binary", &binary);
  if (lists_share_key(propagated, binary)) {
    zup_log(ZUP_DEBUG, "refused encoded propagated binary tags: %s",
            stalvo_decode_error_string(STALVO_DECODE_DUPLICATE_KEY));
    // The binary list is dropped whole, not just the shared key. Destroying it also resets its
    // counts, so the status below reports 0 for it.
    stalvo_tag_list_destroy(&binary);
  }
  set->status.n_propagated_tags = propagated.live_count;
  set->status.n_propagated_binary_tags = binary.live_count;
  return set;
}

}  // extern "C"
