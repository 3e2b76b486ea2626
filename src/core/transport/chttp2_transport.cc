#include "src/core/transport/chttp2_transport.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include <kest/support/log.h>

int kest_http_trace = 0;
int kest_flowctl_trace = 0;

namespace {

// Splits "stream_global" into the object ("stream", with "[id]" for a stream) and the
// label "global.var(value)".
void flowctl_side(const char *scope, const char *var, int64_t val, uint32_t stream_id, std::string *object,
                  std::string *label) {
  char buf[256];
  if (scope == nullptr) {
    object->clear();
    snprintf(buf, sizeof(buf), "%s(%lld)", var, static_cast<long long>(val));
    *label = buf;
    return;
  }
  const char *underscore = strchr(scope, '_');
  size_t obj_len = underscore ? static_cast<size_t>(underscore - scope) : strlen(scope);
  object->assign(scope, obj_len);
  if (stream_id != 0) {
    snprintf(buf, sizeof(buf), "[%u]", stream_id);
    *object += buf;
  }
  snprintf(buf, sizeof(buf), "%s.%s(%lld)", underscore ? underscore + 1 : "", var, static_cast<long long>(val));
  *label = buf;
}

}  // namespace

void kest_chttp2_flowctl_trace(const char *file, int line, const char *phase, kest_chttp2_flowctl_op op,
                               const char *scope1, const char *var1, const char *scope2, const char *var2,
                               int is_client, uint32_t stream_id, int64_t val1, int64_t val2) {
  if (val2 == 0) return;
  if (op != KEST_CHTTP2_FLOWCTL_MOVE && val2 < 0) {
    op = op == KEST_CHTTP2_FLOWCTL_CREDIT ? KEST_CHTTP2_FLOWCTL_DEBIT : KEST_CHTTP2_FLOWCTL_CREDIT;
    val2 = -val2;
  }
  std::string obj1, label1, obj2, label2;
  flowctl_side(scope1, var1, val1, stream_id, &obj1, &label1);
  flowctl_side(scope2, var2, val2, stream_id, &obj2, &label2);
  if (op == KEST_CHTTP2_FLOWCTL_MOVE) ZUP_ASSERT(obj1 == obj2);
  char prefix[256];
  // The space flag of the documented "FLOW % 8s: %s % 11s " has no effect on %s.
  snprintf(prefix, sizeof(prefix), "FLOW %8s: %s %11s ", phase, is_client ? "client" : "server", obj1.c_str());
  switch (op) {
    case KEST_CHTTP2_FLOWCTL_MOVE:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sMOVE   %40s <- %40s giving %lld", prefix, label1.c_str(),
              label2.c_str(), static_cast<long long>(val1 + val2));
      break;
    case KEST_CHTTP2_FLOWCTL_CREDIT:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sCREDIT %40s by %40s giving %lld", prefix, label1.c_str(),
              label2.c_str(), static_cast<long long>(val1 + val2));
      break;
    case KEST_CHTTP2_FLOWCTL_DEBIT:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sDEBIT  %40s by %40s giving %lld", prefix, label1.c_str(),
              label2.c_str(), static_cast<long long>(val1 - val2));
      break;
  }
}
