/*
 * Renders a stream operation as one line of text and logs it. Each part that is reported adds a
 * piece through PartWriter, which keeps the pieces apart; batches being sent are written out
 * header by header, with secret values replaced. The text is built in a std::string and copied at
 * the end into a zup_malloc block, which the log function frees after use.
 */
#include <stdio.h>
#include <string.h>

#include <string>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/time.h>

#include "src/core/support/string.h"
#include "src/core/transport/header_redaction.h"
#include "src/core/transport/transport.h"

namespace {

void append_dump(std::string *out, zup_slice slice) {
  char *dump = zup_dump_slice(slice, ZUP_DUMP_HEX | ZUP_DUMP_ASCII);
  out->append(dump);
  zup_free(dump);
}

void append_batch(std::string *out, const kest_metadata_batch *batch) {
  for (const kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    if (l != batch->list.head) out->append(", ");
    const zup_slice &key = l->md->key->slice;
    out->append("key=");
    append_dump(out, key);
    out->append(" value=");
    // The decision rests on the key alone, and the secret value is never dumped, not even as hex.
    if (kest_header_key_is_secret(ZUP_SLICE_START_PTR(key), ZUP_SLICE_LENGTH(key))) {
      out->append(KEST_REDACTED_HEADER_VALUE);
    } else {
      append_dump(out, l->md->value->slice);
    }
  }
  // An infinite deadline means none and is left out. It is built in the deadline's own clock type,
  // so both sides of the comparison use one clock. 12 s and 5000000 ns print as "12.005000000".
  if (zup_time_cmp(batch->deadline, zup_inf_future(batch->deadline.clock_type)) != 0) {
    char deadline[64];
    snprintf(deadline, sizeof(deadline), " deadline=%lld.%09d",
             static_cast<long long>(batch->deadline.tv_sec), batch->deadline.tv_nsec);
    out->append(deadline);
  }
}

// Puts one space between parts. start() tells the first part by the text being empty, so a caller
// has to append something after each start().
class PartWriter {
 public:
  std::string *start() {
    if (!text_.empty()) text_.push_back(' ');
    return &text_;
  }
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

char *kest_transport_stream_op_string(kest_transport_stream_op *op) {
  PartWriter parts;
  char buf[64];
  if (op->send_initial_metadata != nullptr) {
    std::string *out = parts.start();
    out->append("SEND_INITIAL_METADATA{");
    append_batch(out, op->send_initial_metadata);
    out->push_back('}');
  }
  if (op->send_message != nullptr) {
    snprintf(buf, sizeof(buf), "SEND_MESSAGE:flags=0x%08x:len=%d", op->send_message->flags,
             static_cast<int>(op->send_message->length));
    parts.start()->append(buf);
  }
  if (op->send_trailing_metadata != nullptr) {
    std::string *out = parts.start();
    out->append("SEND_TRAILING_METADATA{");
    append_batch(out, op->send_trailing_metadata);
    out->push_back('}');
  }
  // The receiving parts are only named: they are places to be filled in, with no content to show
  // yet.
  if (op->recv_initial_metadata != nullptr) parts.start()->append("RECV_INITIAL_METADATA");
  if (op->recv_message != nullptr) parts.start()->append("RECV_MESSAGE");
  if (op->recv_trailing_metadata != nullptr) parts.start()->append("RECV_TRAILING_METADATA");
  if (op->cancel_with_status != KEST_STATUS_OK) {
    snprintf(buf, sizeof(buf), "CANCEL:%d", static_cast<int>(op->cancel_with_status));
    parts.start()->append(buf);
  }
  const std::string &text = parts.text();
  // The extra byte takes the terminating NUL, which the copy from c_str() includes. An op with
  // nothing to report yields an empty string, not null.
  auto *result = static_cast<char *>(zup_malloc(text.size() + 1));
  memcpy(result, text.c_str(), text.size() + 1);
  return result;
}

void kest_transport_stream_op_log(const char *file, int line, zup_log_severity severity,
                                  const char *filter_name, const void *elem,
                                  kest_transport_stream_op *op) {
  char *text = kest_transport_stream_op_string(op);
  zup_log(file, line, severity, "OP[%s:%p]: %s", filter_name, elem, text);
  zup_free(text);
}
