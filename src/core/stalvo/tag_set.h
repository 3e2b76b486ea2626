#ifndef KEST_CORE_STALVO_TAG_SET_H
#define KEST_CORE_STALVO_TAG_SET_H

#include <cstddef>
#include <cstdint>

#include <kest/stalvo.h>

// A tag record, the same in memory and on the wire:
//   byte 0  key length, the key's terminating NUL included
//   byte 1  value length
//   byte 2  flags
//   then the key with its NUL, then the value.

// Marks a record removed while a set is being created. It is cleared away before the
// set is handed out, so it never appears in an iterator, a lookup or an encoding.
inline constexpr uint8_t STALVO_TAG_DELETED = 0x8;
// The flags a record keeps from the application's tag.
inline constexpr uint8_t STALVO_TAG_PUBLIC_FLAGS =
    STALVO_TAG_PROPAGATE | STALVO_TAG_STATS | STALVO_TAG_BINARY;

inline constexpr size_t TAG_HEADER_SIZE = 3;
// Both lengths travel in one byte each.
inline constexpr size_t STALVO_MAX_KEY_LEN = 255;  // with the NUL
inline constexpr size_t STALVO_MAX_VALUE_LEN = 255;
// One largest record: the step by which a list's buffer grows.
inline constexpr size_t STALVO_MAX_RECORD_SIZE =
    TAG_HEADER_SIZE + STALVO_MAX_KEY_LEN + STALVO_MAX_VALUE_LEN;
// The encoded tag count is one byte, so no list may hold more live tags.
inline constexpr int STALVO_MAX_TAGS_PER_LIST = 255;

// One packed list of records.
struct stalvo_tag_list {
  int live_count;    // records not deleted
  int record_count;  // records, deleted ones included
  size_t capacity;   // bytes allocated for kvm
  size_t used;       // bytes of records
  char *kvm;         // the records back to back, owned
};

enum stalvo_tag_list_index {
  STALVO_PROPAGATED_TAGS = 0,
  STALVO_PROPAGATED_BINARY_TAGS = 1,
  STALVO_LOCAL_TAGS = 2,
  STALVO_TAG_LIST_COUNT = 3
};

struct stalvo_tag_set {
  stalvo_tag_list tags[STALVO_TAG_LIST_COUNT];
  stalvo_tag_set_create_status status;
};

// Record fields. rec points at a record's first header byte.
inline size_t stalvo_record_key_len(const char *rec) { return static_cast<uint8_t>(rec[0]); }
inline size_t stalvo_record_value_len(const char *rec) { return static_cast<uint8_t>(rec[1]); }
inline uint8_t stalvo_record_flags(const char *rec) { return static_cast<uint8_t>(rec[2]); }
inline size_t stalvo_record_size(const char *rec) {
  return TAG_HEADER_SIZE + stalvo_record_key_len(rec) + stalvo_record_value_len(rec);
}
inline const char *stalvo_record_key(const char *rec) { return rec + TAG_HEADER_SIZE; }
inline const char *stalvo_record_value(const char *rec) {
  return rec + TAG_HEADER_SIZE + stalvo_record_key_len(rec);
}

// The first live record of list whose key (key_len bytes with the NUL) matches, or NULL.
const char *stalvo_tag_list_find(const stalvo_tag_list *list, const char *key, size_t key_len);
void stalvo_tag_list_destroy(stalvo_tag_list *list);

#endif
