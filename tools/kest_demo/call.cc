// `call`: K unary calls, C at a time on one channel, each one batch of six operations;
// checks every echo and prints the counts and the latency percentiles.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kest/kest.h>
#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/time.h>

#include "tools/kest_demo/commands.h"

#ifdef KEST_DEMO_HAS_CLIENT

namespace {

// Each call must finish within this; a stuck server fails the run instead of hanging it.
constexpr int64_t kCallDeadlineMs = 60000;

// One call's slot. Its address is the batch's tag and the batch writes into its fields, so it must
// stay in place from start_call until its event is taken.
struct unary_call {
  kest_call *call = nullptr;
  kest_byte_buffer *request = nullptr;
  // Stays null when the call ends without a message; response_matches then returns false.
  kest_byte_buffer *response = nullptr;
  kest_metadata_array initial_metadata;
  kest_metadata_array trailing_metadata;
  kest_status_code status = KEST_STATUS_OK;
  char *details = nullptr;
  size_t details_capacity = 0;
  // Monotonic, so setting the wall clock cannot distort the latency taken from it.
  zup_timespec started;
};

int64_t micros_since(zup_timespec start) {
  zup_timespec d = zup_time_sub(zup_now(ZUP_CLOCK_MONOTONIC), start);
  // Nanoseconds are cut, not rounded: 2 s and 345678 ns give 2000000 + 345 = 2000345.
  return static_cast<int64_t>(d.tv_sec) * 1000000 + d.tv_nsec / 1000;
}

bool response_matches(kest_byte_buffer *response, const std::string &payload) {
  if (response == nullptr) return false;
  kest_byte_buffer_reader reader;
  kest_byte_buffer_reader_init(&reader, response);
  zup_slice all = kest_byte_buffer_reader_readall(&reader);
  kest_byte_buffer_reader_destroy(&reader);
  // Lengths come first, since memcmp reads payload.size() bytes from both sides. An empty payload
  // matches an empty reply, not a missing one.
  bool same = ZUP_SLICE_LENGTH(all) == payload.size() &&
              memcmp(ZUP_SLICE_START_PTR(all), payload.data(), payload.size()) == 0;
  zup_slice_unref(all);
  return same;
}

// Starts the whole call as one batch; false when the batch was refused.
bool start_call(kest_channel *channel, kest_completion_queue *cq, const demo_call_options &options,
                const zup_slice &payload, unary_call *c) {
  // Wipes what an earlier call left in the slot; release_call has freed those pointers but not
  // cleared them. The arrays must be initialised after this, not before.
  memset(static_cast<void *>(c), 0, sizeof(*c));
  kest_metadata_array_init(&c->initial_metadata);
  kest_metadata_array_init(&c->trailing_metadata);
  c->started = zup_now(ZUP_CLOCK_MONOTONIC);
  zup_timespec deadline = zup_time_add(zup_now(ZUP_CLOCK_REALTIME),
                                       zup_time_from_millis(kCallDeadlineMs, ZUP_TIMESPAN));
  c->call = kest_channel_create_call(channel, nullptr, 0, cq, options.method.c_str(), nullptr,
                                     deadline, nullptr);
  zup_slice slice = payload;
  c->request = kest_raw_byte_buffer_create(&slice, 1);
  kest_op ops[6];
  // Op fields not set below must be zero rather than stack garbage.
  memset(ops, 0, sizeof(ops));
  ops[0].op = KEST_OP_SEND_INITIAL_METADATA;
  ops[1].op = KEST_OP_SEND_MESSAGE;
  ops[1].data.send_message = c->request;
  ops[2].op = KEST_OP_SEND_CLOSE_FROM_CLIENT;
  ops[3].op = KEST_OP_RECV_INITIAL_METADATA;
  ops[3].data.recv_initial_metadata = &c->initial_metadata;
  ops[4].op = KEST_OP_RECV_MESSAGE;
  ops[4].data.recv_message = &c->response;
  ops[5].op = KEST_OP_RECV_STATUS_ON_CLIENT;
  ops[5].data.recv_status_on_client.trailing_metadata = &c->trailing_metadata;
  ops[5].data.recv_status_on_client.status = &c->status;
  ops[5].data.recv_status_on_client.status_details = &c->details;
  ops[5].data.recv_status_on_client.status_details_capacity = &c->details_capacity;
  // One batch with c as its tag means one completion event per call, which the counting in
  // demo_call relies on.
  return kest_call_start_batch(c->call, ops, 6, c, nullptr) == KEST_CALL_OK;
}

// Runs once per launch: at once when the batch was refused, otherwise after its event, because
// until then the batch may still write to the slot.
void release_call(unary_call *c) {
  kest_call_destroy(c->call);
  kest_byte_buffer_destroy(c->request);
  kest_byte_buffer_destroy(c->response);
  kest_metadata_array_destroy(&c->initial_metadata);
  kest_metadata_array_destroy(&c->trailing_metadata);
  zup_free(c->details);
}

// Scales p to the last index of a sorted vector and rounds. With 100 samples p50 gives 0.5 * 99 +
// 0.5 = 50, and p99 gives 98.51, cut to index 98. With no samples the result is 0.
int64_t percentile(std::vector<int64_t> &sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int demo_call(const demo_call_options &options) {
  kest_channel *channel = nullptr;
  if (options.tls_roots.empty()) {
    channel = kest_insecure_channel_create(options.target.c_str(), nullptr, nullptr);
  } else {
    std::string roots = demo_read_file(options.tls_roots);
    // Nothing has been created yet, so there is nothing to release.
    if (roots.empty()) return kExitUsage;
    kest_channel_credentials *creds = kest_ssl_credentials_create(roots.c_str(), nullptr, nullptr);
    kest_arg override_arg;
    override_arg.type = KEST_ARG_STRING;
    override_arg.key = const_cast<char *>("kest.ssl_target_name_override");
    override_arg.value.string = const_cast<char *>(options.tls_override.c_str());
    kest_channel_args args = {1, &override_arg};
    channel = kest_secure_channel_create(creds, options.target.c_str(),
                                         options.tls_override.empty() ? nullptr : &args, nullptr);
    kest_channel_credentials_release(creds);
  }
  kest_completion_queue *cq = kest_completion_queue_create(nullptr);
  std::string payload(options.bytes, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
  zup_slice payload_slice = zup_slice_from_copied_buffer(payload.data(), payload.size());

  // No more slots than calls: 8 at a time with 3 calls gives 3 slots, so the first round cannot
  // launch too many.
  size_t concurrency = std::min(options.concurrency, options.calls);
  // Sized once: slot addresses are queue tags, so the vector must not grow while calls are in
  // flight.
  std::vector<unary_call> calls(concurrency);
  std::vector<int64_t> latencies;
  latencies.reserve(options.calls);
  size_t started = 0, finished = 0, ok = 0, failed = 0;
  size_t in_flight = 0;
  auto launch = [&](unary_call *c) {
    started++;
    if (start_call(channel, cq, options, payload_slice, c)) {
      in_flight++;
      return;
    }
    // A refused batch brings no event, so it is counted and released here. Its slot takes no
    // further call.
    failed++;
    finished++;
    release_call(c);
  };
  for (size_t i = 0; i < concurrency; i++) launch(&calls[i]);
  // One limit for the whole loop, not per call: 2 * 60000 ms, two minutes from here.
  zup_timespec give_up = zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                                      zup_time_from_millis(2 * kCallDeadlineMs, ZUP_TIMESPAN));
  while (in_flight > 0) {
    kest_event ev = kest_completion_queue_next(cq, give_up, nullptr);
    // Calls still in flight are left to the drain loop below, which releases them.
    if (ev.type != KEST_OP_COMPLETE) break;
    auto *c = static_cast<unary_call *>(ev.tag);
    in_flight--;
    finished++;
    latencies.push_back(micros_since(c->started));
    // The reply is compared only when status 0 is expected; a call meant to fail passes on its
    // status alone.
    bool good = ev.success && static_cast<int>(c->status) == options.expect_status &&
                (options.expect_status != 0 || response_matches(c->response, payload));
    if (good) {
      ok++;
    } else {
      failed++;
      // Refused batches count towards these three as well.
      if (failed <= 3) {
        fprintf(stderr, "call failed: success %d, status %d, details \"%s\"\n", ev.success,
                static_cast<int>(c->status), c->details != nullptr ? c->details : "");
      }
    }
    // Release before launch: launch wipes this same slot, and the pointers in it would be lost.
    release_call(c);
    if (started < options.calls) launch(c);
  }
  // Refused calls are already in finished, so none is counted twice: 10 calls with 7 finished add
  // 3.
  failed += options.calls - finished;  // calls that never finished or never started
  zup_slice_unref(payload_slice);
  kest_channel_destroy(channel);
  kest_completion_queue_shutdown(cq);
  // Calls given up on end once the channel is gone.
  for (;;) {
    // The loop ends only on KEST_QUEUE_SHUTDOWN, which must come before the queue is destroyed.
    // Calls released here are already in failed and add no latency sample.
    kest_event ev = kest_completion_queue_next(cq, zup_inf_future(ZUP_CLOCK_MONOTONIC), nullptr);
    if (ev.type == KEST_QUEUE_SHUTDOWN) break;
    if (ev.type == KEST_OP_COMPLETE) release_call(static_cast<unary_call *>(ev.tag));
  }
  kest_completion_queue_destroy(cq);

  // Samples arrive in completion order, and percentile needs them ascending. Calls that completed
  // but failed the check are among them.
  std::sort(latencies.begin(), latencies.end());
  printf("calls: %zu ok, %zu failed\n", ok, failed);
  printf("latency: p50 %lld us, p99 %lld us\n", static_cast<long long>(percentile(latencies, 0.50)),
         static_cast<long long>(percentile(latencies, 0.99)));
  fflush(stdout);
  return failed == 0 ? kExitOk : kExitCallFailed;
}
#else
// This build has no client channel yet.
int demo_call(const demo_call_options &) {
  fprintf(stderr, "kest_demo call: this build has no client channel\n");
  return kExitUsage;
}
#endif
