#ifndef KEST_TEST_CORE_UTIL_STALVO_UTIL_H
#define KEST_TEST_CORE_UTIL_STALVO_UTIL_H

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <kest/stalvo.h>

namespace kest_test {

struct TagSetDeleter {
  void operator()(stalvo_tag_set *set) const { stalvo_tag_set_destroy(set); }
};
using TagSet = std::unique_ptr<stalvo_tag_set, TagSetDeleter>;

// A tag owning its key and value. A value of NULL is kept apart from an empty one.
struct TagIn {
  std::string key;
  std::string value;
  uint8_t flags = 0;
  bool null_value = false;
  bool null_key = false;
};

inline TagIn tag(std::string key, std::string value, uint8_t flags) {
  return TagIn{std::move(key), std::move(value), flags, false, false};
}
// A deletion: no value.
inline TagIn del(std::string key, uint8_t flags = 0) {
  return TagIn{std::move(key), "", flags, true, false};
}

// What a set hands out, copied.
struct TagOut {
  std::string key;
  std::string value;
  int flags;
  bool operator==(const TagOut &) const = default;
};

inline void PrintTo(const TagOut &t, std::ostream *os) {
  *os << "{\"" << t.key << "\", " << t.value.size() << " bytes \"" << t.value << "\", " << t.flags
      << "}";
}

inline TagSet create(const stalvo_tag_set *base, const std::vector<TagIn> &in,
                     const stalvo_tag_set_create_status **status = nullptr) {
  std::vector<stalvo_tag> tags;
  for (const TagIn &t : in) {
    tags.push_back(stalvo_tag{t.null_key ? nullptr : t.key.c_str(),
                              t.null_value ? nullptr : t.value.data(), t.value.size(), t.flags});
  }
  return TagSet(stalvo_tag_set_create(base, tags.data(), static_cast<int>(tags.size()), status));
}

inline TagOut copy_out(const stalvo_tag &t) {
  return TagOut{std::string(t.key), std::string(t.value, t.value_len), t.flags};
}

// Every tag in iteration order.
inline std::vector<TagOut> all_tags(const stalvo_tag_set *set) {
  std::vector<TagOut> out;
  stalvo_tag_set_iterator it;
  stalvo_tag_set_initialize_iterator(set, &it);
  stalvo_tag t;
  // Bounded: a set holds at most three lists of 255 tags.
  for (int i = 0; i <= 3 * 255 && stalvo_tag_set_next_tag(&it, &t); i++) {
    out.push_back(copy_out(t));
  }
  return out;
}

}  // namespace kest_test

#endif
