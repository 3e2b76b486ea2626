/*
 * Drives a security handshake over a plain endpoint as a chain of callbacks, each starting the
 * next step. Bytes from the handshaker are written out; then either the peer's answer is read and
 * fed back or, once the handshaker has finished, the peer is checked and the endpoint wrapped.
 * Success and failure both end in security_handshake_done, which reports the result and releases
 * the state, so its callers must not touch the handshake afterwards. A server-side handshake is
 * also linked into its connector's list while it runs, and an optional timer shuts the endpoint
 * down at the deadline.
 */
#include "src/core/security/security_handshake.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/timer.h"
#include "src/core/security/secure_endpoint.h"

namespace {

constexpr size_t kInitialSendBufferSize = 256;

}  // namespace

struct kest_security_handshake {
  kest_security_connector *connector; /* one reference */
  tsi_handshaker *handshaker;
  unsigned char *send_buffer;
  size_t send_buffer_size;
  kest_endpoint *plain_endpoint;
  // Null until the peer check has passed; the zeroed allocation provides that.
  kest_endpoint *secure_endpoint;
  // Bytes read past the end of the handshake, passed to the secure endpoint on its creation.
  zup_slice_buffer leftovers;
  zup_slice_buffer received;
  zup_slice_buffer to_send;
  kest_security_handshake_done_cb done_cb;
  void *done_arg;
  kest_closure on_sent;
  kest_closure on_received;
  kest_auth_context *auth_context; /* one reference */

  // The deadline timer and the handshake's own chain each hold a reference. mu orders
  // the timer's shutdown of plain_endpoint before the end hands the endpoint on.
  zup_refcount refs;
  zup_mu mu;
  // Written under mu. Once it is set, the deadline leaves plain_endpoint alone.
  bool ended;
  // Set before the first send and not changed later, so the end reads it without mu.
  bool timer_armed;
  kest_timer timer;
};

namespace {

// The last reference frees just the mutex and the memory: the chain drops its own reference at the
// end of security_handshake_done, after the rest has been released.
void handshake_unref(kest_security_handshake *h) {
  if (!zup_unref(&h->refs)) return;
  zup_mu_destroy(&h->mu);
  zup_free(h);
}

void unlink_from_connector(kest_security_handshake *h) {
  kest_security_connector *sc = h->connector;
  // Client handshakes are not put on the list at the start, so there is nothing to remove.
  if (sc->is_client_side) return;
  zup_mu_lock(&sc->mu);
  // link is the address of the pointer that leads to the entry, the list head or a next field, so
  // the first entry needs no special case. In A, B, C, removing B stores C into A's next.
  for (kest_handshake_list_entry **link = &sc->handshaking; *link != nullptr;
       link = &(*link)->next) {
    if ((*link)->handshake == h) {
      kest_handshake_list_entry *entry = *link;
      *link = entry->next;
      zup_free(entry);
      break;
    }
  }
  zup_mu_unlock(&sc->mu);
}

// Ends the handshake and gives up the chain's reference. Unlinking comes first because a connector
// that shuts down reaches plain_endpoint through the list, and from here on that endpoint is
// handed on or destroyed.
void security_handshake_done(kest_exec_ctx *exec_ctx, kest_security_handshake *h, bool success) {
  unlink_from_connector(h);
  // Waits for a deadline callback that is just shutting the endpoint down. One that comes later
  // sees ended and merely drops its reference.
  zup_mu_lock(&h->mu);
  h->ended = true;
  zup_mu_unlock(&h->mu);
  if (h->timer_armed) kest_timer_cancel(exec_ctx, &h->timer);
  if (success) {
    h->done_cb(exec_ctx, h->done_arg, KEST_SECURITY_OK, h->secure_endpoint, h->auth_context);
  } else {
    // The callback runs before the endpoint goes, so that an owner that may shut the
    // endpoint down concurrently can stop doing so first.
    kest_endpoint *ep = h->secure_endpoint != nullptr ? h->secure_endpoint : h->plain_endpoint;
    kest_endpoint_shutdown(exec_ctx, ep);
    h->done_cb(exec_ctx, h->done_arg, KEST_SECURITY_ERROR, nullptr, nullptr);
    kest_endpoint_destroy(exec_ctx, ep);
  }
  tsi_handshaker_destroy(h->handshaker);
  zup_free(h->send_buffer);
  zup_slice_buffer_destroy(&h->leftovers);
  zup_slice_buffer_destroy(&h->to_send);
  zup_slice_buffer_destroy(&h->received);
  // Released after done_cb has returned, so a callback that keeps the context needs a reference of
  // its own.
  kest_auth_context_unref(h->auth_context);
  kest_security_connector_unref(h->connector);
  handshake_unref(h);
}

// Runs both when the deadline passes and when the timer is cancelled, and drops the timer's
// reference either way. It does not end the handshake itself: the shutdown makes endpoint
// operations fail, and their callbacks do the rest.
void on_deadline(kest_exec_ctx *exec_ctx, void *arg, bool fired) {
  auto *h = static_cast<kest_security_handshake *>(arg);
  if (fired) {
    zup_mu_lock(&h->mu);
    if (!h->ended) {
      zup_log(ZUP_ERROR, "Handshake timed out.");
      kest_endpoint_shutdown(exec_ctx, h->plain_endpoint);
    }
    zup_mu_unlock(&h->mu);
  }
  handshake_unref(h);
}

void on_peer_checked(kest_exec_ctx *exec_ctx, void *user_data, kest_security_status status,
                     kest_auth_context *auth_context) {
  auto *h = static_cast<kest_security_handshake *>(user_data);
  if (status != KEST_SECURITY_OK) {
    zup_log(ZUP_ERROR, "Error checking peer.");
    security_handshake_done(exec_ctx, h, false);
    return;
  }
  h->auth_context = kest_auth_context_ref(auth_context);
  tsi_frame_protector *protector = nullptr;
  tsi_result result = tsi_handshaker_create_frame_protector(h->handshaker, nullptr, &protector);
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Frame protector creation failed with error %s.",
            tsi_result_to_string(result));
    security_handshake_done(exec_ctx, h, false);
    return;
  }
  h->secure_endpoint = kest_secure_endpoint_create(protector, h->plain_endpoint,
                                                   h->leftovers.slices, h->leftovers.count);
  security_handshake_done(exec_ctx, h, true);
}

// Reached only when the handshaker has finished and its last bytes, if it had some, have been
// written. The result arrives in on_peer_checked.
void check_peer(kest_exec_ctx *exec_ctx, kest_security_handshake *h) {
  tsi_peer peer;
  tsi_result result = tsi_handshaker_extract_peer(h->handshaker, &peer);
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Peer extraction failed with error %s", tsi_result_to_string(result));
    security_handshake_done(exec_ctx, h, false);
    return;
  }
  kest_security_connector_check_peer(exec_ctx, h->connector, peer, on_peer_checked, h);
}

// Collects what the handshaker has for the peer into to_send; false on failure (logged
// and ended).
bool collect_bytes_to_send(kest_exec_ctx *exec_ctx, kest_security_handshake *h) {
  size_t offset = 0;
  tsi_result result;
  // Doubles the buffer until the handshaker's output fits, keeping what is already there. If the
  // first call fills all 256 bytes and reports more, the buffer grows to 512 and the second call
  // gets the 256 bytes from offset 256 on.
  for (;;) {
    size_t to_send_size = h->send_buffer_size - offset;
    result = tsi_handshaker_get_bytes_to_send_to_peer(h->handshaker, h->send_buffer + offset,
                                                      &to_send_size);
    offset += to_send_size;
    if (result != TSI_INCOMPLETE_DATA) break;
    h->send_buffer_size *= 2;
    h->send_buffer = static_cast<unsigned char *>(zup_realloc(h->send_buffer, h->send_buffer_size));
  }
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Handshake failed with error %s", tsi_result_to_string(result));
    security_handshake_done(exec_ctx, h, false);
    return false;
  }
  zup_slice_buffer_reset_and_unref(&h->to_send);
  // With no output to_send stays empty, and callers take its zero length to mean that no write is
  // needed.
  if (offset > 0) {
    zup_slice_buffer_add(&h->to_send, zup_slice_from_copied_buffer(
                                          reinterpret_cast<const char *>(h->send_buffer), offset));
  }
  return true;
}

void send_handshake_bytes(kest_exec_ctx *exec_ctx, kest_security_handshake *h) {
  if (!collect_bytes_to_send(exec_ctx, h)) return;
  if (h->to_send.length == 0) {
    // Nothing to say (the fake server before the client's first message): listen.
    kest_endpoint_read(exec_ctx, h->plain_endpoint, &h->received, &h->on_received);
    return;
  }
  kest_endpoint_write(exec_ctx, h->plain_endpoint, &h->to_send, &h->on_sent);
}

void on_handshake_data_sent(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *h = static_cast<kest_security_handshake *>(arg);
  if (!success) {
    zup_log(ZUP_ERROR, "Write failed.");
    security_handshake_done(exec_ctx, h, false);
    return;
  }
  // The handshaker can finish with the bytes just sent; reading on would then wait for an answer
  // that is not part of the handshake.
  if (tsi_handshaker_is_in_progress(h->handshaker)) {
    kest_endpoint_read(exec_ctx, h->plain_endpoint, &h->received, &h->on_received);
    return;
  }
  check_peer(exec_ctx, h);
}

void on_handshake_data_received(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *h = static_cast<kest_security_handshake *>(arg);
  if (!success) {
    zup_log(ZUP_ERROR, "Read failed.");
    security_handshake_done(exec_ctx, h, false);
    return;
  }
  tsi_result result = TSI_OK;
  size_t i = 0;
  size_t consumed = 0;
  for (; i < h->received.count; i++) {
    zup_slice s = h->received.slices[i];
    consumed = ZUP_SLICE_LENGTH(s);
    result =
        tsi_handshaker_process_bytes_from_peer(h->handshaker, ZUP_SLICE_START_PTR(s), &consumed);
    // Stops at the slice that completes the handshake, leaving i and consumed to mark where the
    // handshake's bytes end.
    if (!tsi_handshaker_is_in_progress(h->handshaker)) break;
  }
  if (tsi_handshaker_is_in_progress(h->handshaker)) {
    zup_slice_buffer_reset_and_unref(&h->received);
    // The handshaker needs more input before it can answer, so read again instead of sending.
    if (result == TSI_INCOMPLETE_DATA) {
      kest_endpoint_read(exec_ctx, h->plain_endpoint, &h->received, &h->on_received);
    } else {
      send_handshake_bytes(exec_ctx, h);
    }
    return;
  }
  if (result != TSI_OK) {
    zup_log(ZUP_ERROR, "Handshake failed with error %s", tsi_result_to_string(result));
    security_handshake_done(exec_ctx, h, false);
    return;
  }
  // Bytes that followed the handshake's last byte belong to the secure endpoint.
  zup_slice last = h->received.slices[i];
  // With slices of 100, 60 and 40 bytes and a handshake that ends 20 bytes into the second, i is 1
  // and consumed is 20: the leftovers are the second slice's last 40 bytes and the whole third
  // slice.
  if (consumed < ZUP_SLICE_LENGTH(last)) {
    zup_slice_buffer_add(&h->leftovers, zup_slice_sub(last, consumed, ZUP_SLICE_LENGTH(last)));
  }
  for (size_t j = i + 1; j < h->received.count; j++) {
    // Needs its own reference, as received drops its slices below.
    zup_slice_buffer_add(&h->leftovers, zup_slice_ref(h->received.slices[j]));
  }
  zup_slice_buffer_reset_and_unref(&h->received);
  // The last flight (a TLS 1.2 server's Finished) may still be queued: the peer
  // cannot finish without it, so it goes out before the peer check.
  if (!collect_bytes_to_send(exec_ctx, h)) return;
  if (h->to_send.length > 0) {
    kest_endpoint_write(exec_ctx, h->plain_endpoint, &h->to_send, &h->on_sent);
    return;
  }
  check_peer(exec_ctx, h);
}

}  // namespace

void kest_do_security_handshake(kest_exec_ctx *exec_ctx, tsi_handshaker *handshaker,
                                kest_security_connector *connector, kest_endpoint *plain_endpoint,
                                zup_timespec deadline, kest_security_handshake_done_cb done_cb,
                                void *done_arg) {
  auto *h = static_cast<kest_security_handshake *>(zup_malloc(sizeof(kest_security_handshake)));
  memset(h, 0, sizeof(*h));
  h->handshaker = handshaker;
  h->connector = kest_security_connector_ref(connector);
  h->send_buffer_size = kInitialSendBufferSize;
  h->send_buffer = static_cast<unsigned char *>(zup_malloc(h->send_buffer_size));
  h->plain_endpoint = plain_endpoint;
  h->done_cb = done_cb;
  h->done_arg = done_arg;
  kest_closure_init(&h->on_sent, on_handshake_data_sent, h);
  kest_closure_init(&h->on_received, on_handshake_data_received, h);
  zup_slice_buffer_init(&h->leftovers);
  zup_slice_buffer_init(&h->received);
  zup_slice_buffer_init(&h->to_send);
  zup_mu_init(&h->mu);
  zup_ref_init(&h->refs, 1);
  // Linked before the first send, because the handshake may end within that call and then looks
  // for its entry.
  if (!connector->is_client_side) {
    auto *entry =
        static_cast<kest_handshake_list_entry *>(zup_malloc(sizeof(kest_handshake_list_entry)));
    entry->handshake = h;
    zup_mu_lock(&connector->mu);
    entry->next = connector->handshaking;
    connector->handshaking = entry;
    zup_mu_unlock(&connector->mu);
  }
  zup_timespec mono = zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC);
  // An infinite deadline arms no timer, and the chain's reference is then the only one.
  if (zup_time_cmp(mono, zup_inf_future(ZUP_CLOCK_MONOTONIC)) != 0) {
    h->timer_armed = true;
    // Taken before the timer exists, since on_deadline releases it.
    zup_ref(&h->refs);
    kest_timer_init(exec_ctx, &h->timer, mono, on_deadline, h, zup_now(ZUP_CLOCK_MONOTONIC));
  }
  // The handshake may already have ended and been freed when this returns, so h must not be used
  // after it.
  send_handshake_bytes(exec_ctx, h);
}

void kest_security_handshake_shutdown(kest_exec_ctx *exec_ctx, kest_security_handshake *handshake) {
  kest_endpoint_shutdown(exec_ctx, handshake->plain_endpoint);
}
