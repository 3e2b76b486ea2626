// Flow control of the HTTP/2 transport: receive credit granted to a stream's reader, a
// change of the peer's INITIAL_WINDOW_SIZE applied to every stream, and the trace line
// every window change writes.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <kest/support/log.h>

#include "src/core/transport/chttp2/internal.h"

namespace {

// Runs for each stream in the map that kest_chttp2_apply_initial_window_update walks, with the
// transport as user_data and the stream as value. The delta is read from the transport, so it has
// to stay set until the walk is over.
void initial_window_cb(void *user_data, uint32_t, void *value) {
  auto *t = static_cast<kest_chttp2_transport *>(user_data);
  auto *s = static_cast<kest_chttp2_stream *>(value);
  int64_t delta = t->parsing.initial_window_update;
  // A delta below zero goes through credit all the same and shrinks the window; the trace then
  // reports it as a DEBIT of the positive amount.
  kest_chttp2_flow_credit(KEST_CHTTP2_FLOW_SITE("settings", t->global.is_client, s->global.id),
                          "stream_global", "outgoing_window", &s->global.outgoing_window,
                          "initial_window_update", delta, KEST_CHTTP2_FLOW_CLAMPED);
  // Only growth can let a stream send more, so a zero or negative delta queues nothing. Id 0 is
  // never a valid HTTP/2 stream id, so a stream that has it gets the credit but is not listed.
  if (delta > 0 && s->global.id != 0) kest_chttp2_list_add_writable_stream(t, s);
}

}  // namespace

namespace {

// Adds amount, which may be negative, to a window. Only the upper bound is enforced and only when
// clamp asks for it, so a caller with an unsigned window must keep the sum from going below zero.
template <typename W>
W clamped_sum(W window, int64_t amount, kest_chttp2_flow_clamp clamp) {
  // The sum is taken in 64 bits so that a uint32_t window cannot wrap before the cap is applied:
  // 4000000000 + 1000000000 stays 5000000000 here and is then cut to the maximum.
  int64_t sum = static_cast<int64_t>(window) + amount;
  if (clamp == KEST_CHTTP2_FLOW_CLAMPED) sum = std::min<int64_t>(sum, KEST_CHTTP2_MAX_WINDOW);
  return static_cast<W>(sum);
}

// Common gate for the three window operations. Each calls it before it touches the window, because
// the trace line shows the old value and works out the result from it.
void trace(const kest_chttp2_flow_site &site, kest_chttp2_flowctl_op op, const char *scope1,
           const char *var1, const char *scope2, const char *var2, int64_t val1, int64_t val2) {
  if (!kest_flowctl_trace) return;
  kest_chttp2_flowctl_trace(site.file, site.line, site.phase, op, scope1, var1, scope2, var2,
                            site.is_client, site.stream_id, val1, val2);
}

}  // namespace

// Adds amount to *window. The reason appears only in the trace, where it takes the place of a
// second variable; its scope is null because the amount comes from no other window.
template <typename W>
void kest_chttp2_flow_credit(const kest_chttp2_flow_site &site, const char *scope, const char *var,
                             W *window, const char *reason, int64_t amount,
                             kest_chttp2_flow_clamp clamp) {
  trace(site, KEST_CHTTP2_FLOWCTL_CREDIT, scope, var, nullptr, reason,
        static_cast<int64_t>(*window), amount);
  *window = clamped_sum(*window, amount, clamp);
}

// Subtracts amount from *window with no lower bound. An int64_t window may go negative, while a
// uint32_t one would wrap, so there the caller must not debit more than the window holds.
template <typename W>
void kest_chttp2_flow_debit(const kest_chttp2_flow_site &site, const char *scope, const char *var,
                            W *window, const char *reason, int64_t amount) {
  trace(site, KEST_CHTTP2_FLOWCTL_DEBIT, scope, var, nullptr, reason, static_cast<int64_t>(*window),
        amount);
  *window = static_cast<W>(static_cast<int64_t>(*window) - amount);
}

// Empties *from into *to. With clamping, whatever does not fit under the maximum is dropped and
// not left in *from, which ends at 0 in either case. Both scopes must name the same object, as the
// trace asserts.
template <typename To, typename From>
void kest_chttp2_flow_move(const kest_chttp2_flow_site &site, const char *to_scope,
                           const char *to_var, To *to, const char *from_scope, const char *from_var,
                           From *from, kest_chttp2_flow_clamp clamp) {
  trace(site, KEST_CHTTP2_FLOWCTL_MOVE, to_scope, to_var, from_scope, from_var,
        static_cast<int64_t>(*to), static_cast<int64_t>(*from));
  *to = clamped_sum(*to, static_cast<int64_t>(*from), clamp);
  *from = 0;
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A window of another type, or a move between another pair, needs its own line.
template void kest_chttp2_flow_credit<int64_t>(const kest_chttp2_flow_site &, const char *,
                                               const char *, int64_t *, const char *, int64_t,
                                               kest_chttp2_flow_clamp);
template void kest_chttp2_flow_credit<uint32_t>(const kest_chttp2_flow_site &, const char *,
                                                const char *, uint32_t *, const char *, int64_t,
                                                kest_chttp2_flow_clamp);
template void kest_chttp2_flow_debit<int64_t>(const kest_chttp2_flow_site &, const char *,
                                              const char *, int64_t *, const char *, int64_t);
template void kest_chttp2_flow_debit<uint32_t>(const kest_chttp2_flow_site &, const char *,
                                               const char *, uint32_t *, const char *, int64_t);
template void kest_chttp2_flow_move<int64_t, int64_t>(const kest_chttp2_flow_site &, const char *,
                                                      const char *, int64_t *, const char *,
                                                      const char *, int64_t *,
                                                      kest_chttp2_flow_clamp);
template void kest_chttp2_flow_move<int64_t, uint32_t>(const kest_chttp2_flow_site &, const char *,
                                                       const char *, int64_t *, const char *,
                                                       const char *, uint32_t *,
                                                       kest_chttp2_flow_clamp);
template void kest_chttp2_flow_move<uint32_t, uint32_t>(const kest_chttp2_flow_site &, const char *,
                                                        const char *, uint32_t *, const char *,
                                                        const char *, uint32_t *,
                                                        kest_chttp2_flow_clamp);

// Applies the pending settings delta to every stream in the parsing map, then clears it.
void kest_chttp2_apply_initial_window_update(kest_chttp2_transport *t) {
  kest_chttp2_stream_map_for_each(&t->parsing_stream_map, initial_window_cb, t);
  // The reset must follow the walk, since the callback reads this field. Without it a second call
  // would apply the same delta again.
  t->parsing.initial_window_update = 0;
}

// Raises the stream's receive credit to suit a reader that wants max_size_hint bytes and has
// have_already of them. Credit is only ever raised here, so a call with a smaller or repeated hint
// changes nothing.
void kest_chttp2_update_max_recv_bytes(kest_chttp2_transport *t, kest_chttp2_stream *s,
                                       size_t max_size_hint, size_t have_already) {
  kest_chttp2_stream_global *sg = &s->global;
  // Messages the reader has not taken cost memory beyond their bytes (a record each,
  // charged at least its size): past the bound the peer waits for the reader.
  if (sg->incoming_frames.count * sizeof(kest_chttp2_incoming_byte_stream) >=
      KEST_CHTTP2_MAX_QUEUED_MESSAGE_BYTES) {
    return;
  }
  uint64_t lookahead = t->global.stream_lookahead;
  // Receive credit never exceeds what a WINDOW_UPDATE and the peer's window can carry,
  // nor runs far ahead of the reader whatever length a message announces.
  uint64_t limit = std::min<uint64_t>(
      {max_size_hint, KEST_CHTTP2_MAX_WINDOW - lookahead, KEST_CHTTP2_MAX_CREDIT_AHEAD});
  // Bytes already received need no new credit, and the subtraction stops at 0 so the unsigned
  // value cannot wrap. With lookahead 500, limit 1000 and have_already 300 the target is 1200;
  // with have_already 1000 or more it is just the lookahead, 500.
  uint64_t target = lookahead + (limit >= have_already ? limit - have_already : 0);
  target = std::min<uint64_t>(target, KEST_CHTTP2_MAX_WINDOW);
  // max_recv_bytes is the running total granted so far, and only the shortfall is added: a target
  // of 1200 against 900 gives d = 300.
  if (target > sg->max_recv_bytes) {
    uint32_t d = static_cast<uint32_t>(target - sg->max_recv_bytes);
    const kest_chttp2_flow_site site = KEST_CHTTP2_FLOW_SITE("op", t->global.is_client, sg->id);
    // No clamp is needed here, because adding d lands exactly on target, which is already capped.
    kest_chttp2_flow_credit(site, "stream_global", "max_recv_bytes", &sg->max_recv_bytes,
                            "add_max_recv_bytes", d, KEST_CHTTP2_FLOW_UNCLAMPED);
    // d was measured against max_recv_bytes and not against this window or the next one, so their
    // sums are not bounded by target and need the cap.
    kest_chttp2_flow_credit(site, "stream_global", "unannounced_incoming_window_for_parse",
                            &sg->unannounced_incoming_window_for_parse, "add_max_recv_bytes", d,
                            KEST_CHTTP2_FLOW_CLAMPED);
    kest_chttp2_flow_credit(site, "stream_global", "unannounced_incoming_window_for_writing",
                            &sg->unannounced_incoming_window_for_writing, "add_max_recv_bytes", d,
                            KEST_CHTTP2_FLOW_CLAMPED);
    // The stream is listed only when credit was really added, so a call that grants nothing causes
    // no extra work.
    kest_chttp2_list_add_unannounced_incoming_window_available(t, s);
    kest_chttp2_list_add_writable_stream(t, s);
  }
}

namespace {

// Splits "stream_global" into the object ("stream", with "[id]" for a stream) and the
// label "global.var(value)".
void flowctl_side(const char *scope, const char *var, int64_t val, uint32_t stream_id,
                  std::string *object, std::string *label) {
  // As an example, scope "stream_global", var "max_recv_bytes", value 100 and stream 3 give the
  // object "stream[3]" and the label "global.max_recv_bytes(100)". snprintf cuts longer text to
  // the buffer.
  char buf[256];
  // A null scope marks a plain reason or amount: the object is empty and the label is only
  // "var(value)".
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
  snprintf(buf, sizeof(buf), "%s.%s(%lld)", underscore ? underscore + 1 : "", var,
           static_cast<long long>(val));
  *label = buf;
}

}  // namespace

// Writes one debug line for a window change. val1 is the target's value before the change and val2
// the amount, or for a MOVE the value of the source.
void kest_chttp2_flowctl_trace(const char *file, int line, const char *phase,
                               kest_chttp2_flowctl_op op, const char *scope1, const char *var1,
                               const char *scope2, const char *var2, int is_client,
                               uint32_t stream_id, int64_t val1, int64_t val2) {
  // A change of zero writes no line, and it also skips the object check for a MOVE.
  if (val2 == 0) return;
  // A negative credit is shown as a debit and the reverse, so the printed amount is positive. A
  // credit of -30 on a window of 100 becomes a DEBIT by 30 giving 70.
  if (op != KEST_CHTTP2_FLOWCTL_MOVE && val2 < 0) {
    op = op == KEST_CHTTP2_FLOWCTL_CREDIT ? KEST_CHTTP2_FLOWCTL_DEBIT : KEST_CHTTP2_FLOWCTL_CREDIT;
    val2 = -val2;
  }
  std::string obj1, label1, obj2, label2;
  flowctl_side(scope1, var1, val1, stream_id, &obj1, &label1);
  flowctl_side(scope2, var2, val2, stream_id, &obj2, &label2);
  // A move stays within one object, for example between two windows of the same stream. The prefix
  // prints only obj1, so a differing obj2 would be lost from the line.
  if (op == KEST_CHTTP2_FLOWCTL_MOVE) ZUP_ASSERT(obj1 == obj2);
  char prefix[256];
  // The space flag of the documented "FLOW % 8s: %s % 11s " has no effect on %s.
  snprintf(prefix, sizeof(prefix), "FLOW %8s: %s %11s ", phase, is_client ? "client" : "server",
           obj1.c_str());
  switch (op) {
    case KEST_CHTTP2_FLOWCTL_MOVE:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sMOVE   %40s <- %40s giving %lld", prefix,
              label1.c_str(), label2.c_str(), static_cast<long long>(val1 + val2));
      break;
    case KEST_CHTTP2_FLOWCTL_CREDIT:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sCREDIT %40s by %40s giving %lld", prefix,
              label1.c_str(), label2.c_str(), static_cast<long long>(val1 + val2));
      break;
    case KEST_CHTTP2_FLOWCTL_DEBIT:
      zup_log(file, line, ZUP_LOG_SEVERITY_DEBUG, "%sDEBIT  %40s by %40s giving %lld", prefix,
              label1.c_str(), label2.c_str(), static_cast<long long>(val1 - val2));
      break;
  }
}
