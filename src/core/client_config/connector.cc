/*
 * Forwards each connector operation to the function table of the concrete kind, keeping no state
 * of its own, so reference counting, filling out and running notify are left to that kind.
 */
#include "src/core/client_config/connector.h"

void kest_connector_ref(kest_connector *connector) { connector->vtable->ref(connector); }

void kest_connector_unref(kest_exec_ctx *exec_ctx, kest_connector *connector) {
  connector->vtable->unref(exec_ctx, connector);
}

void kest_connector_connect(kest_exec_ctx *exec_ctx, kest_connector *connector,
                            const kest_connect_in_args *in, kest_connect_out_args *out,
                            kest_closure *notify) {
  connector->vtable->connect(exec_ctx, connector, in, out, notify);
}

void kest_connector_shutdown(kest_exec_ctx *exec_ctx, kest_connector *connector) {
  connector->vtable->shutdown(exec_ctx, connector);
}
