/*
 * Creates client channels whose connections are secured by the given credentials. The create
 * function makes a security connector from the credentials, builds a channel around the client
 * channel filter, and gives the resolver a factory that produces subchannels. Each subchannel gets
 * its own connector, which runs one attempt at a time: connect, optional first string, handshake,
 * transport. An attempt holds a reference to its connector and ends by calling the subchannel's
 * closure, with a zeroed result if it failed. Shutdown and the handshake's end meet at
 * connecting_endpoint, which is guarded by the connector's mutex.
 */
#include <string.h>

#include <kest/kest.h>
#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/sync.h>

#include "src/core/channel/client_channel.h"
#include "src/core/channel/http_client_filter.h"
#include "src/core/client_config/connector.h"
#include "src/core/client_config/resolver_registry.h"
#include "src/core/client_config/subchannel.h"
#include "src/core/client_config/subchannel_factory.h"
#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/tcp_client.h"
#include "src/core/security/auth_filters.h"
#include "src/core/security/credentials.h"
#include "src/core/security/security_connector.h"
#include "src/core/surface/channel.h"
#include "src/core/transport/chttp2_transport.h"

namespace {

// Connects over TCP, writes the subchannel's connect string (when it has one), runs the
// security handshake within the connect deadline, then starts a client HTTP/2
// transport over the secure endpoint.
struct secure_channel_connector {
  kest_connector base;
  zup_refcount refs;
  kest_channel_security_connector *security_connector; /* borrowed from the subchannel's args */
  kest_closure *notify;                                /* NULL while idle */
  kest_connect_in_args args;
  kest_connect_out_args *result;
  kest_closure initial_string_sent;
  zup_slice_buffer initial_string_buffer;
  zup_mu mu;
  kest_endpoint *connecting_endpoint; /* under mu: between connect and handshake end */
  kest_endpoint *newly_connecting_endpoint;
  kest_closure connected;
};

// The cast holds because base is the first member; it must stay there.
secure_channel_connector *connector_of(kest_connector *con) {
  return reinterpret_cast<secure_channel_connector *>(con);
}

void connector_ref(kest_connector *con) { zup_ref(&connector_of(con)->refs); }

// The last reference can go only when no attempt is running, since an attempt holds one of its
// own. The security connector is borrowed and so is not released here.
void connector_unref(kest_exec_ctx *, kest_connector *con) {
  secure_channel_connector *c = connector_of(con);
  if (!zup_unref(&c->refs)) return;
  zup_mu_destroy(&c->mu);
  zup_free(c);
}

// Ends the attempt from the subchannel's point of view. notify is cleared before the callback
// runs, because the callback may start the next attempt and connector_connect asserts that the
// field is null. Success is always reported as true; a failure shows in the zeroed result.
void notify_subchannel(kest_exec_ctx *exec_ctx, secure_channel_connector *c) {
  kest_closure *notify = c->notify;
  c->notify = nullptr;
  notify->cb(exec_ctx, notify->arg, true);
}

// Final step of an attempt that got a TCP connection. The decision is taken under mu, where
// connecting_endpoint tells whether a shutdown came first; the transport is then built outside the
// lock. Whichever branch is taken, the subchannel is notified once and the attempt's reference is
// dropped.
void on_handshake_done(kest_exec_ctx *exec_ctx, void *arg, kest_security_status status,
                       kest_endpoint *secure_endpoint, kest_auth_context *auth_context) {
  auto *c = static_cast<secure_channel_connector *>(arg);
  bool start_transport = false;
  zup_mu_lock(&c->mu);
  if (c->connecting_endpoint == nullptr) {
    // Shut down meanwhile: the subchannel gets no transport.
    memset(c->result, 0, sizeof(*c->result));
    // The handshake may have succeeded before it noticed the shutdown, in which case the secure
    // endpoint has no other owner and is closed here.
    if (secure_endpoint != nullptr) {
      kest_endpoint_shutdown(exec_ctx, secure_endpoint);
      kest_endpoint_destroy(exec_ctx, secure_endpoint);
    }
  } else if (status != KEST_SECURITY_OK) {
    zup_log(ZUP_ERROR, "Secure handshake failed with error %d.", status);
    memset(c->result, 0, sizeof(*c->result));
    // Cleared on failure too, or the next attempt would trip the assertions in connector_connect
    // and on_connected.
    c->connecting_endpoint = nullptr;
  } else {
    c->connecting_endpoint = nullptr;
    start_transport = true;
  }
  zup_mu_unlock(&c->mu);
  kest_channel_args *transport_args = nullptr;
  if (start_transport) {
    // From here the transport has the secure endpoint, and reading starts with no bytes left over
    // from the handshake.
    c->result->transport =
        kest_create_chttp2_transport(exec_ctx, c->args.channel_args, secure_endpoint, 1);
    kest_chttp2_transport_start_reading(exec_ctx, c->result->transport, nullptr, 0);
    // The peer's authentication context travels to the subchannel as a channel argument, added to
    // a copy of the arguments the attempt was given.
    kest_arg auth_arg = kest_auth_context_to_arg(auth_context);
    transport_args = kest_channel_args_copy_and_add(c->args.channel_args, &auth_arg, 1);
    c->result->channel_args = transport_args;
    // On the heap because the array is handed over through result and outlives this function; it
    // is not freed here.
    auto **filters =
        static_cast<const kest_channel_filter **>(zup_malloc(2 * sizeof(kest_channel_filter *)));
    filters[0] = &kest_http_client_filter;
    filters[1] = &kest_client_auth_filter;
    c->result->filters = filters;
    c->result->num_filters = 2;
  }
  notify_subchannel(exec_ctx, c);
  // The subchannel copied what it keeps.
  if (transport_args != nullptr) kest_channel_args_destroy(transport_args);
  // Drops the reference taken in connector_connect. It comes after the notification because c is
  // still needed there, and c may be freed by this line.
  connector_unref(exec_ctx, &c->base);
}

void start_handshake(kest_exec_ctx *exec_ctx, secure_channel_connector *c,
                     kest_endpoint *endpoint) {
  // Bounded by the connect deadline: a silent server must not hold the subchannel.
  kest_security_connector_do_handshake(exec_ctx, &c->security_connector->base, endpoint,
                                       c->args.deadline, on_handshake_done, c);
}

// Releases the buffer, and with it the extra slice reference taken in on_connected, then goes on
// to the handshake.
void on_initial_string_sent(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  auto *c = static_cast<secure_channel_connector *>(arg);
  zup_slice_buffer_destroy(&c->initial_string_buffer);
  // Whatever the write's outcome: a failed or shut-down connection fails the handshake.
  start_handshake(exec_ctx, c, c->newly_connecting_endpoint);
}

// The outcome is read from newly_connecting_endpoint, not from the success flag: the field was set
// to null before the connect, and a null here means there is no connection.
void on_connected(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  auto *c = static_cast<secure_channel_connector *>(arg);
  kest_endpoint *tcp = c->newly_connecting_endpoint;
  if (tcp == nullptr) {
    memset(c->result, 0, sizeof(*c->result));
    notify_subchannel(exec_ctx, c);
    connector_unref(exec_ctx, &c->base);
    return;
  }
  zup_mu_lock(&c->mu);
  ZUP_ASSERT(c->connecting_endpoint == NULL);
  // From now until the handshake ends, connector_shutdown can reach the endpoint and interrupt the
  // attempt.
  c->connecting_endpoint = tcp;
  zup_mu_unlock(&c->mu);
  if (!ZUP_SLICE_IS_EMPTY(c->args.initial_connect_string)) {
    zup_slice_buffer_init(&c->initial_string_buffer);
    // The buffer gets its own reference to the slice, so destroying the buffer leaves the one in
    // args intact.
    zup_slice_buffer_add(&c->initial_string_buffer, zup_slice_ref(c->args.initial_connect_string));
    kest_closure_init(&c->initial_string_sent, on_initial_string_sent, c);
    kest_endpoint_write(exec_ctx, tcp, &c->initial_string_buffer, &c->initial_string_sent);
    // The handshake must wait for this write: on_initial_string_sent starts it, so the string
    // precedes the first handshake bytes on the wire.
    return;
  }
  start_handshake(exec_ctx, c, tcp);
}

// Taking the endpoint out of the field is also the signal to on_handshake_done that the attempt
// was abandoned. The endpoint is shut down, not destroyed, because the handshake still uses it.
// With no connected endpoint in the field this does nothing.
void connector_shutdown(kest_exec_ctx *exec_ctx, kest_connector *con) {
  secure_channel_connector *c = connector_of(con);
  // Under mu: the endpoint lives until the handshake's end has cleared it.
  zup_mu_lock(&c->mu);
  kest_endpoint *ep = c->connecting_endpoint;
  c->connecting_endpoint = nullptr;
  if (ep != nullptr) kest_endpoint_shutdown(exec_ctx, ep);
  zup_mu_unlock(&c->mu);
}

// Starts an attempt. The previous one must have ended, which the assertions on notify and
// connecting_endpoint check. result and notify must stay valid until the closure is called.
void connector_connect(kest_exec_ctx *exec_ctx, kest_connector *con,
                       const kest_connect_in_args *args, kest_connect_out_args *result,
                       kest_closure *notify) {
  secure_channel_connector *c = connector_of(con);
  ZUP_ASSERT(c->notify == NULL);
  ZUP_ASSERT(notify->cb);
  c->notify = notify;
  // A shallow copy: the channel arguments and the connect string it refers to must outlive the
  // attempt.
  c->args = *args;
  c->result = result;
  zup_mu_lock(&c->mu);
  ZUP_ASSERT(c->connecting_endpoint == NULL);
  zup_mu_unlock(&c->mu);
  c->newly_connecting_endpoint = nullptr;
  connector_ref(&c->base);  // held until the attempt ends
  kest_closure_init(&c->connected, on_connected, c);
  kest_tcp_client_connect(exec_ctx, &c->connected, &c->newly_connecting_endpoint,
                          args->interested_parties, args->addr, args->addr_len, args->deadline);
}

const kest_connector_vtable connector_vtable = {connector_ref, connector_unref, connector_shutdown,
                                                connector_connect};

// Makes the subchannels for one channel. It is shared by reference count and keeps the channel and
// the security connector alive while anything still holds it.
struct secure_subchannel_factory {
  kest_subchannel_factory base;
  zup_refcount refs;
  kest_channel_args *merge_args;
  kest_channel_security_connector *security_connector; /* one reference */
  kest_channel *master;                                /* one internal reference */
};

secure_subchannel_factory *factory_of(kest_subchannel_factory *f) {
  return reinterpret_cast<secure_subchannel_factory *>(f);
}

void factory_ref(kest_subchannel_factory *scf) { zup_ref(&factory_of(scf)->refs); }

void factory_unref(kest_exec_ctx *exec_ctx, kest_subchannel_factory *scf) {
  secure_subchannel_factory *f = factory_of(scf);
  if (!zup_unref(&f->refs)) return;
  // Releases what kest_secure_channel_create stored: the connector and channel references and the
  // copied arguments.
  kest_security_connector_unref(&f->security_connector->base);
  kest_channel_internal_unref(exec_ctx, f->master);
  kest_channel_args_destroy(f->merge_args);
  zup_free(f);
}

// Builds a subchannel together with a fresh connector. The factory's arguments are merged into the
// caller's, which puts the security connector among the subchannel's arguments.
kest_subchannel *factory_create_subchannel(kest_exec_ctx *exec_ctx, kest_subchannel_factory *scf,
                                           kest_subchannel_args *args) {
  secure_subchannel_factory *f = factory_of(scf);
  auto *c = static_cast<secure_channel_connector *>(zup_malloc(sizeof(secure_channel_connector)));
  // Zeroing makes notify and both endpoint fields null, the idle state that connector_connect
  // asserts.
  memset(c, 0, sizeof(*c));
  c->base.vtable = &connector_vtable;
  zup_ref_init(&c->refs, 1);
  zup_mu_init(&c->mu);
  c->security_connector = f->security_connector;
  kest_channel_args *final_args = kest_channel_args_merge(args->args, f->merge_args);
  args->args = final_args;
  kest_subchannel *s = kest_subchannel_create(&c->base, args);
  // The subchannel holds its own reference by now; this drops the creator's, so the connector
  // lives as long as the subchannel needs it.
  connector_unref(exec_ctx, &c->base);
  kest_channel_args_destroy(final_args);
  // final_args is gone, so the caller must not find a pointer to it.
  args->args = nullptr;
  return s;
}

const kest_subchannel_factory_vtable factory_vtable = {factory_ref, factory_unref,
                                                       factory_create_subchannel};

// The name the server's certificate must carry: the target's authority (for
// "dns:///host:port", "host:port"; the connector drops the port), not the URI.
char *target_name_for(const char *target) {
  char *authority = kest_get_default_authority(target);
  // Both branches return a string that the caller frees with zup_free.
  return authority != nullptr ? authority : zup_strdup(target);
}

}  // namespace

// Returns a channel in most cases, a lame one when the arguments or credentials do not yield a
// security connector, and null when no resolver can be made for target.
kest_channel *kest_secure_channel_create(kest_channel_credentials *creds, const char *target,
                                         const kest_channel_args *args, void *reserved) {
  KEST_API_TRACE("kest_secure_channel_create(creds=%p, target=%s, args=%p, reserved=%p)",
                 static_cast<void *>(creds), target, static_cast<const void *>(args), reserved);
  ZUP_ASSERT(reserved == NULL);
  // The connector is made from creds below; a second one in args would leave two in the same
  // argument list.
  if (kest_find_security_connector_in_args(args) != nullptr) {
    zup_log(ZUP_ERROR, "Cannot set security context in channel args.");
    return kest_lame_client_channel_create(target, KEST_STATUS_INVALID_ARGUMENT,
                                           "Security connector exists in channel args.");
  }
  kest_channel_security_connector *sc = nullptr;
  kest_channel_args *new_args_from_connector = nullptr;
  char *target_name = target_name_for(target);
  kest_security_status status = kest_channel_credentials_create_security_connector(
      creds, target_name, args, &sc, &new_args_from_connector);
  zup_free(target_name);
  if (status != KEST_SECURITY_OK) {
    return kest_lame_client_channel_create(target, KEST_STATUS_INVALID_ARGUMENT,
                                           "Failed to create security connector.");
  }
  kest_arg connector_arg = kest_security_connector_to_arg(&sc->base);
  // The credentials may have replaced the arguments; if so, their version is the base to which the
  // connector is added.
  kest_channel_args *args_copy = kest_channel_args_copy_and_add(
      new_args_from_connector != nullptr ? new_args_from_connector : args, &connector_arg, 1);

  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  const kest_channel_filter *filters[] = {&kest_client_channel_filter};
  kest_channel *channel = kest_channel_create_from_filters(
      &exec_ctx, target, filters, sizeof(filters) / sizeof(filters[0]), args_copy, 1);

  auto *f = static_cast<secure_subchannel_factory *>(zup_malloc(sizeof(secure_subchannel_factory)));
  memset(f, 0, sizeof(*f));
  f->base.vtable = &factory_vtable;
  zup_ref_init(&f->refs, 1);
  f->security_connector =
      reinterpret_cast<kest_channel_security_connector *>(kest_security_connector_ref(&sc->base));
  f->merge_args = kest_channel_args_copy(args_copy);
  f->master = channel;
  // The factory's reference to the channel, separate from the one returned to the caller.
  kest_channel_internal_ref(channel);

  kest_resolver *resolver = kest_resolver_create(target, &f->base);
  if (resolver != nullptr) {
    kest_client_channel_set_resolver(&exec_ctx, kest_channel_get_channel_stack(channel), resolver);
    kest_resolver_unref(&exec_ctx, resolver);
  }
  // The local references end here. With a resolver, the factory lives on through it; without one,
  // this releases the factory and its reference to the channel, leaving the creator's for the
  // branch below.
  kest_subchannel_factory_unref(&exec_ctx, &f->base);
  kest_security_connector_unref(&sc->base);
  kest_channel_args_destroy(args_copy);
  if (new_args_from_connector != nullptr) kest_channel_args_destroy(new_args_from_connector);
  if (resolver == nullptr) {
    kest_channel_internal_unref(&exec_ctx, channel);
    channel = nullptr;
  }
  // Runs work queued above before the caller gets the channel.
  kest_exec_ctx_finish(&exec_ctx);
  return channel;
}
