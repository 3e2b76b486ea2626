/*
 * Keeps a linked list of named trace flags and switches them by name. Registration pushes entries
 * at start-up, then kest_tracer_init splits an environment value at its commas and passes each
 * piece to kest_tracer_set_enabled, so tracers must be registered before it runs.
 */
#include "src/core/debug/trace.h"

#include <atomic>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/support/env.h"
#include "src/core/support/string.h"

namespace {

// Newest first. Walked without a lock by kest_tracer_set_enabled.
std::atomic<kest_tracer_entry *> g_tracers{nullptr};

// The atomic_ref lets the flag stay a plain int for its owner; relaxed order is enough because no
// other data is published through it.
void set_flag(int *flag, int value) {
  std::atomic_ref<int>(*flag).store(value, std::memory_order_relaxed);
}

void add_piece(const char *beg, const char *end, zup_strvec *pieces) {
  ZUP_ASSERT(end >= beg);
  const size_t len = static_cast<size_t>(end - beg);
  char *piece = static_cast<char *>(zup_malloc(len + 1));
  memcpy(piece, beg, len);
  piece[len] = 0;
  zup_strvec_add(pieces, piece);
}

}  // namespace

void kest_register_tracer(const char *name, int *flag) {
  auto *entry = static_cast<kest_tracer_entry *>(zup_malloc(sizeof(kest_tracer_entry)));
  entry->name = name;
  entry->flag = flag;
  entry->next = g_tracers.load(std::memory_order_relaxed);
  // Cleared before the entry is published, so a switch made through the list cannot be overwritten
  // by this zero.
  set_flag(flag, 0);
  g_tracers.store(entry, std::memory_order_release);
}

void kest_tracer_init(const char *env_var_name) {
  char *value = zup_getenv(env_var_name);
  if (value == nullptr) return;
  zup_strvec pieces;
  zup_strvec_init(&pieces);
  const char *beg = value;
  // For "api,http" the loop adds "api" and the line after it adds "http"; "api," yields "api" and
  // an empty piece.
  for (const char *comma; (comma = strchr(beg, ',')) != nullptr; beg = comma + 1) {
    add_piece(beg, comma, &pieces);
  }
  add_piece(beg, beg + strlen(beg), &pieces);
  for (size_t i = 0; i < pieces.count; i++) kest_tracer_set_enabled(pieces.strs[i], 1);
  zup_strvec_destroy(&pieces);
  zup_free(value);
}

void kest_tracer_shutdown(void) {
  kest_tracer_entry *entry = g_tracers.exchange(nullptr, std::memory_order_acq_rel);
  while (entry != nullptr) {
    kest_tracer_entry *next = entry->next;
    zup_free(entry);
    entry = next;
  }
}

extern "C" {

int kest_tracer_set_enabled(const char *name, int enabled) {
  kest_tracer_entry *first = g_tracers.load(std::memory_order_acquire);
  if (strcmp(name, "all") == 0) {
    // Every flag takes the given value: switching "all" off must not switch it on.
    for (kest_tracer_entry *t = first; t != nullptr; t = t->next) set_flag(t->flag, enabled);
    return 1;
  }
  // No early exit on a match: entries sharing a name are all switched.
  int found = 0;
  for (kest_tracer_entry *t = first; t != nullptr; t = t->next) {
    if (strcmp(name, t->name) == 0) {
      set_flag(t->flag, enabled);
      found = 1;
    }
  }
  if (!found) zup_log(ZUP_ERROR, "Unknown trace var: '%s'", name);
  return found;
}

}  // extern "C"
