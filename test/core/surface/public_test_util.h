/*
 * Gives tests short ways to build ops, metadata elements and deadlines, a holder for a call's
 * final status, and a process-wide log recorder. Op zeroes an op and SendMetadata and FinalStatus
 * fill in its data; FinalStatus lends its fields to such an op and frees what arrives in them.
 * LogSink works once Install has run: lines between Start and Stop are stored, others go to
 * stderr, and one mutex guards both the store and the switch.
 */
#ifndef KEST_TEST_CORE_SURFACE_PUBLIC_TEST_UTIL_H
#define KEST_TEST_CORE_SURFACE_PUBLIC_TEST_UTIL_H

// What black-box tests of calls and channels share: only the exported interface is
// used, so these tests link the shared library alone.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>

namespace kest_public_test {

inline void *Tag(intptr_t n) { return reinterpret_cast<void *>(n); }

inline zup_timespec MillisFromNow(long ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

inline kest_event NextWithin(kest_completion_queue *cq, long ms) {
  return kest_completion_queue_next(cq, MillisFromNow(ms), nullptr);
}

// A deadline already in the past makes this a poll that does not wait for an event.
inline kest_event NextNow(kest_completion_queue *cq) {
  return kest_completion_queue_next(cq, zup_inf_past(ZUP_CLOCK_MONOTONIC), nullptr);
}

inline kest_op Op(kest_op_type type, uint32_t flags = 0) {
  kest_op op;
  // Clears the data for whichever op type follows, so fields a caller leaves alone read as zero or
  // null.
  memset(&op, 0, sizeof(op));
  op.op = type;
  op.flags = flags;
  return op;
}

// One element to send; the value must outlive it.
inline kest_metadata Md(const char *key, const char *value, size_t length) {
  kest_metadata md;
  memset(&md, 0, sizeof(md));
  md.key = key;
  md.value = value;
  md.value_length = length;
  return md;
}
inline kest_metadata Md(const char *key, const char *value) {
  return Md(key, value, strlen(value));
}

// A send-initial-metadata op over count elements.
inline kest_op SendMetadata(kest_metadata *md, size_t count) {
  kest_op op = Op(KEST_OP_SEND_INITIAL_METADATA);
  op.data.send_initial_metadata.count = count;
  op.data.send_initial_metadata.metadata = md;
  return op;
}

// Where a receive-status op puts the final status.
struct FinalStatus {
  kest_metadata_array trailing;
  kest_status_code code = KEST_STATUS_OK;
  char *details = nullptr;
  size_t capacity = 0;

  FinalStatus() { kest_metadata_array_init(&trailing); }
  ~FinalStatus() {
    kest_metadata_array_destroy(&trailing);
    zup_free(details);
  }
  // A copy would free details twice, and an op already handed out would still point at the
  // original.
  FinalStatus(const FinalStatus &) = delete;
  FinalStatus &operator=(const FinalStatus &) = delete;
  // The op holds addresses of this object's fields, so the object has to stay alive and in place
  // until the batch completes.
  kest_op op() {
    kest_op o = Op(KEST_OP_RECV_STATUS_ON_CLIENT);
    o.data.recv_status_on_client.trailing_metadata = &trailing;
    o.data.recv_status_on_client.status = &code;
    o.data.recv_status_on_client.status_details = &details;
    o.data.recv_status_on_client.status_details_capacity = &capacity;
    return o;
  }
};

// Log lines of the whole process go here; printed to stderr while nobody listens.
class LogSink {
 public:
  struct Line {
    zup_log_severity severity;
    std::string message;
  };

  static void Install() { zup_set_log_function(&LogSink::Sink); }

  // Lines logged since the last Start.
  static void Start() {
    std::lock_guard<std::mutex> lock(mu());
    lines().clear();
    listening() = true;
  }
  static std::vector<Line> Stop() {
    std::lock_guard<std::mutex> lock(mu());
    listening() = false;
    // The result is moved out while the lock is still held; Start clears whatever the move leaves
    // behind.
    return std::move(lines());
  }
  static size_t Count(const std::vector<Line> &lines, zup_log_severity severity,
                      const std::string &fragment) {
    size_t n = 0;
    for (const Line &l : lines) {
      if (l.severity == severity && l.message.find(fragment) != std::string::npos) n++;
    }
    return n;
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line> &lines() {
    static std::vector<Line> l;
    return l;
  }
  static bool &listening() {
    static bool b = false;
    return b;
  }
  static void Sink(zup_log_func_args *args) {
    std::lock_guard<std::mutex> lock(mu());
    // A null message becomes an empty one, as neither std::string nor the %s below may be given
    // null.
    const char *message = args->message != nullptr ? args->message : "";
    if (listening()) {
      lines().push_back({args->severity, message});
    } else {
      fprintf(stderr, "%s:%d] %s\n", args->file, args->line, message);
    }
  }
};

}  // namespace kest_public_test

#endif
