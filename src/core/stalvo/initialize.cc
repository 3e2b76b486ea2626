#include <atomic>

#include <kest/stalvo.h>

namespace {

// The feature mask: 0 while the component is off. Atomic so that two racing
// initialisations cannot both succeed.
std::atomic<int> g_features{0};

}  // namespace

extern "C" {

int stalvo_initialize(int features) {
  int expected = 0;
  return g_features.compare_exchange_strong(expected, features, std::memory_order_acq_rel) ? 0 : 1;
}

void stalvo_shutdown(void) { g_features.store(0, std::memory_order_release); }

int stalvo_supported(void) { return 0; }

int stalvo_enabled(void) { return g_features.load(std::memory_order_acquire); }

}  // extern "C"
