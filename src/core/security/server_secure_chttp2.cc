// The secure HTTP/2 port: accepted connections pass the security handshake, then
// become server transports with the server authentication filter.

#include <string.h>

#include <atomic>

#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/channel/http_server_filter.h"
#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/resolve_address.h"
#include "src/core/iomgr/tcp_server.h"
#include "src/core/security/auth_filters.h"
#include "src/core/security/credentials.h"
#include "src/core/security/secure_port.h"
#include "src/core/security/security_connector.h"
#include "src/core/surface/server.h"
#include "src/core/surface/server_port_bind.h"
#include "src/core/transport/chttp2_transport.h"

namespace {

// A client that says nothing must not hold a connection for ever.
constexpr int kDefaultHandshakeTimeoutMillis = 20000;
// Atomic because it can be changed while connections are being accepted.
std::atomic<int> handshake_timeout_millis{kDefaultHandshakeTimeoutMillis};

// One per listening port. It is shared by the listener and the handshakes of accepted connections,
// and outlives the listener while handshakes still run.
struct secure_port_state {
  kest_server *server;
  kest_tcp_server *tcp;
  kest_security_connector *sc;    /* one reference */
  kest_server_credentials *creds; /* one reference */
  int shut_down;                  /* under mu */
  zup_mu mu;
  zup_refcount refs; /* the listener's, plus one per running handshake */
  kest_closure tcp_done;
  // Under mu. Stays null if the port is given up before the server has it.
  kest_closure *destroy_done;
};

void state_unref(secure_port_state *state) {
  if (!zup_unref(&state->refs)) return;
  kest_security_connector_unref(state->sc);
  kest_server_credentials_unref(state->creds);
  zup_mu_destroy(&state->mu);
  zup_free(state);
}

// Runs once per accepted connection and drops the reference on_accept took. On failure there is no
// endpoint to clean up, because the handshake has already destroyed it.
void on_secure_handshake_done(kest_exec_ctx *exec_ctx, void *arg, kest_security_status status,
                              kest_endpoint *secure_endpoint, kest_auth_context *auth_context) {
  auto *state = static_cast<secure_port_state *>(arg);
  if (status == KEST_SECURITY_OK && secure_endpoint != nullptr) {
    // Held until the transport is set up, so secure_port_destroy can't mark the port as shut down
    // between the check and the handover to the server.
    zup_mu_lock(&state->mu);
    // The handshake succeeded, but the port was closed meanwhile; the endpoint belongs to this
    // callback now and has to be destroyed here.
    if (state->shut_down) {
      kest_endpoint_shutdown(exec_ctx, secure_endpoint);
      kest_endpoint_destroy(exec_ctx, secure_endpoint);
    } else {
      const kest_channel_args *server_args = kest_server_get_channel_args(state->server);
      kest_transport *transport =
          kest_create_chttp2_transport(exec_ctx, server_args, secure_endpoint, 0);
      // These are the two arguments init_channel_elem of the authentication filter insists on.
      // They differ from one connection to the next, so they go into a copy of the server's args.
      kest_arg extra[2] = {kest_server_credentials_to_arg(state->creds),
                           kest_auth_context_to_arg(auth_context)};
      kest_channel_args *args = kest_channel_args_copy_and_add(server_args, extra, 2);
      // The authentication filter can't be the last element, and the HTTP server filter follows
      // it.
      const kest_channel_filter *filters[] = {&kest_server_auth_filter, &kest_http_server_filter};
      kest_server_setup_transport(exec_ctx, state->server, transport, filters, 2, args);
      kest_channel_args_destroy(args);
      // Reading starts only after the setup, so that incoming data finds the filters in place.
      kest_chttp2_transport_start_reading(exec_ctx, transport, nullptr, 0);
    }
    zup_mu_unlock(&state->mu);
  } else {
    zup_log(ZUP_ERROR, "Secure transport failed with error %d", status);
  }
  // Comes after the unlock, because the last reference destroys mu.
  state_unref(state);
}

void on_accept(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *tcp,
               kest_tcp_accept_origin * /*origin*/) {
  auto *state = static_cast<secure_port_state *>(arg);
  // Keeps the state alive for on_secure_handshake_done, even if the listener goes away first.
  zup_ref(&state->refs);
  // The deadline is fixed at accept time and covers the whole handshake, not a single read or
  // write. With the default, a connection gets 20 seconds.
  zup_timespec deadline =
      zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                   zup_time_from_millis(handshake_timeout_millis.load(), ZUP_TIMESPAN));
  kest_security_connector_do_handshake(exec_ctx, state->sc, tcp, deadline, on_secure_handshake_done,
                                       state);
}

void secure_port_start(kest_exec_ctx *exec_ctx, kest_server * /*server*/, void *arg,
                       kest_pollset **pollsets, size_t pollset_count) {
  auto *state = static_cast<secure_port_state *>(arg);
  kest_tcp_server_start(exec_ctx, state->tcp, pollsets, pollset_count, on_accept, state);
}

// Runs when the TCP server is gone and gives up the listener's reference, both after a regular
// destroy and after a failed bind.
void secure_port_tcp_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *state = static_cast<secure_port_state *>(arg);
  zup_mu_lock(&state->mu);
  kest_closure *done = state->destroy_done;
  zup_mu_unlock(&state->mu);
  // Null after a failed bind, where secure_port_destroy never ran and nobody waits.
  if (done != nullptr) kest_exec_ctx_enqueue(exec_ctx, done, success, nullptr);
  // Running handshakes now fail and find the port shut down.
  kest_security_connector_shutdown(exec_ctx, state->sc);
  // Comes last, as it may release the connector that was just shut down.
  state_unref(state);
}

void secure_port_destroy(kest_exec_ctx *exec_ctx, kest_server * /*server*/, void *arg,
                         kest_closure *done) {
  auto *state = static_cast<secure_port_state *>(arg);
  zup_mu_lock(&state->mu);
  // Both fields are set before the TCP server is released, since secure_port_tcp_done reads
  // destroy_done and may follow at once.
  state->shut_down = 1;
  state->destroy_done = done;
  zup_mu_unlock(&state->mu);
  kest_tcp_server_unref(exec_ctx, state->tcp);
}

}  // namespace

// A value of zero or less restores the default. It applies to connections accepted from now on;
// running handshakes keep their deadline.
void kest_secure_port_set_handshake_timeout_for_testing(int millis) {
  handshake_timeout_millis = millis > 0 ? millis : kDefaultHandshakeTimeoutMillis;
}

// Returns the bound port, or 0 on failure. The state takes its own reference to creds, so the
// caller keeps the one it has.
int kest_server_add_secure_http2_port(kest_server *server, const char *addr,
                                      kest_server_credentials *creds) {
  KEST_API_TRACE("kest_server_add_secure_http2_port(server=%p, addr=%s, creds=%p)",
                 static_cast<void *>(server), addr != nullptr ? addr : "(null)",
                 static_cast<void *>(creds));
  if (creds == nullptr || addr == nullptr) return 0;
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  kest_security_connector *sc = nullptr;
  if (kest_server_credentials_create_security_connector(creds, &sc) != KEST_SECURITY_OK) {
    zup_log(ZUP_ERROR, "Unable to create secure server with credentials of type %s.", creds->type);
    kest_exec_ctx_finish(&exec_ctx);
    return 0;
  }
  sc->channel_args = kest_server_get_channel_args(server);
  kest_resolved_addresses *resolved = kest_blocking_resolve_address(addr, "https");
  if (resolved == nullptr) {
    // No state exists yet to own the connector, so it is released directly.
    kest_security_connector_unref(sc);
    kest_exec_ctx_finish(&exec_ctx);
    return 0;
  }
  auto *state = static_cast<secure_port_state *>(zup_malloc(sizeof(secure_port_state)));
  memset(state, 0, sizeof(*state));
  state->server = server;
  // The reference from the creation of the connector passes to the state here; state_unref drops
  // it.
  state->sc = sc;
  state->creds = kest_server_credentials_ref(creds);
  zup_mu_init(&state->mu);
  zup_ref_init(&state->refs, 1);
  // Must be ready before the TCP server is created, which is given its address.
  kest_closure_init(&state->tcp_done, secure_port_tcp_done, state);
  state->tcp = kest_tcp_server_create(&state->tcp_done);
  ZUP_ASSERT(state->tcp);

  const int port_num = kest_server_bind_resolved_addresses(state->tcp, resolved);
  if (port_num == 0) {
    // tcp_done runs once the TCP server is gone and releases the state with it.
    kest_tcp_server_unref(&exec_ctx, state->tcp);
    kest_exec_ctx_finish(&exec_ctx);
    return 0;
  }
  // From here on the server drives the port: it starts it through secure_port_start and ends it
  // through secure_port_destroy.
  kest_server_add_listener(&exec_ctx, server, state, secure_port_start, secure_port_destroy);
  kest_exec_ctx_finish(&exec_ctx);
  return port_num;
}
