#ifndef KEST_FUZZ_FUZZ_COMMON_H
#define KEST_FUZZ_FUZZ_COMMON_H

// What every fuzz target shares: the entry point's signature, quiet logging, and a
// cursor that hands out input-chosen numbers and pieces.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <kest/support/log.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace kest_fuzz {

// The library logs every malformed input; at fuzzing speed that is only noise.
inline void quiet_logs() {
  static const bool done = [] {
    zup_set_log_function([](zup_log_func_args *) {});
    return true;
  }();
  (void)done;
}

// Reads input-chosen values off the front of the input; past its end every value is 0.
class Cursor {
 public:
  Cursor(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  size_t left() const { return size_ - at_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // At most n of the bytes that are left.
  std::string take(size_t n) {
    if (n > left()) n = left();
    std::string s(reinterpret_cast<const char *>(data_ + at_), n);
    at_ += n;
    return s;
  }
  std::string rest() { return take(left()); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace kest_fuzz

#endif
