/*
 * Checks the HTTP/2 headers of a request on the server and adds the fixed ones to the response.
 * hs_mutate_op puts hs_on_recv in place of the completion of an op that receives initial metadata;
 * when the batch arrives, server_filter goes through it, removes what the layer above need not see
 * and records in the call data what was present. hs_on_recv then judges those flags and runs the
 * saved completion, with failure and a cancelled call if a required header is missing. On the
 * sending side the same op rewrite adds status and content type once per call.
 */
#include "src/core/channel/http_server_filter.h"

#include <string.h>

#include <kest/support/log.h>

#include "src/core/transport/static_metadata.h"

namespace {

/* Content types with this prefix are sub-types of ours and pass quietly. */
constexpr const char kContentTypePrefix[] = "application/kest+";
// The array size counts the terminating NUL, which must not take part in the comparison: 18 bytes
// give a prefix of 17.
constexpr size_t kContentTypePrefixLength = sizeof(kContentTypePrefix) - 1;

// The flags start at zero and are only ever set, so they describe the call as a whole. The two
// linked elements are nodes of the outgoing batch and must live as long as it uses them.
struct call_data {
  uint8_t seen_path;
  uint8_t seen_post;
  uint8_t sent_status;
  uint8_t seen_scheme;
  uint8_t seen_te_trailers;
  uint8_t seen_authority;
  kest_linked_mdelem status;
  kest_linked_mdelem content_type;
  kest_metadata_batch *recv_initial_metadata;
  kest_closure *on_done_recv;
  kest_closure hs_on_recv;
};

struct channel_data {
  uint8_t unused;
};

struct server_filter_args {
  kest_call_element *elem;
  kest_exec_ctx *exec_ctx;
};

// Returning null removes the element, returning md keeps it, and returning another element puts
// that one in its place.
kest_mdelem *server_filter(void *user_data, kest_mdelem *md) {
  auto *a = static_cast<server_filter_args *>(user_data);
  auto *calld = static_cast<call_data *>(a->elem->call_data);
  // The tests against static elements compare addresses and must precede the tests by key below,
  // which treat the same keys as bad values.
  if (md == KEST_MDELEM_TE_TRAILERS) {
    calld->seen_te_trailers = 1;
    return nullptr;
  }
  if (md == KEST_MDELEM_METHOD_POST) {
    calld->seen_post = 1;
    return nullptr;
  }
  if (md == KEST_MDELEM_SCHEME_HTTP || md == KEST_MDELEM_SCHEME_HTTPS) {
    calld->seen_scheme = 1;
    return nullptr;
  }
  if (md == KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST) return nullptr;
  if (md->key == KEST_MDSTR_CONTENT_TYPE) {
    const zup_slice &value = md->value->slice;
    // The length is checked first so that memcmp never reads past a short value.
    // "application/kest+x" passes quietly, while "text/html", 9 bytes long, is logged; either way
    // the call goes on and the header is dropped.
    if (ZUP_SLICE_LENGTH(value) < kContentTypePrefixLength ||
        memcmp(ZUP_SLICE_START_PTR(value), kContentTypePrefix, kContentTypePrefixLength) != 0) {
      zup_log(ZUP_INFO, "Unexpected content-type %s", kest_mdstr_as_c_string(md->value));
    }
    return nullptr;
  }
  // The accepted values returned earlier, so what gets here is wrong, such as ":method" "GET". The
  // matching flag is not set by it, so without a valid element as well, hs_on_recv fails the
  // receive too.
  if (md->key == KEST_MDSTR_TE || md->key == KEST_MDSTR_METHOD || md->key == KEST_MDSTR_SCHEME) {
    zup_log(ZUP_ERROR, "Invalid %s: header: '%s'", kest_mdstr_as_c_string(md->key),
            kest_mdstr_as_c_string(md->value));
    kest_call_element_send_cancel(a->exec_ctx, a->elem);
    return nullptr;
  }
  if (md->key == KEST_MDSTR_PATH) {
    // The first path wins; a repeat is logged and dropped without cancelling the call.
    if (calld->seen_path) {
      zup_log(ZUP_ERROR, "Received :path twice");
      return nullptr;
    }
    calld->seen_path = 1;
    return md;
  }
  if (md->key == KEST_MDSTR_AUTHORITY) {
    calld->seen_authority = 1;
    return md;
  }
  if (md->key == KEST_MDSTR_HOST) {
    calld->seen_authority = 1;
    // An HTTP/1 style host header is passed up as ":authority", so the layer above has one key to
    // look for. The new element needs its own reference to the value because md leaves the batch.
    return kest_mdelem_from_metadata_strings(KEST_MDSTR_AUTHORITY, kest_mdstr_ref(md->value));
  }
  return md;
}

/* An op may receive initial metadata without asking to hear of its completion. */
void run_done(kest_exec_ctx *exec_ctx, kest_closure *done, bool success) {
  if (done != nullptr) done->cb(exec_ctx, done->arg, success);
}

void hs_on_recv(kest_exec_ctx *exec_ctx, void *user_data, bool success) {
  auto *elem = static_cast<kest_call_element *>(user_data);
  auto *calld = static_cast<call_data *>(elem->call_data);
  // A failed receive is reported as it is: the batch is not examined and no header is reported
  // missing.
  if (!success) {
    run_done(exec_ctx, calld->on_done_recv, false);
    return;
  }
  server_filter_args a = {elem, exec_ctx};
  kest_metadata_batch_filter(calld->recv_initial_metadata, server_filter, &a);
  if (calld->seen_post && calld->seen_scheme && calld->seen_te_trailers && calld->seen_path &&
      calld->seen_authority) {
    run_done(exec_ctx, calld->on_done_recv, true);
    return;
  }
  // Each absent header gets its own log line before the call is cancelled once for them together.
  if (!calld->seen_path) zup_log(ZUP_ERROR, "Missing :path header");
  if (!calld->seen_authority) zup_log(ZUP_ERROR, "Missing :authority header");
  if (!calld->seen_post) zup_log(ZUP_ERROR, "Missing :method header");
  if (!calld->seen_scheme) zup_log(ZUP_ERROR, "Missing :scheme header");
  if (!calld->seen_te_trailers) zup_log(ZUP_ERROR, "Missing te trailers header");
  kest_call_element_send_cancel(exec_ctx, elem);
  run_done(exec_ctx, calld->on_done_recv, false);
}

void hs_mutate_op(kest_call_element *elem, kest_transport_stream_op *op) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  // The call has a single pair of list nodes, so a second send of initial metadata must not link
  // them again.
  if (op->send_initial_metadata != nullptr && !calld->sent_status) {
    calld->sent_status = 1;
    kest_metadata_batch_add_head(op->send_initial_metadata, &calld->status, KEST_MDELEM_STATUS_200);
    kest_metadata_batch_add_tail(op->send_initial_metadata, &calld->content_type,
                                 KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST);
  }
  if (op->recv_initial_metadata != nullptr) {
    calld->recv_initial_metadata = op->recv_initial_metadata;
    // There is one slot for the saved completion, so a call can have only one receive of initial
    // metadata pending at a time.
    calld->on_done_recv = op->on_complete;
    op->on_complete = &calld->hs_on_recv;
  }
}

void hs_start_transport_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                           kest_transport_stream_op *op) {
  if (kest_trace_channel) kest_call_log_op(ZUP_INFO, elem, op);
  hs_mutate_op(elem, op);
  kest_call_next_op(exec_ctx, elem, op);
}

void init_call_elem(kest_exec_ctx *, kest_call_element *elem, const kest_call_element_args *) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  // Clears the flags, without which an earlier use of the memory could make a header look seen.
  // The closure is set up afterwards because this would wipe it.
  memset(calld, 0, sizeof(*calld));
  kest_closure_init(&calld->hs_on_recv, hs_on_recv, elem);
}

void destroy_call_elem(kest_exec_ctx *, kest_call_element *) {}

void init_channel_elem(kest_exec_ctx *, kest_channel_element *, kest_channel_element_args *args) {
  // The filter relies on a next element to carry out the ops it forwards.
  ZUP_ASSERT(!args->is_last);
}

void destroy_channel_elem(kest_exec_ctx *, kest_channel_element *) {}

}  // namespace

const kest_channel_filter kest_http_server_filter = {
    hs_start_transport_op,
    kest_channel_next_op,
    sizeof(call_data),
    init_call_elem,
    kest_call_stack_ignore_set_pollset,
    destroy_call_elem,
    sizeof(channel_data),
    init_channel_elem,
    destroy_channel_elem,
    kest_call_next_get_peer,
    "http-server",
};
