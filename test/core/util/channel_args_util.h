#ifndef KEST_TEST_CORE_UTIL_CHANNEL_ARGS_UTIL_H
#define KEST_TEST_CORE_UTIL_CHANNEL_ARGS_UTIL_H

#include <vector>

#include "src/core/channel/channel_args.h"

namespace kest_test {

// One channel argument as the transport reads it: an integer, or (is_integer 0) a
// string.
struct Arg {
  const char *key;
  int is_integer;
  int integer;
};

// The kest_arg entries of args; they point into args, which must outlive them.
inline std::vector<kest_arg> channel_args(const std::vector<Arg> &args) {
  std::vector<kest_arg> out;
  for (const Arg &a : args) {
    kest_arg arg{};
    arg.key = const_cast<char *>(a.key);
    if (a.is_integer) {
      arg.type = KEST_ARG_INTEGER;
      arg.value.integer = a.integer;
    } else {
      arg.type = KEST_ARG_STRING;
      arg.value.string = const_cast<char *>("text");
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace kest_test

#endif
