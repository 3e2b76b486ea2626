/*
 * Builds a channel as one allocation, a record with its filter stack behind it, and starts client
 * calls on it. Creation fills the record from defaults, then arguments, then the target, and
 * initialises the stack last, handing it destroy_channel to run when the shared refcount reaches
 * zero. Direct and registered calls both become a path element plus an optional authority, and
 * meet in create_call_internal, where the channel's default authority fills a missing one. After
 * creation only the list of registered calls changes, so it alone has a mutex.
 */
#include "src/core/surface/channel.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/client_config/resolver_registry.h"
#include "src/core/debug/api_trace.h"
#include "src/core/support/string.h"
#include "src/core/surface/call.h"
#include "src/core/surface/init.h"
#include "src/core/surface/surface_texts.h"
#include "src/core/transport/static_metadata.h"

// Belongs to the channel's list and holds one reference on each of its elements. The handle stays
// valid until destroy_channel frees it; there is no way to unregister. Its elements do not change
// once it is linked.
struct kest_registered_call {
  kest_mdelem *path;
  kest_mdelem *authority; /* NULL when registered without a host */
  kest_registered_call *next;
};

struct kest_channel {
  int is_client;
  uint32_t max_message_length;
  kest_mdelem *default_authority;
  // Guards the head of registered_calls while entries are added; the other fields are settled
  // during creation and read without it.
  zup_mu registered_call_mu;
  kest_registered_call *registered_calls; /* newest first */
  char *target;
};

namespace {

// The stack starts on a 16-byte boundary after the record, as its own layout expects.
constexpr size_t kRecordSize = (sizeof(kest_channel) + 15) & ~static_cast<size_t>(15);

const char *text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

kest_mdelem *authority_elem(const char *host) {
  return kest_mdelem_from_metadata_strings(KEST_MDSTR_AUTHORITY, kest_mdstr_from_string(host));
}

// Drops the element held before, so a repeated argument replaces it without leaking a reference.
// This relies on default_authority being NULL or owned, which the memset at creation ensures.
void set_default_authority(kest_channel *channel, const char *host) {
  if (channel->default_authority != nullptr) kest_mdelem_unref(channel->default_authority);
  channel->default_authority = authority_elem(host);
}

// Channel arguments read at creation; later entries win.
void apply_args(kest_channel *channel, const kest_channel_args *args) {
  if (args == nullptr) return;
  for (size_t i = 0; i < args->num_args; i++) {
    const kest_arg &arg = args->args[i];
    if (strcmp(arg.key, KEST_ARG_MAX_MESSAGE_LENGTH) == 0) {
      if (arg.type != KEST_ARG_INTEGER) {
        zup_log(ZUP_ERROR, KEST_LOG_ARG_NOT_INTEGER, arg.key);
      } else if (arg.value.integer < 0) {
        zup_log(ZUP_ERROR, KEST_LOG_ARG_NOT_NEGATIVE, arg.key);
      } else {
        // Negative values were turned away above, so the cast cannot wrap. Zero is accepted: the
        // receive path refuses lengths greater than the limit, so only empty messages then pass.
        channel->max_message_length = static_cast<uint32_t>(arg.value.integer);
      }
    } else if (strcmp(arg.key, KEST_ARG_DEFAULT_AUTHORITY) == 0) {
      if (arg.type != KEST_ARG_STRING) {
        zup_log(ZUP_ERROR, KEST_LOG_ARG_NOT_STRING, arg.key);
      } else {
        set_default_authority(channel, arg.value.string);
      }
    } else if (strcmp(arg.key, KEST_SSL_TARGET_NAME_OVERRIDE_ARG) == 0) {
      if (arg.type != KEST_ARG_STRING) {
        zup_log(ZUP_ERROR, KEST_LOG_ARG_NOT_STRING, arg.key);
      } else if (channel->default_authority != nullptr) {
        // The override yields to any authority already set, while KEST_ARG_DEFAULT_AUTHORITY
        // replaces whatever is there. So the default authority wins in either order, and of two
        // overrides the first is kept.
        zup_log(ZUP_ERROR, KEST_LOG_ARG_AUTHORITY_SET, arg.key);
      } else {
        set_default_authority(channel, arg.value.string);
      }
    }
  }
}

// Runs once the stack's refcount has dropped to zero, so nobody else can be using the list and it
// is walked without the mutex.
void destroy_channel(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  kest_channel *channel = static_cast<kest_channel *>(arg);
  // The stack goes first, while the record in front of it is still intact for filters that reach
  // back to it. Its memory is the tail of this allocation and goes only with the last zup_free.
  kest_channel_stack_destroy(exec_ctx, kest_channel_get_channel_stack(channel));
  while (channel->registered_calls != nullptr) {
    kest_registered_call *rc = channel->registered_calls;
    channel->registered_calls = rc->next;
    kest_mdelem_unref(rc->path);
    if (rc->authority != nullptr) kest_mdelem_unref(rc->authority);
    zup_free(rc);
  }
  if (channel->default_authority != nullptr) kest_mdelem_unref(channel->default_authority);
  zup_mu_destroy(&channel->registered_call_mu);
  zup_free(channel->target);
  zup_free(channel);
}

// Both public kinds of call creation end here; path and authority pass to the call.
kest_call *create_call_internal(kest_channel *channel, kest_call *parent_call,
                                uint32_t propagation_mask, kest_completion_queue *cq,
                                kest_mdelem *path, kest_mdelem *authority, zup_timespec deadline) {
  ZUP_ASSERT(channel->is_client);
  // Two slots are enough: the path is always sent, and at most one authority, either the call's
  // own or the channel's default.
  kest_mdelem *send_metadata[2];
  size_t count = 0;
  send_metadata[count++] = path;
  if (authority != nullptr) {
    send_metadata[count++] = authority;
  } else if (channel->default_authority != nullptr) {
    // The call takes over the elements it is given, so it gets a reference of its own and the
    // channel keeps the one it holds.
    send_metadata[count++] = kest_mdelem_ref(channel->default_authority);
  }
  return kest_call_create(channel, parent_call, propagation_mask, cq, nullptr, send_metadata, count,
                          deadline);
}

}  // namespace

kest_channel *kest_channel_create_from_filters(kest_exec_ctx *exec_ctx, const char *target,
                                               const kest_channel_filter **filters,
                                               size_t num_filters, const kest_channel_args *args,
                                               int is_client) {
  const size_t size = kRecordSize + kest_channel_stack_size(filters, num_filters);
  kest_channel *channel = static_cast<kest_channel *>(zup_malloc(size));
  // Clears the record only; the stack's bytes stay uninitialised until kest_channel_stack_init.
  memset(channel, 0, sizeof(*channel));
  channel->target = target != nullptr ? zup_strdup(target) : nullptr;
  ZUP_ASSERT(kest_is_initialized() && "call kest_init()");
  channel->is_client = is_client;
  zup_mu_init(&channel->registered_call_mu);
  channel->registered_calls = nullptr;
  // Set before apply_args, which overwrites it only when a valid entry is present.
  channel->max_message_length = KEST_DEFAULT_MAX_MESSAGE_LENGTH;
  apply_args(channel, args);
  if (channel->is_client && channel->default_authority == nullptr && target != nullptr) {
    char *default_authority = kest_get_default_authority(target);
    if (default_authority != nullptr) {
      set_default_authority(channel, default_authority);
      zup_free(default_authority);
    }
  }
  // Comes last because filters can find the channel from their stack while initialising, and must
  // then see a finished record. The count of 1 is the creator's reference, dropped by
  // kest_channel_destroy.
  kest_channel_stack_init(exec_ctx, 1, destroy_channel, channel, filters, num_filters, args,
                          is_client ? "CLIENT_CHANNEL" : "SERVER_CHANNEL",
                          kest_channel_get_channel_stack(channel));
  return channel;
}

// The offset is the record size rounded up to a multiple of 16: a 72-byte record, for example,
// would put the stack at byte 80.
kest_channel_stack *kest_channel_get_channel_stack(kest_channel *channel) {
  return reinterpret_cast<kest_channel_stack *>(reinterpret_cast<char *>(channel) + kRecordSize);
}

// Inverse of the function above, valid only for a stack that lies behind a channel record.
kest_channel *kest_channel_from_channel_stack(kest_channel_stack *stack) {
  return reinterpret_cast<kest_channel *>(reinterpret_cast<char *>(stack) - kRecordSize);
}

void kest_channel_internal_ref(kest_channel *channel) {
  kest_stream_ref(&kest_channel_get_channel_stack(channel)->refcount);
}

void kest_channel_internal_unref(kest_exec_ctx *exec_ctx, kest_channel *channel) {
  kest_stream_unref(exec_ctx, &kest_channel_get_channel_stack(channel)->refcount);
}

int kest_channel_is_client(kest_channel *channel) { return channel->is_client; }

uint32_t kest_channel_get_max_message_length(kest_channel *channel) {
  return channel->max_message_length;
}

kest_mdelem *kest_channel_get_default_authority(kest_channel *channel) {
  return channel->default_authority;
}

kest_mdelem *kest_channel_get_reffed_status_elem(kest_channel * /*channel*/, int code) {
  // These shared elements let decode_status recognise the common codes by pointer. Any other code
  // gets an element built from its decimal text, so 14 becomes "14".
  switch (code) {
    case 0: return KEST_MDELEM_KEST_STATUS_0;
    case 1: return KEST_MDELEM_KEST_STATUS_1;
    case 2: return KEST_MDELEM_KEST_STATUS_2;
  }
  char text[ZUP_LTOA_MIN_BUFSIZE];
  zup_ltoa(code, text);
  return kest_mdelem_from_metadata_strings(KEST_MDSTR_KEST_STATUS, kest_mdstr_from_string(text));
}

extern "C" kest_call *kest_channel_create_call(kest_channel *channel, kest_call *parent_call,
                                               uint32_t propagation_mask, kest_completion_queue *cq,
                                               const char *method, const char *host,
                                               zup_timespec deadline, void *reserved) {
  KEST_API_TRACE(KEST_TRACE_CHANNEL_CREATE_CALL, static_cast<void *>(channel),
                 static_cast<void *>(parent_call), propagation_mask, static_cast<void *>(cq),
                 text_or_null(method), text_or_null(host), static_cast<long long>(deadline.tv_sec),
                 static_cast<int>(deadline.tv_nsec), static_cast<int>(deadline.clock_type),
                 reserved);
  ZUP_ASSERT(!reserved);
  kest_mdelem *path =
      kest_mdelem_from_metadata_strings(KEST_MDSTR_PATH, kest_mdstr_from_string(method));
  kest_mdelem *authority = host != nullptr ? authority_elem(host) : nullptr;
  return create_call_internal(channel, parent_call, propagation_mask, cq, path, authority,
                              deadline);
}

// Builds the elements once so that later calls only take references. Nothing looks for an existing
// entry: registering the same method and host twice gives two independent handles.
extern "C" kest_registered_call *kest_channel_register_call(kest_channel *channel,
                                                            const char *method, const char *host,
                                                            void *reserved) {
  kest_registered_call *rc =
      static_cast<kest_registered_call *>(zup_malloc(sizeof(kest_registered_call)));
  KEST_API_TRACE(KEST_TRACE_CHANNEL_REGISTER_CALL, static_cast<void *>(channel),
                 text_or_null(method), text_or_null(host), reserved);
  ZUP_ASSERT(!reserved);
  rc->path = kest_mdelem_from_metadata_strings(KEST_MDSTR_PATH, kest_mdstr_from_string(method));
  rc->authority = host != nullptr ? authority_elem(host) : nullptr;
  // The entry is complete before it is linked, so the lock covers just the two pointer writes.
  zup_mu_lock(&channel->registered_call_mu);
  rc->next = channel->registered_calls;
  channel->registered_calls = rc;
  zup_mu_unlock(&channel->registered_call_mu);
  return rc;
}

extern "C" kest_call *kest_channel_create_registered_call(
    kest_channel *channel, kest_call *parent_call, uint32_t propagation_mask,
    kest_completion_queue *completion_queue, kest_registered_call *registered_call_handle,
    zup_timespec deadline, void *reserved) {
  KEST_API_TRACE(KEST_TRACE_CHANNEL_CREATE_REGISTERED_CALL, static_cast<void *>(channel),
                 static_cast<void *>(parent_call), propagation_mask,
                 static_cast<void *>(completion_queue), static_cast<void *>(registered_call_handle),
                 static_cast<long long>(deadline.tv_sec), static_cast<int>(deadline.tv_nsec),
                 static_cast<int>(deadline.clock_type), reserved);
  ZUP_ASSERT(!reserved);
  kest_registered_call *rc = registered_call_handle;
  // Each call gets its own references and the entry keeps its pair for the next one. A NULL
  // authority passes through, so the channel's default applies here as well.
  return create_call_internal(
      channel, parent_call, propagation_mask, completion_queue, kest_mdelem_ref(rc->path),
      rc->authority != nullptr ? kest_mdelem_ref(rc->authority) : nullptr, deadline);
}

extern "C" char *kest_channel_get_target(kest_channel *channel) {
  KEST_API_TRACE(KEST_TRACE_CHANNEL_GET_TARGET, static_cast<void *>(channel));
  return zup_strdup(channel->target);
}

extern "C" void kest_channel_destroy(kest_channel *channel) {
  KEST_API_TRACE(KEST_TRACE_CHANNEL_DESTROY, static_cast<void *>(channel));
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_transport_op op;
  // Zeroed so that the op asks for nothing but the disconnect.
  memset(&op, 0, sizeof(op));
  op.disconnect = 1;
  kest_channel_element *elem =
      kest_channel_stack_element(kest_channel_get_channel_stack(channel), 0);
  elem->filter->start_transport_op(&exec_ctx, elem, &op);
  // Follows the op because elem lives inside the stack that this may release. The channel itself
  // survives while others hold references, as connectivity watchers do.
  kest_channel_internal_unref(&exec_ctx, channel);
  kest_exec_ctx_finish(&exec_ctx);
}
