// The insecure HTTP/2 port: a TCP server whose connections become server transports.

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/channel/http_server_filter.h"
#include "src/core/debug/api_trace.h"
#include "src/core/iomgr/resolve_address.h"
#include "src/core/iomgr/tcp_server.h"
#include "src/core/surface/server_internal.h"
#include "src/core/surface/server_port_bind.h"
#include "src/core/transport/chttp2_transport.h"

namespace {

// The listener reports itself destroyed only once its TCP server has stopped
// accepting and been freed, so a late accept never reaches a freed server.
struct insecure_port {
  kest_server *server;
  kest_tcp_server *tcp;
  kest_closure tcp_done;
  // Stays null until insecure_port_destroy runs, so insecure_port_tcp_done can tell a failed bind,
  // which nobody waits for, from a real shutdown.
  kest_closure *destroy_done;
};

// The server channel is set up before reading starts, because setup installs the accept-stream
// callback; bytes parsed earlier could open a stream that nothing receives. arg is the server
// itself, as passed by insecure_port_start, not the port record.
void insecure_port_on_accept(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *ep,
                             kest_tcp_accept_origin *) {
  auto *server = static_cast<kest_server *>(arg);
  const kest_channel_args *args = kest_server_get_channel_args(server);
  kest_transport *transport = kest_create_chttp2_transport(exec_ctx, args, ep, 0);
  const kest_channel_filter *extra[] = {&kest_http_server_filter};
  kest_server_setup_transport(exec_ctx, server, transport, extra, 1, args);
  kest_chttp2_transport_start_reading(exec_ctx, transport, nullptr, 0);
}

void insecure_port_start(kest_exec_ctx *exec_ctx, kest_server *server, void *arg,
                         kest_pollset **pollsets, size_t pollset_count) {
  auto *port = static_cast<insecure_port *>(arg);
  kest_tcp_server_start(exec_ctx, port->tcp, pollsets, pollset_count, insecure_port_on_accept,
                        server);
}

// The one place where the port record is freed. destroy_done is copied out first because it lives
// in that record, and it is queued rather than called directly.
void insecure_port_tcp_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *port = static_cast<insecure_port *>(arg);
  kest_closure *done = port->destroy_done;
  zup_free(port);
  if (done != nullptr) kest_exec_ctx_enqueue(exec_ctx, done, success, nullptr);
}

// done is stored before the reference is dropped, since the drop may lead to
// insecure_port_tcp_done, which reads the field and frees the port.
void insecure_port_destroy(kest_exec_ctx *exec_ctx, kest_server *, void *arg, kest_closure *done) {
  auto *port = static_cast<insecure_port *>(arg);
  port->destroy_done = done;
  kest_tcp_server_unref(exec_ctx, port->tcp);
}

}  // namespace

// Returns the bound port number, or 0 for a null address, a failed resolution or a failed bind.
// Each exit finishes the execution context so that closures queued on it get run.
extern "C" int kest_server_add_insecure_http2_port(kest_server *server, const char *addr) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE("kest_server_add_insecure_http2_port(server=%p, addr=%s)",
                 static_cast<void *>(server), addr != nullptr ? addr : "(null)");
  if (addr == nullptr) {
    zup_log(ZUP_ERROR, "kest_server_add_insecure_http2_port address cannot be NULL");
    kest_exec_ctx_finish(&exec_ctx);
    return 0;
  }
  kest_resolved_addresses *resolved = kest_blocking_resolve_address(addr, "http");
  if (resolved == nullptr) {
    kest_exec_ctx_finish(&exec_ctx);
    return 0;
  }
  auto *port = static_cast<insecure_port *>(zup_malloc(sizeof(insecure_port)));
  port->server = server;
  port->destroy_done = nullptr;
  kest_closure_init(&port->tcp_done, insecure_port_tcp_done, port);
  kest_tcp_server *tcp = kest_tcp_server_create(&port->tcp_done);
  ZUP_ASSERT(tcp);
  port->tcp = tcp;

  const int port_num = kest_server_bind_resolved_addresses(port->tcp, resolved);
  if (port_num == 0) {
    // Nothing was handed out: the port record goes with the TCP server.
    kest_tcp_server_unref(&exec_ctx, port->tcp);
    kest_exec_ctx_finish(&exec_ctx);
    return 0;
  }
  // From here on the port record is reached through the listener callbacks and must outlive this
  // function.
  kest_server_add_listener(&exec_ctx, server, port, insecure_port_start, insecure_port_destroy);
  kest_exec_ctx_finish(&exec_ctx);
  return port_num;
}
