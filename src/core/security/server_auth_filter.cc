/*
 * Holds back a server call's initial metadata until the credentials' processor has judged it. The
 * filter puts its own closure in place of the receiving batch's on_complete; when the metadata is
 * in, that closure hands a plain array of it to the processor, which answers through
 * on_md_processing_done. Approval removes the consumed elements from the batch and completes the
 * original closure with success, while refusal closes the stream and completes it with failure.
 * The state between these steps lives in call_data, so it has to stay valid until the processor
 * has answered.
 */
#include <string.h>

#include <algorithm>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/security/auth_filters.h"
#include "src/core/security/credentials.h"
#include "src/core/surface/call.h"
#include "src/core/transport/metadata_batch.h"

namespace {

constexpr size_t kMetadataArrayStep = 8;

struct call_data {
  // The batch's own list, not a copy: consumed elements are removed from it before the layers
  // above see it.
  kest_metadata_batch *recv_initial_metadata;
  kest_closure *on_done_recv; /* the receiving batch's own on_complete */
  kest_closure auth_on_recv;
  // The array given to the processor. The filter owns the array but not the strings its entries
  // point to.
  kest_metadata_array md;
  // Set just while the batch is being filtered, to carry the processor's answer into
  // remove_consumed_md.
  const kest_metadata *consumed_md;
  size_t num_consumed_md;
  kest_auth_context *auth_context; /* borrowed: the server security context owns it */
};

struct channel_data {
  kest_auth_context *auth_context; /* one reference */
  kest_server_credentials *creds;  /* one reference */
};

// Only the array is allocated: keys and values point into the batch's elements, so the batch must
// outlive the result. An empty batch gives a null array with count 0.
kest_metadata_array metadata_batch_to_md_array(const kest_metadata_batch *batch) {
  kest_metadata_array result = {0, 0, nullptr};
  for (kest_linked_mdelem *l = batch->list.head; l != nullptr; l = l->next) {
    if (result.count == result.capacity) {
      // Capacity goes 0, 8, 16, 32: the fixed step gets growth started from zero, and doubling
      // keeps the number of reallocations low for long lists.
      result.capacity = std::max(result.capacity + kMetadataArrayStep, 2 * result.capacity);
      result.metadata = static_cast<kest_metadata *>(
          zup_realloc(result.metadata, result.capacity * sizeof(kest_metadata)));
    }
    kest_metadata *usr_md = &result.metadata[result.count++];
    // Clears the fields that are not filled in below.
    memset(usr_md, 0, sizeof(*usr_md));
    usr_md->key = kest_mdstr_as_c_string(l->md->key);
    usr_md->value = kest_mdstr_as_c_string(l->md->value);
    usr_md->value_length = ZUP_SLICE_LENGTH(l->md->value->slice);
  }
  return result;
}

bool slice_equals(zup_slice s, const char *bytes, size_t length) {
  // The lengths are compared first, so memcmp never reads past the shorter of the two.
  return ZUP_SLICE_LENGTH(s) == length && memcmp(ZUP_SLICE_START_PTR(s), bytes, length) == 0;
}

// Removes every element equal (key and value) to one the processor consumed.
kest_mdelem *remove_consumed_md(void *user_data, kest_mdelem *md) {
  auto *calld = static_cast<call_data *>(static_cast<kest_call_element *>(user_data)->call_data);
  for (size_t i = 0; i < calld->num_consumed_md; i++) {
    const kest_metadata &consumed = calld->consumed_md[i];
    // Keys are C strings and are measured with strlen. Values carry an explicit length, so they
    // may hold NUL bytes.
    if (slice_equals(md->key->slice, consumed.key, strlen(consumed.key)) &&
        slice_equals(md->value->slice, consumed.value, consumed.value_length)) {
      // Null tells the batch filter to drop the element; returning md keeps it.
      return nullptr;
    }
  }
  return md;
}

void release_md_array(call_data *calld) {
  zup_free(calld->md.metadata);
  // Reset so that no pointer to the freed array stays behind.
  calld->md = {0, 0, nullptr};
}

// The processor's answer, which may come within the process call or later. It must come exactly
// once per call, because each answer completes on_done_recv.
void on_md_processing_done(void *user_data, const kest_metadata *consumed_md,
                           size_t num_consumed_md, const kest_metadata *response_md,
                           size_t num_response_md, kest_status_code status,
                           const char *error_details) {
  auto *elem = static_cast<kest_call_element *>(user_data);
  auto *calld = static_cast<call_data *>(elem->call_data);
  // The processor's callback is given no execution context, so it makes its own and finishes it as
  // the last step.
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  if (response_md != nullptr && num_response_md > 0) {
    zup_log(ZUP_INFO, "response_md in auth metadata processing not supported for now. Ignoring...");
  }
  if (status == KEST_STATUS_OK) {
    calld->consumed_md = consumed_md;
    calld->num_consumed_md = num_consumed_md;
    // Runs before the array is released, as consumed_md may point into it, and before on_done_recv
    // is queued, so that the receiver does not see consumed elements.
    kest_metadata_batch_filter(calld->recv_initial_metadata, remove_consumed_md, elem);
    calld->consumed_md = nullptr;
    calld->num_consumed_md = 0;
    release_md_array(calld);
    kest_exec_ctx_enqueue(&exec_ctx, calld->on_done_recv, true, nullptr);
  } else {
    release_md_array(calld);
    zup_slice message = zup_slice_from_copied_string(
        error_details != nullptr ? error_details : "Authentication metadata processing failed.");
    kest_transport_stream_op close_op;
    memset(&close_op, 0, sizeof(close_op));
    // Closes the stream with the processor's status, so the caller learns the reason for the
    // refusal; on_done_recv below only reports that the receive failed.
    kest_transport_stream_op_add_close(&close_op, status, &message);
    kest_call_next_op(&exec_ctx, elem, &close_op);
    kest_exec_ctx_enqueue(&exec_ctx, calld->on_done_recv, false, nullptr);
  }
  kest_exec_ctx_finish(&exec_ctx);
}

void auth_on_recv(kest_exec_ctx *exec_ctx, void *user_data, bool success) {
  auto *elem = static_cast<kest_call_element *>(user_data);
  auto *calld = static_cast<call_data *>(elem->call_data);
  auto *chand = static_cast<channel_data *>(elem->channel_data);
  // A failed receive has no metadata worth judging, and credentials without a processor accept the
  // metadata as it is. Both skip to the original closure with success unchanged.
  if (success && chand->creds->processor.process != nullptr) {
    calld->md = metadata_batch_to_md_array(calld->recv_initial_metadata);
    chand->creds->processor.process(chand->creds->processor.state, calld->auth_context,
                                    calld->md.metadata, calld->md.count, on_md_processing_done,
                                    elem);
    // on_done_recv is not queued here; on_md_processing_done does that.
    return;
  }
  kest_exec_ctx_enqueue(exec_ctx, calld->on_done_recv, success, nullptr);
}

void auth_start_transport_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                             kest_transport_stream_op *op) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  // Only a batch that receives initial metadata is intercepted; others pass through unchanged.
  if (op->recv_initial_metadata != nullptr) {
    calld->recv_initial_metadata = op->recv_initial_metadata;
    // The original closure must be saved before it is replaced, and both must happen before the op
    // goes down, since it may complete at once.
    calld->on_done_recv = op->on_complete;
    op->on_complete = &calld->auth_on_recv;
  }
  kest_call_next_op(exec_ctx, elem, op);
}

void init_call_elem(kest_exec_ctx * /*exec_ctx*/, kest_call_element *elem,
                    const kest_call_element_args *args) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  auto *chand = static_cast<channel_data *>(elem->channel_data);
  memset(calld, 0, sizeof(*calld));
  kest_closure_init(&calld->auth_on_recv, auth_on_recv, elem);
  kest_call_context_element &slot = args->context[KEST_CONTEXT_SECURITY];
  // A security context that is already in the slot is destroyed before it is replaced, or it would
  // leak.
  if (slot.value != nullptr && slot.destroy != nullptr) slot.destroy(slot.value);
  kest_server_security_context *server_ctx = kest_server_security_context_create();
  // Each call gets a context of its own chained to the connection's, so what a processor adds for
  // one call does not show up in others.
  server_ctx->auth_context = kest_auth_context_create(chand->auth_context);
  calld->auth_context = server_ctx->auth_context;
  slot.value = server_ctx;
  slot.destroy = kest_server_security_context_destroy;
}

// Nothing to release: the security context is destroyed through its slot, and the metadata array
// goes when the processor answers.
void destroy_call_elem(kest_exec_ctx * /*exec_ctx*/, kest_call_element * /*elem*/) {}

// Both arguments must be present in the channel args; on_secure_handshake_done adds them for each
// connection. The element takes its own references, which destroy_channel_elem drops.
void init_channel_elem(kest_exec_ctx * /*exec_ctx*/, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  kest_auth_context *auth_context = kest_find_auth_context_in_args(args->channel_args);
  kest_server_credentials *creds = kest_find_server_credentials_in_args(args->channel_args);
  auto *chand = static_cast<channel_data *>(elem->channel_data);
  // The filter passes its ops on to the next element, so there has to be one.
  ZUP_ASSERT(!args->is_last);
  ZUP_ASSERT(auth_context != NULL);
  ZUP_ASSERT(creds != NULL);
  chand->auth_context = kest_auth_context_ref(auth_context);
  chand->creds = kest_server_credentials_ref(creds);
}

void destroy_channel_elem(kest_exec_ctx * /*exec_ctx*/, kest_channel_element *elem) {
  auto *chand = static_cast<channel_data *>(elem->channel_data);
  kest_auth_context_unref(chand->auth_context);
  kest_server_credentials_unref(chand->creds);
}

}  // namespace

const kest_channel_filter kest_server_auth_filter = {auth_start_transport_op,
                                                     kest_channel_next_op,
                                                     sizeof(call_data),
                                                     init_call_elem,
                                                     kest_call_stack_ignore_set_pollset,
                                                     destroy_call_elem,
                                                     sizeof(channel_data),
                                                     init_channel_elem,
                                                     destroy_channel_elem,
                                                     kest_call_next_get_peer,
                                                     "server-auth"};
