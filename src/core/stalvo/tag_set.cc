/*
 * Builds tag sets from an optional base plus an array of changes, and reads them back by iterator
 * or by key. Creation copies the base's packed lists, applies the input tags in order by marking
 * old records deleted and appending new ones, then squeezes the deleted records out. The iterator
 * depends on that last step, since it hands out records without testing the deleted mark. Tags it
 * returns point into the set's buffers and are valid only while the set lives.
 */
#include "src/core/stalvo/tag_set.h"

#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

// Where a tag with these flags is stored.
stalvo_tag_list_index list_for_flags(uint8_t flags) {
  // Propagation is tested first, so a binary tag that does not propagate is stored with the local
  // ones.
  if ((flags & STALVO_TAG_PROPAGATE) == 0) return STALVO_LOCAL_TAGS;
  if ((flags & STALVO_TAG_BINARY) != 0) return STALVO_PROPAGATED_BINARY_TAGS;
  return STALVO_PROPAGATED_TAGS;
}

// Gives dst a buffer of its own, so later appends and deletions leave the base set untouched. The
// capacity is kept along with its spare room; a source without a buffer leaves kvm null.
void copy_list(stalvo_tag_list *dst, const stalvo_tag_list &src) {
  *dst = src;
  dst->kvm = nullptr;
  if (src.capacity > 0) {
    dst->kvm = static_cast<char *>(zup_malloc(src.capacity));
    memcpy(dst->kvm, src.kvm, src.used);
  }
}

char *find_live(stalvo_tag_list *list, const char *key, size_t key_len) {
  return const_cast<char *>(stalvo_tag_list_find(list, key, key_len));
}

// Only the flag byte changes. The record keeps its size, so scans can still step over it, and its
// bytes stay counted in used until flatten runs.
void delete_record(stalvo_tag_list *list, char *rec) {
  rec[2] = static_cast<char>(stalvo_record_flags(rec) | STALVO_TAG_DELETED);
  list->live_count--;
}

// Appends tag (key_len bytes of key with the NUL); false when the list is full.
bool append(stalvo_tag_list *list, const stalvo_tag &tag, size_t key_len) {
  // The limit counts live records only: setting one key 300 times in a single creation leaves
  // record_count at 300 but live_count at 1.
  if (list->live_count >= STALVO_MAX_TAGS_PER_LIST) return false;
  const size_t size = TAG_HEADER_SIZE + key_len + tag.value_len;
  // One step is enough, because a record takes at most 3 + 255 + 255 = 513 bytes. With capacity
  // 513 and 500 bytes used, a 20-byte record raises the capacity to 1026. The buffer may move
  // here, so record pointers taken earlier become invalid.
  if (list->used + size > list->capacity) {
    list->capacity += STALVO_MAX_RECORD_SIZE;
    list->kvm = static_cast<char *>(zup_realloc(list->kvm, list->capacity));
  }
  char *rec = list->kvm + list->used;
  rec[0] = static_cast<char>(key_len);
  rec[1] = static_cast<char>(tag.value_len);
  rec[2] = static_cast<char>(tag.flags & STALVO_TAG_PUBLIC_FLAGS);
  memcpy(rec + TAG_HEADER_SIZE, tag.key, key_len);
  memcpy(rec + TAG_HEADER_SIZE + key_len, tag.value, tag.value_len);
  list->used += size;
  list->live_count++;
  list->record_count++;
  return true;
}

// Closes the gaps left by deleted records, keeping the live ones in order.
void flatten(stalvo_tag_list *list) {
  // For records of 10, 20 and 15 bytes with the middle one deleted, the third moves from offset 30
  // to offset 10 and used falls from 45 to 25.
  if (list->live_count == list->record_count) return;
  size_t read = 0;
  size_t write = 0;
  for (int i = 0; i < list->record_count; i++) {
    const char *rec = list->kvm + read;
    // The size is read before the move, which may overwrite this record's header when source and
    // target overlap.
    const size_t size = stalvo_record_size(rec);
    if ((stalvo_record_flags(rec) & STALVO_TAG_DELETED) == 0) {
      if (write != read) memmove(list->kvm + write, rec, size);
      write += size;
    }
    read += size;
  }
  ZUP_ASSERT(read == list->used);
  list->used = write;
  list->record_count = list->live_count;
}

// Applies one input tag to the lists of set, counting the outcome in its status.
void apply_tag(stalvo_tag_set *set, const stalvo_tag &tag) {
  stalvo_tag_set_create_status &status = set->status;
  // A NULL key is as unusable as an empty one.
  const size_t key_len = tag.key == nullptr ? 1 : strlen(tag.key) + 1;
  // The NUL is counted, so a key may have 254 characters at most. The value length is checked
  // before the deletion case, so an oversized length is invalid even with a null value.
  if (key_len > STALVO_MAX_KEY_LEN || key_len == 1 || tag.value_len > STALVO_MAX_VALUE_LEN) {
    status.n_invalid_tags++;
    return;
  }
  // The record this tag replaces: local tags first, then propagated, then binary.
  static constexpr stalvo_tag_list_index kSearchOrder[] = {
      STALVO_LOCAL_TAGS, STALVO_PROPAGATED_TAGS, STALVO_PROPAGATED_BINARY_TAGS};
  stalvo_tag_list *old_list = nullptr;
  char *old = nullptr;
  // A key is live in at most one list, so the first hit is the record to retire, even when the new
  // flags send the tag to a different list.
  for (stalvo_tag_list_index i : kSearchOrder) {
    old = find_live(&set->tags[i], tag.key, key_len);
    if (old != nullptr) {
      old_list = &set->tags[i];
      break;
    }
  }
  if (tag.value == nullptr || tag.value_len == 0) {
    if (old == nullptr) {
      status.n_ignored_tags++;
      return;
    }
    delete_record(old_list, old);
    status.n_deleted_tags++;
    return;
  }
  stalvo_tag_list *target = &set->tags[list_for_flags(tag.flags)];
  // A full list takes a replacement only for a record of its own: otherwise the old
  // value would be lost without the new one stored, so the tag is ignored whole.
  if (target->live_count >= STALVO_MAX_TAGS_PER_LIST && old_list != target) {
    status.n_ignored_tags++;
    return;
  }
  // Deleting first makes the room append checks for: a list with 255 live tags drops to 254 and
  // returns to 255. After the append, old is only compared with null, since the buffer may have
  // moved.
  if (old != nullptr) delete_record(old_list, old);
  const bool appended = append(target, tag, key_len);
  ZUP_ASSERT(appended);
  if (old != nullptr) {
    status.n_modified_tags++;
  } else {
    status.n_added_tags++;
  }
}

// Moves the iterator to the first list from `from` on that has records.
void seek_list(stalvo_tag_set_iterator *it, int from) {
  for (int i = from; i < STALVO_TAG_LIST_COUNT; i++) {
    const stalvo_tag_list &list = it->tags->tags[i];
    if (list.record_count > 0) {
      it->base = i;
      it->index = 0;
      it->kvm = list.kvm;
      return;
    }
  }
  it->base = -1;
  it->index = 0;
  it->kvm = nullptr;
}

void fill_tag(const char *rec, stalvo_tag *tag) {
  tag->key = stalvo_record_key(rec);
  tag->value = stalvo_record_value(rec);
  tag->value_len = stalvo_record_value_len(rec);
  tag->flags = stalvo_record_flags(rec);
}

}  // namespace

// Deleted records are stepped over by their size. An empty list never enters the loop, so its null
// kvm is not read.
const char *stalvo_tag_list_find(const stalvo_tag_list *list, const char *key, size_t key_len) {
  const char *rec = list->kvm;
  for (int i = 0; i < list->record_count; i++) {
    if ((stalvo_record_flags(rec) & STALVO_TAG_DELETED) == 0 &&
        stalvo_record_key_len(rec) == key_len &&
        memcmp(stalvo_record_key(rec), key, key_len) == 0) {
      return rec;
    }
    rec += stalvo_record_size(rec);
  }
  return nullptr;
}

void stalvo_tag_list_destroy(stalvo_tag_list *list) {
  zup_free(list->kvm);
  *list = stalvo_tag_list{};
}

extern "C" {

stalvo_tag_set *stalvo_tag_set_create(const stalvo_tag_set *base, const stalvo_tag *tags, int ntags,
                                      const stalvo_tag_set_create_status **status) {
  auto *set = static_cast<stalvo_tag_set *>(zup_malloc(sizeof(stalvo_tag_set)));
  *set = stalvo_tag_set{};
  if (base != nullptr) {
    for (int i = 0; i < STALVO_TAG_LIST_COUNT; i++) copy_list(&set->tags[i], base->tags[i]);
  }
  // Each tag sees the effect of those before it, so a new key given twice counts once as added and
  // once as modified.
  for (int i = 0; i < ntags; i++) apply_tag(set, tags[i]);
  for (stalvo_tag_list &list : set->tags) flatten(&list);
  set->status.n_propagated_tags = set->tags[STALVO_PROPAGATED_TAGS].live_count;
  set->status.n_propagated_binary_tags = set->tags[STALVO_PROPAGATED_BINARY_TAGS].live_count;
  set->status.n_local_tags = set->tags[STALVO_LOCAL_TAGS].live_count;
  // The status belongs to the set and goes away with it.
  if (status != nullptr) *status = &set->status;
  return set;
}

void stalvo_tag_set_destroy(stalvo_tag_set *tags) {
  if (tags == nullptr) return;
  for (stalvo_tag_list &list : tags->tags) stalvo_tag_list_destroy(&list);
  zup_free(tags);
}

const stalvo_tag_set_create_status *stalvo_tag_set_get_create_status(const stalvo_tag_set *tags) {
  return &tags->status;
}

void stalvo_tag_set_initialize_iterator(const stalvo_tag_set *tags,
                                        stalvo_tag_set_iterator *iterator) {
  iterator->tags = tags;
  seek_list(iterator, 0);
}

int stalvo_tag_set_next_tag(stalvo_tag_set_iterator *iterator, stalvo_tag *tag) {
  if (iterator->base < 0) return 0;
  const char *rec = iterator->kvm;
  fill_tag(rec, tag);
  iterator->kvm += stalvo_record_size(rec);
  iterator->index++;
  // Moving on as soon as a list's last record is handed out lets the next call test base alone.
  // With two propagated tags and one local tag, base goes from 0 to 2 after the second tag and to
  // -1 after the third.
  if (iterator->index == iterator->tags->tags[iterator->base].record_count) {
    seek_list(iterator, iterator->base + 1);
  }
  return 1;
}

int stalvo_tag_set_get_tag_by_key(const stalvo_tag_set *tags, const char *key, stalvo_tag *tag) {
  if (key == nullptr || key[0] == '\0') return 0;
  const size_t key_len = strlen(key) + 1;
  if (key_len > STALVO_MAX_KEY_LEN) return 0;
  for (const stalvo_tag_list &list : tags->tags) {
    const char *rec = stalvo_tag_list_find(&list, key, key_len);
    if (rec != nullptr) {
      fill_tag(rec, tag);
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
