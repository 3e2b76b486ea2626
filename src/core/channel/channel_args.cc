#include "src/core/channel/channel_args.h"

#include <stdint.h>
#include <string.h>

#include <kest/stalvo.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include <mutex>

namespace {

// Pointer values with a destroy but no copy are shared by every list copied from
// them; this table counts, per pointer, the lists that hold it, so that destroy runs
// once, when the last of them is released. It is small (a few entries while channels
// exist) and freed whenever it becomes empty.
struct shared_pointer {
  void *p;
  size_t holders;
};

std::mutex g_shared_mu;
shared_pointer *g_shared = nullptr;
size_t g_shared_count = 0;
size_t g_shared_capacity = 0;

bool is_shared_pointer(const kest_arg &arg) {
  return arg.type == KEST_ARG_POINTER && arg.value.pointer.copy == nullptr &&
         arg.value.pointer.destroy != nullptr;
}

void shared_pointer_ref(void *p) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  for (size_t i = 0; i < g_shared_count; i++) {
    if (g_shared[i].p == p) {
      g_shared[i].holders++;
      return;
    }
  }
  if (g_shared_count == g_shared_capacity) {
    g_shared_capacity = g_shared_capacity == 0 ? 4 : g_shared_capacity * 2;
    g_shared = static_cast<shared_pointer *>(
        zup_realloc(g_shared, g_shared_capacity * sizeof(shared_pointer)));
  }
  g_shared[g_shared_count++] = {p, 1};
}

// True when the caller releases the last holder and must run destroy. A pointer that
// no copy counted (a list built by hand) has only that one holder.
bool shared_pointer_unref(void *p) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  for (size_t i = 0; i < g_shared_count; i++) {
    if (g_shared[i].p != p) continue;
    if (--g_shared[i].holders > 0) return false;
    g_shared[i] = g_shared[--g_shared_count];
    if (g_shared_count == 0) {
      zup_free(g_shared);
      g_shared = nullptr;
      g_shared_capacity = 0;
    }
    return true;
  }
  return true;
}

// All three algorithms enabled: the bitset in force when a list has no states entry.
constexpr int kAllAlgorithmsEnabled = (1 << KEST_COMPRESS_ALGORITHMS_COUNT) - 1;

kest_arg copy_arg(const kest_arg &src) {
  kest_arg dst;
  dst.type = src.type;
  dst.key = zup_strdup(src.key);
  switch (src.type) {
    case KEST_ARG_STRING: dst.value.string = zup_strdup(src.value.string); break;
    case KEST_ARG_INTEGER: dst.value.integer = src.value.integer; break;
    case KEST_ARG_POINTER:
      dst.value.pointer = src.value.pointer;
      if (src.value.pointer.copy != nullptr) {
        dst.value.pointer.p = src.value.pointer.copy(src.value.pointer.p);
      } else if (is_shared_pointer(src)) {
        shared_pointer_ref(src.value.pointer.p);
      }
      break;
  }
  return dst;
}

// The first integer entry under key, or NULL.
kest_arg *find_integer(const kest_channel_args *a, const char *key) {
  if (a == nullptr) return nullptr;
  for (size_t i = 0; i < a->num_args; i++) {
    kest_arg *arg = &a->args[i];
    if (arg->type == KEST_ARG_INTEGER && strcmp(arg->key, key) == 0) return arg;
  }
  return nullptr;
}

// Bit algorithm of states set or cleared. Done unsigned so that bit 31 is defined.
int with_algorithm_state(int states, kest_compression_algorithm algorithm, int state) {
  const uint32_t bit = UINT32_C(1) << static_cast<unsigned>(algorithm);
  uint32_t bits = static_cast<uint32_t>(states);
  bits = state != 0 ? bits | bit : bits & ~bit;
  return static_cast<int>(bits);
}

}  // namespace

kest_channel_args *kest_channel_args_copy_and_add(const kest_channel_args *src,
                                                  const kest_arg *to_add, size_t num_to_add) {
  const size_t num_src = src != nullptr ? src->num_args : 0;
  auto *dst = static_cast<kest_channel_args *>(zup_malloc(sizeof(kest_channel_args)));
  dst->num_args = num_src + num_to_add;
  if (dst->num_args == 0) {
    dst->args = nullptr;
    return dst;
  }
  dst->args = static_cast<kest_arg *>(zup_malloc(sizeof(kest_arg) * dst->num_args));
  for (size_t i = 0; i < num_src; i++) dst->args[i] = copy_arg(src->args[i]);
  for (size_t i = 0; i < num_to_add; i++) dst->args[num_src + i] = copy_arg(to_add[i]);
  return dst;
}

kest_channel_args *kest_channel_args_copy(const kest_channel_args *src) {
  return kest_channel_args_copy_and_add(src, nullptr, 0);
}

kest_channel_args *kest_channel_args_merge(const kest_channel_args *a, const kest_channel_args *b) {
  ZUP_ASSERT(b != nullptr);
  return kest_channel_args_copy_and_add(a, b->args, b->num_args);
}

void kest_channel_args_destroy(kest_channel_args *a) {
  ZUP_ASSERT(a != nullptr);
  for (size_t i = 0; i < a->num_args; i++) {
    kest_arg *arg = &a->args[i];
    switch (arg->type) {
      case KEST_ARG_STRING: zup_free(arg->value.string); break;
      case KEST_ARG_INTEGER: break;
      case KEST_ARG_POINTER:
        if (arg->value.pointer.destroy != nullptr &&
            (!is_shared_pointer(*arg) || shared_pointer_unref(arg->value.pointer.p))) {
          arg->value.pointer.destroy(arg->value.pointer.p);
        }
        break;
    }
    zup_free(arg->key);
  }
  zup_free(a->args);
  zup_free(a);
}

int kest_channel_args_is_stalvo_enabled(const kest_channel_args *a) {
  if (a == nullptr) return 0;
  for (size_t i = 0; i < a->num_args; i++) {
    const kest_arg &arg = a->args[i];
    if (strcmp(arg.key, KEST_ARG_STALVO) != 0) continue;
    // Meant as an integer, but any entry under the key decides. A string or pointer
    // counts as set when it is not NULL, rather than by whatever its address bits
    // would read as.
    bool set = false;
    switch (arg.type) {
      case KEST_ARG_INTEGER: set = arg.value.integer != 0; break;
      case KEST_ARG_STRING: set = arg.value.string != nullptr; break;
      case KEST_ARG_POINTER: set = arg.value.pointer.p != nullptr; break;
    }
    return set && stalvo_enabled() != 0;
  }
  return stalvo_enabled() != 0;
}

kest_compression_algorithm kest_channel_args_get_compression_algorithm(const kest_channel_args *a) {
  const kest_arg *arg = find_integer(a, KEST_COMPRESSION_ALGORITHM_ARG);
  return arg != nullptr ? static_cast<kest_compression_algorithm>(arg->value.integer)
                        : KEST_COMPRESS_IDENTITY;
}

kest_channel_args *kest_channel_args_set_compression_algorithm(
    const kest_channel_args *a, kest_compression_algorithm algorithm) {
  kest_arg arg;
  arg.type = KEST_ARG_INTEGER;
  arg.key = const_cast<char *>(KEST_COMPRESSION_ALGORITHM_ARG);
  arg.value.integer = algorithm;
  return kest_channel_args_copy_and_add(a, &arg, 1);
}

kest_channel_args *kest_channel_args_compression_algorithm_set_state(
    kest_channel_args **a, kest_compression_algorithm algorithm, int state) {
  // Bits exist for 0..31 only; shifting by anything else is undefined.
  if (algorithm < 0 || algorithm >= 32) return *a;
  if (kest_arg *states = find_integer(*a, KEST_COMPRESSION_ALGORITHM_STATE_ARG)) {
    states->value.integer = with_algorithm_state(states->value.integer, algorithm, state);
    return *a;
  }
  kest_arg arg;
  arg.type = KEST_ARG_INTEGER;
  arg.key = const_cast<char *>(KEST_COMPRESSION_ALGORITHM_STATE_ARG);
  arg.value.integer = with_algorithm_state(kAllAlgorithmsEnabled, algorithm, state);
  kest_channel_args *result = kest_channel_args_copy_and_add(*a, &arg, 1);
  if (*a != nullptr) kest_channel_args_destroy(*a);
  *a = result;
  return result;
}

int kest_channel_args_compression_algorithm_get_states(const kest_channel_args *a) {
  const kest_arg *arg = find_integer(a, KEST_COMPRESSION_ALGORITHM_STATE_ARG);
  return arg != nullptr ? arg->value.integer : kAllAlgorithmsEnabled;
}
