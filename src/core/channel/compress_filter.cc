/*
 * Settles one compression algorithm per call when initial metadata goes out, and replaces an
 * outgoing message with its compressed form before the next filter sees it. The op with the
 * message is held back while its slices are pulled from the byte stream, at once or over several
 * on_slice callbacks; the whole message is then compressed and sent down as a new stream, and
 * on_sent frees it and reports completion. The buffers and the held op exist once per call, so a
 * message must complete before the next one starts. Channel data is written at channel creation
 * and only read afterwards.
 */
#include "src/core/channel/compress_filter.h"

#include <stdint.h>
#include <string.h>

#include <kest/compression.h>
#include <kest/support/log.h>
#include <kest/support/slice_buffer.h>

#include "src/core/compression/algorithm_metadata.h"
#include "src/core/compression/message_compress.h"
#include "src/core/transport/byte_stream.h"
#include "src/core/transport/static_metadata.h"

namespace {

constexpr const char kUnknownRequest[] = "Invalid compression algorithm: '%s' (unknown). Ignoring.";
constexpr const char kDisabledRequest[] =
    "Invalid compression algorithm: '%s' (previously disabled). Ignoring.";
constexpr const char kBadDefault[] =
    "Invalid default compression algorithm %d (%s): the channel sends identity.";

// The algorithms that have a name: those a bitset can advertise.
constexpr uint32_t kNamedAlgorithms = (1u << KEST_COMPRESS_ALGORITHMS_COUNT) - 1;

struct channel_data {
  // After init_channel_elem this is either an enabled algorithm or identity, so the send path uses
  // it without checking again.
  kest_compression_algorithm default_compression_algorithm;
  kest_compression_options compression_options;
  uint32_t accepted_algorithms;
};

struct call_data {
  // Holds the gathered message first and then what is sent; compressed_stream reads from it, so it
  // must stay filled until on_sent.
  zup_slice_buffer message_slices;
  // The batch is given pointers to this cell and the next, so they live in the call data and not
  // on the stack of the function that adds them.
  kest_linked_mdelem encoding_cell;
  kest_linked_mdelem accept_encoding_cell;
  kest_compression_algorithm call_algorithm;
  // Tells an identity that was chosen from the identity that init_call_elem fills in; while it is
  // 0, a message goes by the channel's default.
  int algorithm_settled;
  // A copy, because a slice may arrive after the start function has returned and the caller's op
  // can no longer be relied on.
  kest_transport_stream_op held_op;
  uint32_t message_length;
  uint32_t message_flags;
  zup_slice next_slice;
  kest_slice_buffer_stream compressed_stream;
  kest_closure *saved_on_complete;
  kest_closure on_sent;
  kest_closure on_slice;
};

// The range is tested first, so a number outside the enum never reaches the bitset lookup;
// KEST_COMPRESS_ALGORITHMS_COUNT itself is already refused.
bool is_enabled(const channel_data *channeld, kest_compression_algorithm algorithm) {
  return algorithm >= KEST_COMPRESS_IDENTITY && algorithm < KEST_COMPRESS_ALGORITHMS_COUNT &&
         kest_compression_options_is_algorithm_enabled(&channeld->compression_options, algorithm);
}

struct request_filter_args {
  call_data *calld;
  const channel_data *channeld;
};

// Takes the per-call algorithm request out of the batch; the last one decides.
kest_mdelem *take_encoding_request(void *user_data, kest_mdelem *md) {
  auto *a = static_cast<request_filter_args *>(user_data);
  // Keys are compared by address, which relies on equal metadata strings sharing one object.
  if (md->key != KEST_MDSTR_KEST_INTERNAL_ENCODING_REQUEST) return md;
  const char *name = kest_mdstr_as_c_string(md->value);
  kest_compression_algorithm algorithm = KEST_COMPRESS_IDENTITY;
  if (!kest_compression_algorithm_parse(name, strlen(name), &algorithm)) {
    zup_log(ZUP_ERROR, kUnknownRequest, name);
    // Goes on to the enabled check below, which leaves identity as the result whichever way it
    // turns out.
    algorithm = KEST_COMPRESS_IDENTITY;
  }
  if (!is_enabled(a->channeld, algorithm)) {
    zup_log(ZUP_ERROR, kDisabledRequest, name);
    algorithm = KEST_COMPRESS_IDENTITY;
  }
  a->calld->call_algorithm = algorithm;
  a->calld->algorithm_settled = 1;
  return nullptr;
}

void process_send_initial_metadata(kest_call_element *elem, kest_metadata_batch *md) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  auto *channeld = static_cast<channel_data *>(elem->channel_data);
  request_filter_args a = {calld, channeld};
  kest_metadata_batch_filter(md, take_encoding_request, &a);
  // A refused request also counts as settled: with a compressing default and an unknown name
  // requested, the call sends identity and not the default.
  if (!calld->algorithm_settled) {
    calld->call_algorithm = channeld->default_compression_algorithm;
    calld->algorithm_settled = 1;
  }
  kest_metadata_batch_add_tail(md, &calld->encoding_cell,
                               kest_compression_encoding_mdelem(calld->call_algorithm));
  kest_metadata_batch_add_tail(
      md, &calld->accept_encoding_cell,
      KEST_MDELEM_ACCEPT_ENCODING_FOR_ALGORITHMS(channeld->accepted_algorithms));
}

// The slices are released before the caller's callback runs, since that callback may start the
// next message, which gathers into the same buffer.
void on_sent(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *elem = static_cast<kest_call_element *>(arg);
  auto *calld = static_cast<call_data *>(elem->call_data);
  zup_slice_buffer_reset_and_unref(&calld->message_slices);
  kest_closure *done = calld->saved_on_complete;
  if (done != nullptr) done->cb(exec_ctx, done->arg, success);
}

void finish_message(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  zup_slice_buffer compressed;
  zup_slice_buffer_init(&compressed);
  if (kest_msg_compress(calld->call_algorithm, &calld->message_slices, &compressed)) {
    // After the swap, the local buffer holds the original slices, so the destroy below frees
    // whichever version is not sent. The flag is set only here, so a message without a gain goes
    // down unmarked.
    zup_slice_buffer_swap(&calld->message_slices, &compressed);
    calld->message_flags |= KEST_WRITE_INTERNAL_COMPRESS;
  }
  // Without a gain it holds only extra references to the message's own slices.
  zup_slice_buffer_destroy(&compressed);
  kest_slice_buffer_stream_init(&calld->compressed_stream, &calld->message_slices,
                                calld->message_flags);
  calld->held_op.send_message = &calld->compressed_stream.base;
  // The caller's callback is set aside and on_sent put in its place, because the slices must
  // outlive the send.
  calld->saved_on_complete = calld->held_op.on_complete;
  calld->held_op.on_complete = &calld->on_sent;
  kest_call_next_op(exec_ctx, elem, &calld->held_op);
}

// A message that cannot be read whole cannot be sent: the stream is cancelled, and
// the rest of the op goes down to fail with it rather than wait for ever.
void abandon_message(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  // The held op still carries the caller's own on_complete, so on_sent will not run for it and the
  // slices have to be released here.
  zup_slice_buffer_reset_and_unref(&calld->message_slices);
  kest_call_element_send_cancel(exec_ctx, elem);
  calld->held_op.send_message = nullptr;
  kest_call_next_op(exec_ctx, elem, &calld->held_op);
}

// Pulls slices until the message is whole; a stream that answers later resumes
// through on_slice.
void continue_gathering(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  // For a length of 10 arriving as slices of 4 and 6, the loop runs at 0 and at 4 and stops at 10.
  while (calld->message_slices.length < calld->message_length) {
    // A zero result means the slice is not there yet: on_slice is called later, with next_slice
    // filled by then. SIZE_MAX sets no limit on the slice size.
    if (!kest_byte_stream_next(exec_ctx, calld->held_op.send_message, &calld->next_slice, SIZE_MAX,
                               &calld->on_slice)) {
      return;
    }
    zup_slice_buffer_add(&calld->message_slices, calld->next_slice);
  }
  finish_message(exec_ctx, elem);
}

void on_slice(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *elem = static_cast<kest_call_element *>(arg);
  auto *calld = static_cast<call_data *>(elem->call_data);
  if (!success) {
    abandon_message(exec_ctx, elem);
    return;
  }
  // The loop returned before adding this slice, so it is added here, once, and the loop then
  // resumes.
  zup_slice_buffer_add(&calld->message_slices, calld->next_slice);
  continue_gathering(exec_ctx, elem);
}

void compress_start_transport_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                                        kest_transport_stream_op *op) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  auto *channeld = static_cast<channel_data *>(elem->channel_data);
  if (kest_trace_channel) kest_call_log_op(ZUP_INFO, elem, op);
  if (op->send_initial_metadata != nullptr) {
    // Comes before the message is looked at, so that an op carrying both compresses with the
    // algorithm its own metadata has just settled.
    process_send_initial_metadata(elem, op->send_initial_metadata);
  }
  if (op->send_message != nullptr) {
    const kest_compression_algorithm algorithm =
        calld->algorithm_settled ? calld->call_algorithm : channeld->default_compression_algorithm;
    if (algorithm != KEST_COMPRESS_IDENTITY &&
        (op->send_message->flags & KEST_WRITE_NO_COMPRESS) == 0) {
      // finish_message reads the algorithm from the call, so a default used before any metadata
      // must be stored too. algorithm_settled stays as it was, and later initial metadata can
      // still choose.
      calld->call_algorithm = algorithm;
      calld->held_op = *op;
      calld->message_length = op->send_message->length;
      calld->message_flags = op->send_message->flags;
      continue_gathering(exec_ctx, elem);
      // The whole op, including its other parts, now waits for the message; finish_message or
      // abandon_message passes it on, so it must not go down here as well.
      return;
    }
  }
  kest_call_next_op(exec_ctx, elem, op);
}

void init_call_elem(kest_exec_ctx *, kest_call_element *elem, const kest_call_element_args *) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  zup_slice_buffer_init(&calld->message_slices);
  // Only a placeholder: it is not read until metadata settles the algorithm or a message stores
  // one.
  calld->call_algorithm = KEST_COMPRESS_IDENTITY;
  calld->algorithm_settled = 0;
  calld->saved_on_complete = nullptr;
  kest_closure_init(&calld->on_slice, on_slice, elem);
  kest_closure_init(&calld->on_sent, on_sent, elem);
}

void destroy_call_elem(kest_exec_ctx *, kest_call_element *elem) {
  // Releases what is left of a message that was gathered but never completed.
  zup_slice_buffer_destroy(&static_cast<call_data *>(elem->call_data)->message_slices);
}

void init_channel_elem(kest_exec_ctx *, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  auto *channeld = static_cast<channel_data *>(elem->channel_data);
  ZUP_ASSERT(!args->is_last);
  kest_compression_options_init(&channeld->compression_options);
  // Must be set before is_enabled is asked about the default below.
  channeld->compression_options.enabled_algorithms_bitset =
      static_cast<uint32_t>(kest_channel_args_compression_algorithm_get_states(args->channel_args));
  channeld->default_compression_algorithm =
      kest_channel_args_get_compression_algorithm(args->channel_args);
  // Channel arguments come from the application and, on a server, apply to every
  // connection: a bad default is reported once here rather than stopping the process.
  const int requested = static_cast<int>(channeld->default_compression_algorithm);
  if (!is_enabled(channeld, channeld->default_compression_algorithm)) {
    // Chooses the word for the log: -1 or a number past the last algorithm is "unknown", one
    // within the range whose bit is off is "disabled".
    const bool named = requested >= 0 && requested < KEST_COMPRESS_ALGORITHMS_COUNT;
    zup_log(ZUP_ERROR, kBadDefault, requested, named ? "disabled" : "unknown");
    channeld->default_compression_algorithm = KEST_COMPRESS_IDENTITY;
  }
  channeld->compression_options.default_compression_algorithm =
      channeld->default_compression_algorithm;
  // Drops bits that stand for no algorithm: if there were three algorithms, the mask would be 7
  // and a bitset of 0xFD would give 5, that is, algorithms 0 and 2.
  channeld->accepted_algorithms =
      channeld->compression_options.enabled_algorithms_bitset & kNamedAlgorithms;
  // A channel that enables none of the named algorithms still reads identity.
  if (channeld->accepted_algorithms == 0) {
    channeld->accepted_algorithms = 1u << KEST_COMPRESS_IDENTITY;
  }
}

void destroy_channel_elem(kest_exec_ctx *, kest_channel_element *) {}

}  // namespace

const kest_channel_filter kest_compress_filter = {
    compress_start_transport_stream_op,
    kest_channel_next_op,
    sizeof(call_data),
    init_call_elem,
    kest_call_stack_ignore_set_pollset,
    destroy_call_elem,
    sizeof(channel_data),
    init_channel_elem,
    destroy_channel_elem,
    kest_call_next_get_peer,
    "compress",
};
