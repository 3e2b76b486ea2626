/* Call credentials whose metadata an application plugin produces. */
#include <string.h>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/debug/api_trace.h"
#include "src/core/security/credentials.h"
#include "src/core/security/credentials_metadata_check.h"

namespace {

// base comes first so that a kest_call_credentials pointer can be cast back to this struct.
struct plugin_credentials {
  kest_call_credentials base;
  kest_metadata_credentials_plugin plugin;
};

// Carries the caller's callback across the plugin call. It is allocated for each request and freed
// by plugin_md_request_metadata_ready.
struct plugin_request {
  kest_credentials_metadata_cb cb;
  void *user_data;
};

void plugin_destruct(kest_call_credentials *creds) {
  auto *c = reinterpret_cast<plugin_credentials *>(creds);
  // A plugin without state gets no destroy call, even when it supplies the function.
  if (c->plugin.state != nullptr && c->plugin.destroy != nullptr) {
    c->plugin.destroy(c->plugin.state);
  }
}

// Plugin entries become headers: one that the call path would refuse fails the whole
// answer, so nothing the plugin made is sent.
bool entries_are_legal(const kest_metadata *md, size_t num_md) {
  for (size_t i = 0; i < num_md; i++) {
    // The null test precedes strlen, which needs a real key. A null value is accepted only with
    // length 0, as an empty value.
    if (md[i].key == nullptr || (md[i].value == nullptr && md[i].value_length != 0) ||
        !kest_credentials_md_is_legal(md[i].key, strlen(md[i].key), md[i].value,
                                      md[i].value_length)) {
      zup_log(ZUP_ERROR, "Plugin metadata entry %zu is not a legal header.", i);
      return false;
    }
  }
  return true;
}

// The plugin calls this with its answer, and exactly one branch reports to the waiting caller. It
// must be called once per request: a second call would use the freed request, and a missing one
// would leak it and leave the caller waiting.
void plugin_md_request_metadata_ready(void *request, const kest_metadata *md, size_t num_md,
                                      kest_status_code status, const char *error_details) {
  // The plugin's callback signature carries no execution context, so one is made here and finished
  // after the report, which lets work queued by the callback run.
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  auto *r = static_cast<plugin_request *>(request);
  if (status != KEST_STATUS_OK) {
    // The details stay in the log; the call only learns that credentials failed.
    if (error_details != nullptr) {
      zup_log(ZUP_ERROR, "Getting metadata from plugin failed with error: %s", error_details);
    }
    r->cb(&exec_ctx, r->user_data, nullptr, 0, KEST_CREDENTIALS_ERROR);
  } else if (num_md == 0) {
    // An empty answer is a success: the call goes on without extra metadata.
    r->cb(&exec_ctx, r->user_data, nullptr, 0, KEST_CREDENTIALS_OK);
  } else if (!entries_are_legal(md, num_md)) {
    r->cb(&exec_ctx, r->user_data, nullptr, 0, KEST_CREDENTIALS_ERROR);
  } else {
    // The plugin's buffers are copied into slices, so nothing handed on points into plugin memory.
    // The copying starts after the whole answer has passed; with a legal first entry and a second
    // keyed "Bad", the capital letter fails the answer and neither entry is passed on.
    auto *entries =
        static_cast<kest_credentials_md *>(zup_malloc(num_md * sizeof(kest_credentials_md)));
    for (size_t i = 0; i < num_md; i++) {
      entries[i].key = zup_slice_from_copied_string(md[i].key);
      entries[i].value = zup_slice_from_copied_buffer(md[i].value, md[i].value_length);
    }
    r->cb(&exec_ctx, r->user_data, entries, num_md, KEST_CREDENTIALS_OK);
    // These references last just for the duration of the callback, so a receiver that keeps an
    // entry has to take its own.
    for (size_t i = 0; i < num_md; i++) {
      zup_slice_unref(entries[i].key);
      zup_slice_unref(entries[i].value);
    }
    zup_free(entries);
  }
  zup_free(r);
  kest_exec_ctx_finish(&exec_ctx);
}

void plugin_get_request_metadata(kest_exec_ctx *exec_ctx, kest_call_credentials *creds,
                                 kest_pollset * /*pollset*/, kest_auth_metadata_context context,
                                 kest_credentials_metadata_cb cb, void *user_data) {
  auto *c = reinterpret_cast<plugin_credentials *>(creds);
  // A plugin without a get_metadata function adds nothing to the call and is not treated as an
  // error.
  if (c->plugin.get_metadata == nullptr) {
    cb(exec_ctx, user_data, nullptr, 0, KEST_CREDENTIALS_OK);
    return;
  }
  auto *r = static_cast<plugin_request *>(zup_malloc(sizeof(plugin_request)));
  r->cb = cb;
  r->user_data = user_data;
  // The plugin may answer before this returns, which frees r, so r must not be touched afterwards.
  c->plugin.get_metadata(c->plugin.state, context, plugin_md_request_metadata_ready, r);
}

const kest_call_credentials_vtable plugin_vtable = {plugin_destruct, plugin_get_request_metadata};

}  // namespace

extern "C" KEST_API kest_call_credentials *kest_metadata_credentials_create_from_plugin(
    kest_metadata_credentials_plugin plugin, void *reserved) {
  KEST_API_TRACE("kest_metadata_credentials_create_from_plugin(reserved=%p)", reserved);
  ZUP_ASSERT(reserved == NULL);
  auto *c = static_cast<plugin_credentials *>(zup_malloc(sizeof(plugin_credentials)));
  memset(c, 0, sizeof(*c));
  kest_call_credentials_init(&c->base, &plugin_vtable, plugin.type);
  // The plugin struct is copied by value, but its state pointer is shared; the state has to stay
  // valid until plugin_destruct passes it to destroy.
  c->plugin = plugin;
  return &c->base;
}
