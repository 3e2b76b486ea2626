/*
 * Keeps the named properties of a connection's peer in reference-counted contexts that can be
 * chained, so that a call's context can add to the connection's without copying it. Properties are
 * appended to a growing array and found by iterators, which walk a context's own entries first and
 * then those of the chained ones. The peer identity is a property name, not a value, so it has to
 * be set after the property it names was added. Further functions carry a context through channel
 * arguments and hold one for a server call.
 */
#include "src/core/security/auth_context.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"

namespace {

// Growth of the property array: small contexts (a handful of peer properties) take
// one allocation, large ones double.
constexpr size_t kPropertyArrayStep = 8;

// printf's %s has no defined output for NULL; trace lines print it as glibc does.
const char *trace_text(const char *s) { return s != nullptr ? s : "(null)"; }

// Returns a slot whose content is undefined but which already counts, so the caller has to fill it
// at once. Capacity goes 0, 8, 16, 32. Growing may move the array, so property pointers handed out
// by an iterator do not outlast an append; the name and value texts stay where they are.
kest_auth_property *append_property(kest_auth_context *ctx) {
  kest_auth_property_array &props = ctx->properties;
  if (props.count == props.capacity) {
    props.capacity = std::max(props.capacity + kPropertyArrayStep, 2 * props.capacity);
    props.array = static_cast<kest_auth_property *>(
        zup_realloc(props.array, props.capacity * sizeof(kest_auth_property)));
  }
  return &props.array[props.count++];
}

// Copies both texts. The value may hold zero bytes: value_length is its true size and the
// terminator behind it is not counted.
void fill_property(kest_auth_property *prop, const char *name, const char *value,
                   size_t value_length) {
  prop->name = zup_strdup(name);
  prop->value = static_cast<char *>(zup_malloc(value_length + 1));
  // value may be NULL when the length is 0, and memcpy must not be given NULL even then.
  if (value_length > 0) memcpy(prop->value, value, value_length);
  prop->value[value_length] = '\0';
  prop->value_length = value_length;
}

// The iterator borrows both pointers and takes no reference, so ctx and name must outlive the
// walk. A NULL ctx makes an iterator that yields nothing, a NULL name one that yields all
// properties.
kest_auth_property_iterator iterator_for(const kest_auth_context *ctx, const char *name) {
  kest_auth_property_iterator it = {ctx, 0, name};
  return it;
}

void *auth_context_pointer_arg_copy(void *p) {
  return kest_auth_context_ref(static_cast<kest_auth_context *>(p));
}

void auth_context_pointer_arg_destroy(void *p) {
  kest_auth_context_unref(static_cast<kest_auth_context *>(p));
}

}  // namespace

kest_auth_context *kest_auth_context_create(kest_auth_context *chained) {
  auto *ctx = static_cast<kest_auth_context *>(zup_malloc(sizeof(kest_auth_context)));
  memset(ctx, 0, sizeof(*ctx));
  zup_ref_init(&ctx->refcount, 1);
  if (chained != nullptr) {
    ctx->chained = kest_auth_context_ref(chained);
    // The name is borrowed from the chained context, whose reference keeps the text alive. It is
    // copied once: a later change of the chained context's identity does not show here.
    ctx->peer_identity_property_name = chained->peer_identity_property_name;
  }
  return ctx;
}

kest_auth_context *kest_auth_context_ref(kest_auth_context *ctx) {
  if (ctx == nullptr) return nullptr;
  zup_ref(&ctx->refcount);
  return ctx;
}

// Only the holder of the last reference gets past the first line. The recursion drops one
// reference per link and stops at NULL or at a context that someone else still holds.
void kest_auth_context_unref(kest_auth_context *ctx) {
  if (ctx == nullptr || !zup_unref(&ctx->refcount)) return;
  kest_auth_context_unref(ctx->chained);
  for (size_t i = 0; i < ctx->properties.count; i++) {
    kest_auth_property_reset(&ctx->properties.array[i]);
  }
  zup_free(ctx->properties.array);
  zup_free(ctx);
}

void kest_auth_property_reset(kest_auth_property *property) {
  zup_free(property->name);
  zup_free(property->value);
  // Zeroing leaves NULL texts, so no freed pointer remains in the record.
  memset(property, 0, sizeof(*property));
}

extern "C" void kest_auth_context_release(kest_auth_context *context) {
  KEST_API_TRACE("kest_auth_context_release(context=%p)", static_cast<void *>(context));
  kest_auth_context_unref(context);
}

extern "C" const char *kest_auth_context_peer_identity_property_name(const kest_auth_context *ctx) {
  KEST_API_TRACE("kest_auth_context_peer_identity_property_name(ctx=%p)",
                 static_cast<const void *>(ctx));
  return ctx != nullptr ? ctx->peer_identity_property_name : nullptr;
}

// Authenticated means just that an identity name is set, either on this context or taken over from
// the chained one at creation.
extern "C" int kest_auth_context_peer_is_authenticated(const kest_auth_context *ctx) {
  KEST_API_TRACE("kest_auth_context_peer_is_authenticated(ctx=%p)", static_cast<const void *>(ctx));
  return ctx != nullptr && ctx->peer_identity_property_name != nullptr ? 1 : 0;
}

extern "C" kest_auth_property_iterator kest_auth_context_property_iterator(
    const kest_auth_context *ctx) {
  KEST_API_TRACE("kest_auth_context_property_iterator(ctx=%p)", static_cast<const void *>(ctx));
  return iterator_for(ctx, nullptr);
}

extern "C" const kest_auth_property *kest_auth_property_iterator_next(
    kest_auth_property_iterator *it) {
  // Each pass looks at the rest of one context; a filtered pass that finds nothing
  // starts over, which moves on to the chained contexts.
  for (;;) {
    KEST_API_TRACE("kest_auth_property_iterator_next(it=%p)", static_cast<void *>(it));
    if (it == nullptr || it->ctx == nullptr) return nullptr;
    // A loop, not a test, because several contexts in a row may be empty. At the end of the last
    // one the iterator stays put, so further calls return NULL again.
    while (it->index == it->ctx->properties.count) {
      if (it->ctx->chained == nullptr) return nullptr;
      it->ctx = it->ctx->chained;
      it->index = 0;
    }
    const kest_auth_property_array &props = it->ctx->properties;
    if (it->name == nullptr) return &props.array[it->index++];
    // With "a" in this context and "b" in the chained one, a search for "b" uses up "a" here, and
    // the next pass of the outer loop moves on and finds "b". The index is advanced before the
    // comparison, so the next call resumes behind a match.
    while (it->index < props.count) {
      const kest_auth_property *prop = &props.array[it->index++];
      ZUP_ASSERT(prop->name != nullptr);
      if (strcmp(it->name, prop->name) == 0) return prop;
    }
  }
}

extern "C" kest_auth_property_iterator kest_auth_context_find_properties_by_name(
    const kest_auth_context *ctx, const char *name) {
  KEST_API_TRACE("kest_auth_context_find_properties_by_name(ctx=%p, name=%s)",
                 static_cast<const void *>(ctx), trace_text(name));
  // A NULL name must not reach the iterator, where it would mean no filter and yield everything.
  if (ctx == nullptr || name == nullptr) return iterator_for(nullptr, nullptr);
  return iterator_for(ctx, name);
}

// Yields each property that bears the identity's name, as a peer may have several of them,
// including those in chained contexts.
extern "C" kest_auth_property_iterator kest_auth_context_peer_identity(
    const kest_auth_context *ctx) {
  KEST_API_TRACE("kest_auth_context_peer_identity(ctx=%p)", static_cast<const void *>(ctx));
  if (ctx == nullptr || ctx->peer_identity_property_name == nullptr) {
    return iterator_for(nullptr, nullptr);
  }
  return iterator_for(ctx, ctx->peer_identity_property_name);
}

// Returns 1 on success. An unknown or NULL name, or a NULL ctx, gives 0 and leaves the current
// identity as it was, so this cannot be used to clear it.
extern "C" int kest_auth_context_set_peer_identity_property_name(kest_auth_context *ctx,
                                                                 const char *name) {
  KEST_API_TRACE("kest_auth_context_set_peer_identity_property_name(ctx=%p, name=%s)",
                 static_cast<void *>(ctx), trace_text(name));
  const kest_auth_property *prop = nullptr;
  if (name != nullptr) {
    kest_auth_property_iterator it = iterator_for(ctx, name);
    prop = kest_auth_property_iterator_next(&it);
  }
  if (prop == nullptr) {
    zup_log(ZUP_ERROR, "Property name %s not found in auth context.",
            name != nullptr ? name : "NULL");
    return 0;
  }
  // Stores the property's own copy of the name, since the caller's text may not live as long as
  // the context.
  ctx->peer_identity_property_name = prop->name;
  return 1;
}

extern "C" void kest_auth_context_add_property(kest_auth_context *ctx, const char *name,
                                               const char *value, size_t value_length) {
  // The trace prints exactly value_length bytes; the int width cannot hold more.
  const int shown = static_cast<int>(std::min<size_t>(value_length, INT_MAX));
  KEST_API_TRACE("kest_auth_context_add_property(ctx=%p, name=%s, value=%*.*s, value_length=%lu)",
                 static_cast<void *>(ctx), trace_text(name), shown, shown,
                 value != nullptr ? value : "", static_cast<unsigned long>(value_length));
  // A nameless property would break every filtered walk later on.
  ZUP_ASSERT(name != nullptr);
  ZUP_ASSERT(value != nullptr || value_length == 0);
  fill_property(append_property(ctx), name, value, value_length);
}

// Measures the value with strlen, so a value containing zero bytes has to go through
// kest_auth_context_add_property instead.
extern "C" void kest_auth_context_add_cstring_property(kest_auth_context *ctx, const char *name,
                                                       const char *value) {
  KEST_API_TRACE("kest_auth_context_add_cstring_property(ctx=%p, name=%s, value=%s)",
                 static_cast<void *>(ctx), trace_text(name), trace_text(value));
  ZUP_ASSERT(name != nullptr);
  ZUP_ASSERT(value != nullptr);
  fill_property(append_property(ctx), name, value, strlen(value));
}

// The argument borrows ctx until it is copied. The key is cast only to fit the field's type; it
// points to a string literal and must not be written or freed.
kest_arg kest_auth_context_to_arg(kest_auth_context *ctx) {
  kest_arg arg;
  arg.type = KEST_ARG_POINTER;
  arg.key = const_cast<char *>(KEST_AUTH_CONTEXT_ARG);
  arg.value.pointer.p = ctx;
  arg.value.pointer.copy = auth_context_pointer_arg_copy;
  arg.value.pointer.destroy = auth_context_pointer_arg_destroy;
  return arg;
}

// The result is borrowed from the argument, so a caller that keeps it needs a reference of its
// own.
kest_auth_context *kest_auth_context_from_arg(const kest_arg *arg) {
  if (strcmp(arg->key, KEST_AUTH_CONTEXT_ARG) != 0) return nullptr;
  if (arg->type != KEST_ARG_POINTER) {
    zup_log(ZUP_ERROR, "Invalid type %d for arg %s", static_cast<int>(arg->type),
            KEST_AUTH_CONTEXT_ARG);
    return nullptr;
  }
  return static_cast<kest_auth_context *>(arg->value.pointer.p);
}

// Arguments with another key, a wrong type or a NULL pointer are passed over and the search goes
// on.
kest_auth_context *kest_find_auth_context_in_args(const kest_channel_args *args) {
  if (args == nullptr) return nullptr;
  for (size_t i = 0; i < args->num_args; i++) {
    kest_auth_context *ctx = kest_auth_context_from_arg(&args->args[i]);
    if (ctx != nullptr) return ctx;
  }
  return nullptr;
}

kest_server_security_context *kest_server_security_context_create(void) {
  auto *ctx =
      static_cast<kest_server_security_context *>(zup_malloc(sizeof(kest_server_security_context)));
  ctx->auth_context = nullptr;
  return ctx;
}

// Takes void * to fit a context slot's destroy function. auth_context may still be NULL, but ctx
// itself may not.
void kest_server_security_context_destroy(void *ctx) {
  auto *c = static_cast<kest_server_security_context *>(ctx);
  kest_auth_context_unref(c->auth_context);
  zup_free(c);
}
