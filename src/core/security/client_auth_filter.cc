/*
 * Holds back a client call's initial metadata until the host is accepted and the credentials have
 * answered. The batch is copied into the call's data, then passes through the host check, the
 * credentials request and the adding of the returned entries, each step started by the callback of
 * the one before. It goes down the stack at the end, or with a cancellation when a step fails.
 * Batches without initial metadata pass straight through. The first batch that is not a
 * cancellation also puts the connection's auth context into the call's security context.
 */
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/security/auth_filters.h"
#include "src/core/security/credentials.h"
#include "src/core/security/security_connector.h"
#include "src/core/surface/call.h"
#include "src/core/transport/metadata_batch.h"
#include "src/core/transport/static_metadata.h"

namespace {

// The batch links these cells instead of copying them, so they must stay in place after the
// callback returns. They are freed with the call element.
struct md_link_block {
  md_link_block *next;
  kest_linked_mdelem *cells; /* right after the block, as many as the answer's entries */
};

struct call_data {
  kest_call_credentials *creds; /* one reference, or NULL */
  kest_mdstr *host;             /* one reference, or NULL */
  kest_mdstr *method;           /* one reference, or NULL */
  kest_pollset *pollset;
  kest_transport_stream_op op; /* the batch whose initial metadata is being completed */
  bool security_context_set;
  // The cells that link the credentials' entries into the batch, one block per
  // answer with a cell per entry, so any number fits.
  struct md_link_block *md_links;
  kest_auth_metadata_context auth_md_context;
};

struct channel_data {
  kest_channel_security_connector *security_connector; /* one reference */
  kest_auth_context *auth_context;                     /* one reference */
};

// Runs before a new context is built, after the credentials' answer and at the end of the call.
// Clearing the fields keeps a repeated run from freeing anything twice.
void reset_auth_metadata_context(kest_auth_metadata_context *ctx) {
  zup_free(const_cast<char *>(ctx->service_url));
  zup_free(const_cast<char *>(ctx->method_name));
  kest_auth_context_unref(const_cast<kest_auth_context *>(ctx->channel_auth_context));
  ctx->service_url = nullptr;
  ctx->method_name = nullptr;
  ctx->channel_auth_context = nullptr;
}

// The stored batch is not dropped but sent on with a cancellation added, so the elements below
// still see it. error_msg is only logged and stays the caller's.
void bubble_up_error(kest_exec_ctx *exec_ctx, kest_call_element *elem, kest_status_code status,
                     const char *error_msg) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  zup_log(ZUP_ERROR, "Client side authentication failure: %s", error_msg);
  kest_transport_stream_op_add_cancellation(&calld->op, status);
  kest_call_next_op(exec_ctx, elem, &calld->op);
}

void on_credentials_metadata(kest_exec_ctx *exec_ctx, void *user_data, kest_credentials_md *md,
                             size_t num_md, kest_credentials_status status) {
  auto *elem = static_cast<kest_call_element *>(user_data);
  auto *calld = static_cast<call_data *>(elem->call_data);
  // The credentials were given the context by value, with the same string pointers, so the strings
  // could not be freed before this answer.
  reset_auth_metadata_context(&calld->auth_md_context);
  if (status != KEST_CREDENTIALS_OK) {
    bubble_up_error(exec_ctx, elem, KEST_STATUS_UNAUTHENTICATED,
                    "Credentials failed to get metadata.");
    return;
  }
  ZUP_ASSERT(calld->op.send_initial_metadata != NULL);
  kest_metadata_batch *mdb = calld->op.send_initial_metadata;
  // An answer without entries allocates no block, and the loop below then never looks at md_links.
  if (num_md > 0) {
    auto *block = static_cast<md_link_block *>(
        zup_malloc(sizeof(md_link_block) + num_md * sizeof(kest_linked_mdelem)));
    block->cells = reinterpret_cast<kest_linked_mdelem *>(block + 1);
    // The new block goes to the head of the list, where the loop below finds its cells. Blocks of
    // earlier answers stay behind it, as their cells may still be linked.
    block->next = calld->md_links;
    calld->md_links = block;
  }
  for (size_t i = 0; i < num_md; i++) {
    kest_metadata_batch_add_tail(
        mdb, &calld->md_links->cells[i],
        kest_mdelem_from_slices(zup_slice_ref(md[i].key), zup_slice_ref(md[i].value)));
  }
  kest_call_next_op(exec_ctx, elem, &calld->op);
}

// Splits the method path at its last slash. "/pkg.Service/Method" gives the service
// "/pkg.Service", which is appended to scheme and host, and the method name "Method". A path whose
// only slash is the first gives the service "/" and an empty method name; one without a slash is
// logged and leaves both empty.
void build_auth_metadata_context(kest_security_connector *sc, kest_auth_context *auth_context,
                                 call_data *calld) {
  char *service = zup_strdup(kest_mdstr_as_c_string(calld->method));
  char *last_slash = strrchr(service, '/');
  char *method_name = nullptr;
  // Releases what an earlier request of the same call may have left, before the fields are
  // overwritten.
  reset_auth_metadata_context(&calld->auth_md_context);
  if (last_slash == nullptr) {
    zup_log(ZUP_ERROR, "No '/' found in fully qualified method name");
    service[0] = '\0';
    method_name = zup_strdup("");
  } else if (last_slash == service) {
    method_name = zup_strdup("");
    service[1] = '\0';
  } else {
    *last_slash = '\0';
    method_name = zup_strdup(last_slash + 1);
  }
  char *service_url = nullptr;
  zup_asprintf(&service_url, "%s://%s%s", sc->url_scheme == nullptr ? "" : sc->url_scheme,
               kest_mdstr_as_c_string(calld->host), service);
  calld->auth_md_context.service_url = service_url;
  calld->auth_md_context.method_name = method_name;
  // The reference keeps the connection's context alive while the request is under way.
  calld->auth_md_context.channel_auth_context = kest_auth_context_ref(auth_context);
  zup_free(service);
}

// Picks the credentials from two sources, the channel's from the connector and the call's own from
// its security context. With neither, the batch goes on unchanged.
void send_security_metadata(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  auto *chand = static_cast<channel_data *>(elem->channel_data);
  auto *ctx = calld->op.context != nullptr ? static_cast<kest_client_security_context *>(
                                                 calld->op.context[KEST_CONTEXT_SECURITY].value)
                                           : nullptr;
  kest_call_credentials *channel_creds = chand->security_connector->request_metadata_creds;
  kest_call_credentials *call_creds = ctx != nullptr ? ctx->creds : nullptr;
  if (channel_creds == nullptr && call_creds == nullptr) {
    kest_call_next_op(exec_ctx, elem, &calld->op);
    return;
  }
  // Drops the credentials of an earlier batch with initial metadata, if there was one.
  kest_call_credentials_unref(calld->creds);
  if (channel_creds != nullptr && call_creds != nullptr) {
    // The channel's metadata come first.
    calld->creds = kest_composite_call_credentials_create(channel_creds, call_creds, nullptr);
  } else {
    calld->creds = kest_call_credentials_ref(call_creds != nullptr ? call_creds : channel_creds);
  }
  build_auth_metadata_context(&chand->security_connector->base, chand->auth_context, calld);
  // The request needs a pollset, so set_pollset must have run before such a batch arrives.
  ZUP_ASSERT(calld->pollset);
  kest_call_credentials_get_request_metadata(exec_ctx, calld->creds, calld->pollset,
                                             calld->auth_md_context, on_credentials_metadata, elem);
}

void on_host_checked(kest_exec_ctx *exec_ctx, void *user_data, kest_security_status status) {
  auto *elem = static_cast<kest_call_element *>(user_data);
  auto *calld = static_cast<call_data *>(elem->call_data);
  if (status == KEST_SECURITY_OK) {
    send_security_metadata(exec_ctx, elem);
    return;
  }
  char *error_msg = nullptr;
  zup_asprintf(&error_msg, "Invalid host %s set in :authority metadata.",
               kest_mdstr_as_c_string(calld->host));
  bubble_up_error(exec_ctx, elem, KEST_STATUS_INVALID_ARGUMENT, error_msg);
  // bubble_up_error has finished with the text when it returns.
  zup_free(error_msg);
}

void replace_mdstr(kest_mdstr **slot, kest_mdstr *value) {
  if (*slot != nullptr) kest_mdstr_unref(*slot);
  *slot = kest_mdstr_ref(value);
}

// Entry point for a call's batches. op belongs to the caller, and what must outlast this function
// is copied or referenced.
void auth_start_transport_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                             kest_transport_stream_op *op) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  auto *chand = static_cast<channel_data *>(elem->channel_data);

  // Done once per call. A cancellation leaves the flag unset, so a later ordinary batch would
  // still do it.
  if (!calld->security_context_set && op->cancel_with_status == KEST_STATUS_OK) {
    calld->security_context_set = true;
    ZUP_ASSERT(op->context);
    // A record already in the slot is kept together with its call credentials; only its auth
    // context is replaced below.
    if (op->context[KEST_CONTEXT_SECURITY].value == nullptr) {
      op->context[KEST_CONTEXT_SECURITY].value = kest_client_security_context_create();
      op->context[KEST_CONTEXT_SECURITY].destroy = kest_client_security_context_destroy;
    }
    auto *sec_ctx =
        static_cast<kest_client_security_context *>(op->context[KEST_CONTEXT_SECURITY].value);
    kest_auth_context_unref(sec_ctx->auth_context);
    sec_ctx->auth_context = kest_auth_context_ref(chand->auth_context);
  }

  if (op->send_initial_metadata != nullptr) {
    for (kest_linked_mdelem *l = op->send_initial_metadata->list.head; l != nullptr; l = l->next) {
      kest_mdelem *md = l->md;
      // Keys are compared by address, so only the static string object itself matches. If a key
      // occurs twice, the last value wins. Host and method get references because they are read
      // again in the callbacks.
      if (md->key == KEST_MDSTR_AUTHORITY) {
        replace_mdstr(&calld->host, md->value);
      } else if (md->key == KEST_MDSTR_PATH) {
        replace_mdstr(&calld->method, md->value);
      }
    }
    // After the check has started, the stored copy is the batch that continues. The return is
    // needed, as passing op on as well would send it twice.
    if (calld->host != nullptr) {
      calld->op = *op;  // completed by the host check and the credentials' answer
      kest_channel_security_connector_check_call_host(exec_ctx, chand->security_connector,
                                                      kest_mdstr_as_c_string(calld->host),
                                                      chand->auth_context, on_host_checked, elem);
      return;
    }
  }
  kest_call_next_op(exec_ctx, elem, op);
}

void init_call_elem(kest_exec_ctx * /*exec_ctx*/, kest_call_element *elem,
                    const kest_call_element_args * /*args*/) {
  // The rest of the filter relies on these zeros: null pointers mean nothing is held yet, and the
  // security context counts as not set.
  memset(elem->call_data, 0, sizeof(call_data));
}

void set_pollset(kest_exec_ctx * /*exec_ctx*/, kest_call_element *elem, kest_pollset *pollset) {
  static_cast<call_data *>(elem->call_data)->pollset = pollset;
}

void destroy_call_elem(kest_exec_ctx * /*exec_ctx*/, kest_call_element *elem) {
  auto *calld = static_cast<call_data *>(elem->call_data);
  kest_call_credentials_unref(calld->creds);
  if (calld->host != nullptr) kest_mdstr_unref(calld->host);
  if (calld->method != nullptr) kest_mdstr_unref(calld->method);
  reset_auth_metadata_context(&calld->auth_md_context);
  // The next pointer is read before its block is freed. The cells share the block's allocation and
  // go with it.
  while (calld->md_links != nullptr) {
    md_link_block *next = calld->md_links->next;
    zup_free(calld->md_links);
    calld->md_links = next;
  }
}

// Takes a reference on both objects found in the channel arguments, so the element does not depend
// on how long the arguments live.
void init_channel_elem(kest_exec_ctx * /*exec_ctx*/, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  kest_security_connector *sc = kest_find_security_connector_in_args(args->channel_args);
  kest_auth_context *auth_context = kest_find_auth_context_in_args(args->channel_args);
  auto *chand = static_cast<channel_data *>(elem->channel_data);
  // This filter passes its batches on to a next element, so it cannot be the last one.
  ZUP_ASSERT(!args->is_last);
  ZUP_ASSERT(sc != NULL);
  ZUP_ASSERT(auth_context != NULL);
  // Must hold before the cast below, which treats the connector as the client-side type.
  ZUP_ASSERT(sc->is_client_side);
  chand->security_connector =
      reinterpret_cast<kest_channel_security_connector *>(kest_security_connector_ref(sc));
  chand->auth_context = kest_auth_context_ref(auth_context);
}

void destroy_channel_elem(kest_exec_ctx * /*exec_ctx*/, kest_channel_element *elem) {
  auto *chand = static_cast<channel_data *>(elem->channel_data);
  if (chand->security_connector != nullptr) {
    kest_security_connector_unref(&chand->security_connector->base);
  }
  kest_auth_context_unref(chand->auth_context);
}

}  // namespace

// The entries are matched by position. The two sizes tell the stack how much room each element's
// call_data and channel_data need, so they must name the structs that the functions above cast to.
const kest_channel_filter kest_client_auth_filter = {
    auth_start_transport_op, kest_channel_next_op, sizeof(call_data),
    init_call_elem,          set_pollset,          destroy_call_elem,
    sizeof(channel_data),    init_channel_elem,    destroy_channel_elem,
    kest_call_next_get_peer, "client-auth"};
