/*
 * Redirects the library's log function into one global list, guarded by g_mu because several
 * threads may log. ScopedLogCapture creates the list, installs the sink and undoes both at the
 * end.
 */
#include "test/core/util/log_capture.h"

#include <mutex>

#include "src/core/support/log_internal.h"

namespace kest_test {
namespace {

std::mutex g_mu;
std::vector<CapturedLog> *g_lines = nullptr;

void capture(zup_log_func_args *args) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A call that began before the sink was switched back can arrive after the list is gone.
  if (g_lines == nullptr) return;
  g_lines->push_back({args->severity, args->message != nullptr ? args->message : ""});
}

}  // namespace

ScopedLogCapture::ScopedLogCapture() {
  {
    // The list must exist before the sink is installed, or early lines would be dropped.
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines = new std::vector<CapturedLog>();
  }
  zup_set_log_function(capture);
}

ScopedLogCapture::~ScopedLogCapture() {
  zup_set_log_function(zup_default_log);
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<CapturedLog> ScopedLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return *g_lines;
}

std::vector<std::string> ScopedLogCapture::messages() const {
  std::vector<std::string> out;
  // lines() returns a copy, so g_mu is not held during the loop.
  for (const CapturedLog &line : lines()) out.push_back(line.message);
  return out;
}

size_t ScopedLogCapture::count(zup_log_severity severity, const std::string &fragment) const {
  size_t n = 0;
  for (const CapturedLog &line : lines()) {
    if (line.severity == severity && line.message.find(fragment) != std::string::npos) n++;
  }
  return n;
}

void ScopedLogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines->clear();
}

}  // namespace kest_test
