/*
 * Shapes a client call's HTTP/2 headers in both directions as its stream ops pass down the stack.
 * hc_start_transport_op rewrites an op in place: outgoing initial metadata loses the caller's
 * versions of the headers set here and gains the filter's values, while a receive has its
 * completion swapped for a closure in the call data. When that closure runs, it filters the
 * received batch and then runs the saved completion, so the layer above gets the metadata without
 * HTTP status and content type. Scheme and user agent are worked out once per channel and shared
 * by its calls.
 */
#include "src/core/channel/http_client_filter.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/support/string.h"
#include "src/core/transport/static_metadata.h"

namespace {

// The platform word of the user agent: the platform the library was built for.
constexpr const char kPlatformText[] = "linux";

// The linked elements are list nodes that hc_mutate_op threads into the outgoing batch. They live
// in the call data because the batch still points at them after the op has been passed on, and one
// set serves one send of initial metadata per call.
struct call_data {
  kest_linked_mdelem method;
  kest_linked_mdelem scheme;
  kest_linked_mdelem te_trailers;
  kest_linked_mdelem content_type;
  kest_linked_mdelem user_agent;
  kest_metadata_batch *recv_initial_metadata;
  // The completion the op carried before hc_mutate_op replaced it; it may be null.
  kest_closure *on_done_recv;
  kest_closure hc_on_recv;
  // A response of trailers alone brings ":status" and "content-type" with the trailers.
  kest_metadata_batch *recv_trailing_metadata;
  kest_closure *on_done_recv_trailing;
  kest_closure hc_on_recv_trailing;
};

struct channel_data {
  kest_mdelem *static_scheme;
  kest_mdelem *user_agent;
};

// The batch filter hands its callback a single pointer, so the element and the execution context
// that a cancel needs travel together.
struct client_filter_args {
  kest_call_element *elem;
  kest_exec_ctx *exec_ctx;
};

kest_mdelem *client_recv_filter(void *user_data, kest_mdelem *md) {
  auto *a = static_cast<client_filter_args *>(user_data);
  // This compares addresses, so it relies on the pair ":status" "200" being the one static
  // element. It must stay ahead of the key test below, which takes whatever status reaches it as a
  // failure: "404" cancels the call and is dropped from the batch.
  if (md == KEST_MDELEM_STATUS_200) return nullptr;
  if (md->key == KEST_MDSTR_STATUS) {
    kest_call_element_send_cancel(a->exec_ctx, a->elem);
    return nullptr;
  }
  if (md->key == KEST_MDSTR_CONTENT_TYPE) return nullptr;
  return md;
}

/* An op may receive initial metadata without asking to hear of its completion. */
void run_done(kest_exec_ctx *exec_ctx, kest_closure *done, bool success) {
  if (done != nullptr) done->cb(exec_ctx, done->arg, success);
}

// Takes the HTTP response headers out of a received batch, then runs the op's own
// completion.
void filter_received(kest_exec_ctx *exec_ctx, kest_call_element *elem, kest_metadata_batch *batch,
                     kest_closure *done, bool success) {
  client_filter_args a = {elem, exec_ctx};
  // Filtering has to come before the completion, which lets the layer above read the batch.
  kest_metadata_batch_filter(batch, client_recv_filter, &a);
  run_done(exec_ctx, done, success);
}

void hc_on_recv(kest_exec_ctx *exec_ctx, void *user_data, bool success) {
  auto *elem = static_cast<kest_call_element *>(user_data);
  auto *calld = static_cast<call_data *>(elem->call_data);
  filter_received(exec_ctx, elem, calld->recv_initial_metadata, calld->on_done_recv, success);
}

void hc_on_recv_trailing(kest_exec_ctx *exec_ctx, void *user_data, bool success) {
  auto *elem = static_cast<kest_call_element *>(user_data);
  auto *calld = static_cast<call_data *>(elem->call_data);
  filter_received(exec_ctx, elem, calld->recv_trailing_metadata, calld->on_done_recv_trailing,
                  success);
}

// Drops caller-supplied values of the five headers that hc_mutate_op adds right afterwards, so
// that the filter's value is the one sent and none of them appears twice.
kest_mdelem *client_strip_filter(void *, kest_mdelem *md) {
  if (md->key == KEST_MDSTR_METHOD || md->key == KEST_MDSTR_SCHEME || md->key == KEST_MDSTR_TE ||
      md->key == KEST_MDSTR_CONTENT_TYPE || md->key == KEST_MDSTR_USER_AGENT) {
    return nullptr;
  }
  return md;
}

void hc_mutate_op(kest_call_element *elem, kest_transport_stream_op *op) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  auto *channeld = static_cast<channel_data *>(elem->channel_data);
  if (op->send_initial_metadata != nullptr) {
    kest_metadata_batch *md = op->send_initial_metadata;
    kest_metadata_batch_filter(md, client_strip_filter, nullptr);
    // HTTP/2 wants pseudo-headers ahead of regular ones, hence the head of the list. Each add goes
    // in front of the last, so the batch starts with ":scheme" followed by ":method".
    kest_metadata_batch_add_head(md, &calld->method, KEST_MDELEM_METHOD_POST);
    kest_metadata_batch_add_head(md, &calld->scheme, channeld->static_scheme);
    kest_metadata_batch_add_tail(md, &calld->te_trailers, KEST_MDELEM_TE_TRAILERS);
    kest_metadata_batch_add_tail(md, &calld->content_type,
                                 KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST);
    // The batch gets a reference of its own; the channel keeps its reference for later calls until
    // destroy_channel_elem.
    kest_metadata_batch_add_tail(md, &calld->user_agent, kest_mdelem_ref(channeld->user_agent));
  }
  if (op->recv_initial_metadata != nullptr) {
    calld->recv_initial_metadata = op->recv_initial_metadata;
    calld->on_done_recv = op->on_complete;
    op->on_complete = &calld->hc_on_recv;
  }
  // An op receiving both runs the two filters in turn, trailing first.
  if (op->recv_trailing_metadata != nullptr) {
    calld->recv_trailing_metadata = op->recv_trailing_metadata;
    // When one op receives both kinds, on_complete already points at hc_on_recv here, so that is
    // what gets saved. The chain is then hc_on_recv_trailing, hc_on_recv, the op's own completion,
    // with success passed along unchanged.
    calld->on_done_recv_trailing = op->on_complete;
    op->on_complete = &calld->hc_on_recv_trailing;
  }
}

void hc_start_transport_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                           kest_transport_stream_op *op) {
  // Logs the op as it came from above, before the filter's changes. The changes must be in place
  // before the op is forwarded, since the next element acts on what it finds there.
  if (kest_trace_channel) kest_call_log_op(ZUP_INFO, elem, op);
  hc_mutate_op(elem, op);
  kest_call_next_op(exec_ctx, elem, op);
}

void init_call_elem(kest_exec_ctx *, kest_call_element *elem, const kest_call_element_args *) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  calld->recv_initial_metadata = nullptr;
  calld->on_done_recv = nullptr;
  kest_closure_init(&calld->hc_on_recv, hc_on_recv, elem);
  calld->recv_trailing_metadata = nullptr;
  calld->on_done_recv_trailing = nullptr;
  kest_closure_init(&calld->hc_on_recv_trailing, hc_on_recv_trailing, elem);
}

void destroy_call_elem(kest_exec_ctx *, kest_call_element *) {}

// The first argument holding a known scheme wins, and an unknown value is passed over rather than
// ending the search: "ftp" followed by "https" gives https. Null arguments or no match give http.
kest_mdelem *scheme_from_args(const kest_channel_args *args) {
  for (size_t i = 0; args != nullptr && i < args->num_args; i++) {
    const kest_arg &arg = args->args[i];
    // The type is tested first because value.string may be read only for a string argument.
    if (arg.type != KEST_ARG_STRING || strcmp(arg.key, KEST_ARG_HTTP2_SCHEME) != 0) continue;
    if (strcmp(arg.value.string, "http") == 0) return KEST_MDELEM_SCHEME_HTTP;
    if (strcmp(arg.value.string, "https") == 0) return KEST_MDELEM_SCHEME_HTTPS;
  }
  return KEST_MDELEM_SCHEME_HTTP;
}

bool is_string_arg(const kest_arg &arg) {
  if (arg.type == KEST_ARG_STRING) return true;
  zup_log(ZUP_ERROR, "Channel argument '%s' should be a string", arg.key);
  return false;
}

// Joins primary texts, the library's own product text and secondary texts with single spaces,
// keeping argument order within each group. Primaries "a" and "b" with secondary "x" give "a b
// kest-c/<version> (linux) x"; with neither kind the result is just "kest-c/<version> (linux)".
kest_mdstr *user_agent_from_args(const kest_channel_args *args) {
  zup_strvec v;
  zup_strvec_init(&v);
  bool is_first = true;
  for (size_t i = 0; args != nullptr && i < args->num_args; i++) {
    const kest_arg &arg = args->args[i];
    // The key is compared first, so is_string_arg logs an error only for a user agent argument of
    // the wrong type, not for unrelated integer arguments.
    if (strcmp(arg.key, KEST_ARG_PRIMARY_USER_AGENT_STRING) != 0 || !is_string_arg(arg)) {
      continue;
    }
    // The vector takes ownership of its pieces, so even a literal space is duplicated before it is
    // added.
    if (!is_first) zup_strvec_add(&v, zup_strdup(" "));
    is_first = false;
    zup_strvec_add(&v, zup_strdup(arg.value.string));
  }
  char *product = nullptr;
  zup_asprintf(&product, "%skest-c/%s (%s)", is_first ? "" : " ", kest_version_string(),
               kPlatformText);
  zup_strvec_add(&v, product);
  for (size_t i = 0; args != nullptr && i < args->num_args; i++) {
    const kest_arg &arg = args->args[i];
    if (strcmp(arg.key, KEST_ARG_SECONDARY_USER_AGENT_STRING) != 0 || !is_string_arg(arg)) {
      continue;
    }
    zup_strvec_add(&v, zup_strdup(" "));
    zup_strvec_add(&v, zup_strdup(arg.value.string));
  }
  char *text = zup_strvec_flatten(&v, nullptr);
  zup_strvec_destroy(&v);
  kest_mdstr *result = kest_mdstr_from_string(text);
  zup_free(text);
  return result;
}

void init_channel_elem(kest_exec_ctx *, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  auto *channeld = static_cast<channel_data *>(elem->channel_data);
  // Ops are forwarded to the next element, so there has to be one.
  ZUP_ASSERT(!args->is_last);
  channeld->static_scheme = scheme_from_args(args->channel_args);
  channeld->user_agent = kest_mdelem_from_metadata_strings(
      KEST_MDSTR_USER_AGENT, user_agent_from_args(args->channel_args));
}

void destroy_channel_elem(kest_exec_ctx *, kest_channel_element *elem) {
  // The scheme needs no release: scheme_from_args returns one of two static elements.
  kest_mdelem_unref(static_cast<channel_data *>(elem->channel_data)->user_agent);
}

}  // namespace

// The initializers are positional and must follow the field order of the filter type. Channel ops
// and peer queries pass straight to the next element; only stream ops are changed here.
const kest_channel_filter kest_http_client_filter = {
    hc_start_transport_op,
    kest_channel_next_op,
    sizeof(call_data),
    init_call_elem,
    kest_call_stack_ignore_set_pollset,
    destroy_call_elem,
    sizeof(channel_data),
    init_channel_elem,
    destroy_channel_elem,
    kest_call_next_get_peer,
    "http-client",
};
