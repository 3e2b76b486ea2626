/*
 * Generic layer over the security connectors: it counts references and passes handshakes, peer
 * checks and host checks on to the function pointers a connector brings. When there is no
 * connector to ask, the caller's callback still runs, with an error. The rest carries connectors
 * through channel args as pointer arguments, closes a server connector's running handshakes, and
 * makes and destroys the security context of a client call.
 */
#include "src/core/security/security_connector.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/security/credentials.h"
#include "src/core/security/security_handshake.h"

namespace {

// A copy of the channel args holds its own reference, dropped by connector_arg_destroy.
void *connector_arg_copy(void *p) {
  return kest_security_connector_ref(static_cast<kest_security_connector *>(p));
}

void connector_arg_destroy(void *p) {
  kest_security_connector_unref(static_cast<kest_security_connector *>(p));
}

}  // namespace

kest_security_connector *kest_security_connector_ref(kest_security_connector *sc) {
  if (sc == nullptr) return nullptr;
  zup_ref(&sc->refcount);
  return sc;
}

void kest_security_connector_unref(kest_security_connector *sc) {
  if (sc == nullptr || !zup_unref(&sc->refcount)) return;
  sc->vtable->destroy(sc);
}

void kest_security_connector_do_handshake(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                                          kest_endpoint *nonsecure_endpoint, zup_timespec deadline,
                                          kest_security_handshake_done_cb cb, void *user_data) {
  if (sc == nullptr || nonsecure_endpoint == nullptr) {
    if (nonsecure_endpoint != nullptr) kest_endpoint_shutdown(exec_ctx, nonsecure_endpoint);
    cb(exec_ctx, user_data, KEST_SECURITY_ERROR, nullptr, nullptr);
    if (nonsecure_endpoint != nullptr) kest_endpoint_destroy(exec_ctx, nonsecure_endpoint);
    return;
  }
  sc->vtable->do_handshake(exec_ctx, sc, nonsecure_endpoint, deadline, cb, user_data);
}

void kest_security_connector_check_peer(kest_exec_ctx *exec_ctx, kest_security_connector *sc,
                                        tsi_peer peer, kest_security_check_peer_cb cb,
                                        void *user_data) {
  if (sc == nullptr) {
    cb(exec_ctx, user_data, KEST_SECURITY_ERROR, nullptr);
    // The connector's check_peer would have destructed peer, so this path must do it itself.
    tsi_peer_destruct(&peer);
    return;
  }
  sc->vtable->check_peer(exec_ctx, sc, peer, cb, user_data);
}

void kest_channel_security_connector_check_call_host(
    kest_exec_ctx *exec_ctx, kest_channel_security_connector *sc, const char *host,
    kest_auth_context *auth_context, kest_security_call_host_check_cb cb, void *user_data) {
  // A connector without a host check rejects the call rather than letting it through.
  if (sc == nullptr || sc->check_call_host == nullptr) {
    cb(exec_ctx, user_data, KEST_SECURITY_ERROR);
    return;
  }
  sc->check_call_host(exec_ctx, sc, host, auth_context, cb, user_data);
}

void kest_security_connector_shutdown(kest_exec_ctx *exec_ctx, kest_security_connector *sc) {
  if (sc == nullptr || sc->is_client_side) return;
  zup_mu_lock(&sc->mu);
  kest_handshake_list_entry *entry = sc->handshaking;
  sc->handshaking = nullptr;
  while (entry != nullptr) {
    // Read before entry is freed. Only the list entry is freed here, not the handshake.
    kest_handshake_list_entry *next = entry->next;
    kest_security_handshake_shutdown(exec_ctx, entry->handshake);
    zup_free(entry);
    entry = next;
  }
  zup_mu_unlock(&sc->mu);
}

kest_arg kest_security_connector_to_arg(kest_security_connector *sc) {
  kest_arg arg;
  memset(&arg, 0, sizeof(arg));
  arg.type = KEST_ARG_POINTER;
  arg.key = const_cast<char *>(KEST_SECURITY_CONNECTOR_ARG);
  // Borrowed: no reference is taken, so sc must outlive arg; only a copy made through
  // connector_arg_copy holds one.
  arg.value.pointer.p = sc;
  arg.value.pointer.copy = connector_arg_copy;
  arg.value.pointer.destroy = connector_arg_destroy;
  return arg;
}

// Gives a borrowed pointer; the caller takes a reference to keep it.
kest_security_connector *kest_security_connector_from_arg(const kest_arg *arg) {
  if (strcmp(arg->key, KEST_SECURITY_CONNECTOR_ARG) != 0) return nullptr;
  if (arg->type != KEST_ARG_POINTER) {
    zup_log(ZUP_ERROR, "Invalid type %d for arg %s", arg->type, KEST_SECURITY_CONNECTOR_ARG);
    return nullptr;
  }
  return static_cast<kest_security_connector *>(arg->value.pointer.p);
}

kest_security_connector *kest_find_security_connector_in_args(const kest_channel_args *args) {
  if (args == nullptr) return nullptr;
  for (size_t i = 0; i < args->num_args; i++) {
    // An arg with the right key but the wrong type is logged and passed over, so a later valid one
    // is still found; the first valid one wins.
    kest_security_connector *sc = kest_security_connector_from_arg(&args->args[i]);
    if (sc != nullptr) return sc;
  }
  return nullptr;
}

kest_client_security_context *kest_client_security_context_create(void) {
  auto *ctx =
      static_cast<kest_client_security_context *>(zup_malloc(sizeof(kest_client_security_context)));
  ctx->creds = nullptr;
  ctx->auth_context = nullptr;
  return ctx;
}

// Drops the one reference held in each field, so whoever sets them must hand over a reference of
// their own.
void kest_client_security_context_destroy(void *p) {
  auto *ctx = static_cast<kest_client_security_context *>(p);
  kest_call_credentials_unref(ctx->creds);
  kest_auth_context_unref(ctx->auth_context);
  zup_free(ctx);
}
