/*
 * Creates insecure client channels: the filter stack is built first, then a resolver for the
 * target, which is handed a subchannel factory. Asked for a subchannel, the factory merges in the
 * channel's arguments and supplies a new connector, which opens the TCP connection and starts
 * HTTP/2 over it. A connect runs as a chain of callbacks, from connector_connect to OnConnected
 * and, with a connect string, OnInitialStringSent, and ends in one Notify. Factory and connector
 * are reference counted, and the factory holds a reference to the channel.
 */
#include "src/core/surface/channel_create.h"

#include <string.h>

#include <kest/kest.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/sync.h>

#include "src/core/channel/client_channel.h"
#include "src/core/channel/compress_filter.h"
#include "src/core/channel/http_client_filter.h"
#include "src/core/client_config/connector.h"
#include "src/core/client_config/resolver_registry.h"
#include "src/core/client_config/subchannel.h"
#include "src/core/client_config/subchannel_factory.h"
#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/tcp_client.h"
#include "src/core/stalvo/stalvo_filters.h"
#include "src/core/surface/channel.h"
#include "src/core/transport/chttp2_transport.h"

namespace {

// Opens a TCP connection, writes the subchannel's connect string (when it has one), then
// starts a client HTTP/2 transport over it. The transport is started only once the
// string was written, so the endpoint never has two writes pending.
struct connector {
  // Must stay the first member: connector_of casts a pointer to it back to the whole struct.
  kest_connector base;
  zup_refcount refs;
  kest_closure *notify; /* NULL while no connect is pending */
  kest_connect_in_args args;
  // Belongs to the caller; filled in before Notify on success and zeroed on failure.
  kest_connect_out_args *result;
  kest_closure initial_string_sent;
  zup_slice_buffer initial_string_buffer;
  // Stays set while the connect string is being written, so that OnInitialStringSent can pick it
  // up.
  kest_endpoint *tcp;
  kest_closure connected;
};

connector *connector_of(kest_connector *con) { return reinterpret_cast<connector *>(con); }

void connector_ref(kest_connector *con) { zup_ref(&connector_of(con)->refs); }

void connector_unref(kest_exec_ctx *, kest_connector *con) {
  connector *c = connector_of(con);
  if (zup_unref(&c->refs)) zup_free(c);
}

// The TCP connect runs to its end: it has its own deadline.
void connector_shutdown(kest_exec_ctx *, kest_connector *) {}

void Notify(kest_exec_ctx *exec_ctx, connector *c) {
  kest_closure *notify = c->notify;
  // Cleared before the call because the callback may start another connect on this connector, and
  // connector_connect asserts that none is pending.
  c->notify = nullptr;
  // Passes true after a failed connect as well. The receiver learns the outcome from the result,
  // whose transport is null after a failure.
  notify->cb(exec_ctx, notify->arg, true);
}

void StartTransport(kest_exec_ctx *exec_ctx, connector *c, kest_endpoint *tcp) {
  c->result->transport = kest_create_chttp2_transport(exec_ctx, c->args.channel_args, tcp, 1);
  kest_chttp2_transport_start_reading(exec_ctx, c->result->transport, nullptr, 0);
  ZUP_ASSERT(c->result->transport);
  c->result->channel_args = c->args.channel_args;
  // This one-entry array goes to the receiver of the result; the connector keeps no pointer to it
  // and does not free it.
  const kest_channel_filter **filters =
      static_cast<const kest_channel_filter **>(zup_malloc(sizeof(*filters)));
  filters[0] = &kest_http_client_filter;
  c->result->filters = filters;
  c->result->num_filters = 1;
}

void OnInitialStringSent(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  connector *c = static_cast<connector *>(arg);
  // Releases the slice reference that OnConnected took for the write, whether or not the write
  // succeeded.
  zup_slice_buffer_destroy(&c->initial_string_buffer);
  kest_endpoint *tcp = c->tcp;
  c->tcp = nullptr;
  if (success) {
    StartTransport(exec_ctx, c, tcp);
  } else {
    // A connection that cannot take its first bytes is a failed connect.
    kest_endpoint_shutdown(exec_ctx, tcp);
    kest_endpoint_destroy(exec_ctx, tcp);
    memset(c->result, 0, sizeof(*c->result));
  }
  Notify(exec_ctx, c);
  // The write's reference goes last, since Notify still reads c and its callback may release the
  // caller's reference.
  connector_unref(exec_ctx, &c->base);
}

void OnConnected(kest_exec_ctx *exec_ctx, void *arg, bool) {
  connector *c = static_cast<connector *>(arg);
  // The success flag is ignored: connector_connect cleared this pointer, so a null here means that
  // no connection was made.
  kest_endpoint *tcp = c->tcp;
  if (tcp == nullptr) {
    memset(c->result, 0, sizeof(*c->result));
    Notify(exec_ctx, c);
    return;
  }
  if (!ZUP_SLICE_IS_EMPTY(c->args.initial_connect_string)) {
    connector_ref(&c->base);  // held by the write
    zup_slice_buffer_init(&c->initial_string_buffer);
    // The buffer gets a reference of its own, because destroying the buffer after the write
    // releases one and c->args still names the same slice.
    zup_slice_buffer_add(&c->initial_string_buffer, zup_slice_ref(c->args.initial_connect_string));
    kest_closure_init(&c->initial_string_sent, OnInitialStringSent, c);
    kest_endpoint_write(exec_ctx, tcp, &c->initial_string_buffer, &c->initial_string_sent);
    return;
  }
  // The endpoint passes to the transport, so the connector forgets it.
  c->tcp = nullptr;
  StartTransport(exec_ctx, c, tcp);
  Notify(exec_ctx, c);
}

void connector_connect(kest_exec_ctx *exec_ctx, kest_connector *con,
                       const kest_connect_in_args *args, kest_connect_out_args *result,
                       kest_closure *notify) {
  connector *c = connector_of(con);
  // One connect at a time: args, result, tcp and the closures are single slots that a second
  // connect would overwrite.
  ZUP_ASSERT(c->notify == NULL);
  ZUP_ASSERT(notify->cb);
  c->notify = notify;
  // A plain struct copy that takes no references. Whatever the arguments point to must stay valid
  // until notify has run, because StartTransport may read them only after the write.
  c->args = *args;
  c->result = result;
  c->tcp = nullptr;
  kest_closure_init(&c->connected, OnConnected, c);
  // No reference is taken for the pending connect, so the caller must hold the connector until
  // notify is called.
  kest_tcp_client_connect(exec_ctx, &c->connected, &c->tcp, args->interested_parties, args->addr,
                          args->addr_len, args->deadline);
}

const kest_connector_vtable connector_vtable = {connector_ref, connector_unref, connector_shutdown,
                                                connector_connect};

// Carries what each new subchannel needs from the channel. It can outlive
// kest_insecure_channel_create for as long as somebody holds a reference to it.
struct subchannel_factory {
  kest_subchannel_factory base;
  zup_refcount refs;
  kest_channel_args *merge_args; /* the channel's, or NULL */
  kest_channel *master;          /* one internal reference */
};

subchannel_factory *factory_of(kest_subchannel_factory *f) {
  return reinterpret_cast<subchannel_factory *>(f);
}

void subchannel_factory_ref(kest_subchannel_factory *scf) { zup_ref(&factory_of(scf)->refs); }

void subchannel_factory_unref(kest_exec_ctx *exec_ctx, kest_subchannel_factory *scf) {
  subchannel_factory *f = factory_of(scf);
  if (!zup_unref(&f->refs)) return;
  // This may be the channel's last internal reference, as it is after a failed resolver creation,
  // and then the channel goes with the factory.
  kest_channel_internal_unref(exec_ctx, f->master);
  if (f->merge_args != nullptr) kest_channel_args_destroy(f->merge_args);
  zup_free(f);
}

kest_subchannel *subchannel_factory_create_subchannel(kest_exec_ctx *, kest_subchannel_factory *scf,
                                                      kest_subchannel_args *args) {
  subchannel_factory *f = factory_of(scf);
  kest_connector *c = kest_insecure_connector_create();
  // The subchannel's own entries first, so first-match readers see them.
  kest_channel_args *final_args = f->merge_args != nullptr
                                      ? kest_channel_args_merge(args->args, f->merge_args)
                                      : kest_channel_args_copy(args->args);
  // The merged arguments are only lent for the create call. They are destroyed below, and the
  // field is then cleared so that the caller is not left with a dangling pointer.
  args->args = final_args;
  kest_subchannel *s = kest_subchannel_create(c, args);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // Gives up the creation reference; from here the connector lives by the references the
  // subchannel holds.
  kest_connector_unref(&exec_ctx, c);
  kest_exec_ctx_finish(&exec_ctx);
  if (final_args != nullptr) kest_channel_args_destroy(final_args);
  args->args = nullptr;
  return s;
}

const kest_subchannel_factory_vtable subchannel_factory_vtable = {
    subchannel_factory_ref, subchannel_factory_unref, subchannel_factory_create_subchannel};

}  // namespace

kest_connector *kest_insecure_connector_create(void) {
  connector *c = static_cast<connector *>(zup_malloc(sizeof(*c)));
  // Zeroing makes notify null, which the assertion in connector_connect relies on for the first
  // connect.
  memset(c, 0, sizeof(*c));
  c->base.vtable = &connector_vtable;
  zup_ref_init(&c->refs, 1);
  return &c->base;
}

extern "C" kest_channel *kest_insecure_channel_create(const char *target,
                                                      const kest_channel_args *args,
                                                      void *reserved) {
  KEST_API_TRACE("kest_insecure_channel_create(target=%p, args=%p, reserved=%p)",
                 static_cast<const void *>(target), static_cast<const void *>(args), reserved);
  ZUP_ASSERT(!reserved);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // The stats filter comes first, and only when stats are on for these arguments.
  const kest_channel_filter *filters[] = {&kest_client_stalvo_filter, &kest_compress_filter,
                                          &kest_client_channel_filter};
  // Skipping the first entry drops the stats filter. With stats off, skip is 1 and the stack gets
  // 3 - 1 = 2 filters, compression and client channel; with stats on, it gets all 3.
  const size_t skip = kest_channel_args_is_stalvo_enabled(args) ? 0 : 1;
  kest_channel *channel = kest_channel_create_from_filters(
      &exec_ctx, target, filters + skip, sizeof(filters) / sizeof(filters[0]) - skip, args, 1);

  subchannel_factory *f = static_cast<subchannel_factory *>(zup_malloc(sizeof(*f)));
  memset(f, 0, sizeof(*f));
  f->base.vtable = &subchannel_factory_vtable;
  zup_ref_init(&f->refs, 1);
  f->merge_args = kest_channel_args_copy(args);
  f->master = channel;
  // The channel now has two references, the one returned to the application and the factory's. If
  // no resolver can be made, the failure branch drops the first and the factory's release the
  // second.
  kest_channel_internal_ref(channel);

  kest_resolver *resolver = kest_resolver_create(target, &f->base);
  if (resolver == nullptr) {
    // The factory's release below drops the last channel reference.
    kest_channel_internal_unref(&exec_ctx, channel);
    channel = nullptr;
  } else {
    kest_client_channel_set_resolver(&exec_ctx, kest_channel_get_channel_stack(channel), resolver);
    kest_resolver_unref(&exec_ctx, resolver);
  }
  // Drops the creation reference, so the factory survives only if the resolver side took one of
  // its own.
  kest_subchannel_factory_unref(&exec_ctx, &f->base);
  kest_exec_ctx_finish(&exec_ctx);
  return channel;
}
