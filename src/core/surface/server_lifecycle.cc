// Starting a server, its shutdown with waiters and GOAWAY, the watch that removes dead
// server channels, cancelling every call, listeners and destruction.

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/debug/api_trace.h"
#include "src/core/surface/channel.h"
#include "src/core/surface/server_internal.h"

namespace {

// Holds one reference per channel, so the transport operations can be sent after state_mu is
// released. collect_channels allocates the array and takes the references; broadcast_shutdown
// gives both back.
typedef struct kest_channel_broadcast {
  kest_channel **channels;
  size_t count;
} kest_channel_broadcast;

// The op only points at the message, so the text must outlive the sending stack frame; on_consumed
// frees the record once the op is done with it.
struct goaway_record {
  kest_closure on_consumed;
  zup_slice message;
};

// Nodes stay in the list after their listener is destroyed, so this is the total to compare with
// listeners_destroyed, not the number still running.
int num_listeners(kest_server *server) {
  int n = 0;
  for (kest_server_listener *l = server->listeners; l != nullptr; l = l->next) n++;
  return n;
}

int num_channels(kest_server *server) {
  int n = 0;
  for (kest_server_channel_data *c = server->channels.next; c != &server->channels; c = c->next) {
    n++;
  }
  return n;
}

// Drops the reference check_shutdown_done took for this event. The completion storage lies in the
// server's waiter array, so the server has to outlive the delivery.
void done_shutdown_waiter(kest_exec_ctx *exec_ctx, void *arg, kest_cq_completion *) {
  server_internal_unref(exec_ctx, static_cast<kest_server *>(arg));
}

// Frees the separate storage of a request that came after shutdown had completed; no server
// reference was taken for it.
void done_published_shutdown(kest_exec_ctx *, void *, kest_cq_completion *storage) {
  zup_free(storage);
}

// Runs as a listener's destroy_done closure. It locks state_mu itself, so it must not be run by a
// thread that already holds it.
void listener_destroyed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *server = static_cast<kest_server *>(arg);
  zup_mu_lock(&server->state_mu);
  server->listeners_destroyed++;
  check_shutdown_done(exec_ctx, server);
  zup_mu_unlock(&server->state_mu);
}

// Under state_mu: a snapshot of the ring, one channel reference per entry.
void collect_channels(kest_server *server, kest_channel_broadcast *cb) {
  cb->count = static_cast<size_t>(num_channels(server));
  // The extra element keeps the allocation size above zero when the ring is empty.
  cb->channels = static_cast<kest_channel **>(zup_malloc(sizeof(kest_channel *) * (cb->count + 1)));
  size_t i = 0;
  for (kest_server_channel_data *c = server->channels.next; c != &server->channels; c = c->next) {
    cb->channels[i++] = c->channel;
    kest_channel_internal_ref(c->channel);
  }
}

void free_goaway_message(kest_exec_ctx *, void *arg, bool) {
  auto *record = static_cast<goaway_record *>(arg);
  zup_slice_unref(record->message);
  zup_free(record);
}

// Uses up cb: each channel reference is dropped after its op is started, then the array is freed.
// Shutdown passes (1, 0) for a GOAWAY without disconnecting; cancelling passes (0, 1).
void broadcast_shutdown(kest_exec_ctx *exec_ctx, kest_channel_broadcast *cb, int send_goaway,
                        int force_disconnect) {
  for (size_t i = 0; i < cb->count; i++) {
    kest_channel *channel = cb->channels[i];
    auto *record = static_cast<goaway_record *>(zup_malloc(sizeof(goaway_record)));
    record->message = zup_slice_from_copied_string("Server shutdown");
    kest_closure_init(&record->on_consumed, free_goaway_message, record);
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.send_goaway = send_goaway;
    op.disconnect = force_disconnect;
    op.goaway_status = KEST_STATUS_OK;
    op.goaway_message = &record->message;
    op.on_consumed = &record->on_consumed;
    kest_channel_element *elem =
        kest_channel_stack_element(kest_channel_get_channel_stack(channel), 0);
    elem->filter->start_transport_op(exec_ctx, elem, &op);
    kest_channel_internal_unref(exec_ctx, channel);
  }
  zup_free(cb->channels);
}

void finish_channel_destroy(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *chand = static_cast<kest_server_channel_data *>(arg);
  // Read before the channel reference is dropped, since chand may go away with the channel.
  kest_server *server = chand->server;
  kest_channel_internal_unref(exec_ctx, chand->channel);
  server_internal_unref(exec_ctx, server);
}

}  // namespace

// Called whenever an obstacle to shutdown may have gone: at the first request, after a listener's
// destruction and after a channel leaves the ring. Before shutdown starts, or once it has
// completed, it does nothing.
void check_shutdown_done(kest_exec_ctx *exec_ctx, kest_server *server) {
  if (!server_is_shutting_down(server) || server->shutdown_done) return;
  zup_mu_lock(&server->queue_mu);
  fail_pending_work(exec_ctx, server);
  zup_mu_unlock(&server->queue_mu);
  int listeners = num_listeners(server);
  if (server->channels.next == &server->channels && server->listeners_destroyed >= listeners) {
    // Set under state_mu, so the waiters are completed once. From here on the array no longer
    // grows, which keeps the completion addresses handed to the queues valid.
    server->shutdown_done = 1;
    for (size_t i = 0; i < server->shutdown_waiter_count; i++) {
      kest_shutdown_waiter *w = &server->shutdown_waiters[i];
      server_internal_ref(server);
      kest_cq_end_op(exec_ctx, w->cq, w->tag, 1, done_shutdown_waiter, server, &w->completion);
    }
    return;
  }
  zup_timespec now = zup_now(ZUP_CLOCK_REALTIME);
  // With the last log time at 10.0 s, a check at 10.4 s stays silent and one at 11.2 s logs and
  // moves the time on. If 2 of 3 listeners are destroyed, the text says 1/3.
  if (zup_time_cmp(zup_time_sub(now, server->last_wait_log_time),
                   zup_time_from_seconds(1, ZUP_TIMESPAN)) < 0) {
    return;
  }
  server->last_wait_log_time = now;
  zup_log(ZUP_DEBUG,
          "Waiting for %d channels and %d/%d listeners to be destroyed before shutting down "
          "server",
          num_channels(server), listeners - server->listeners_destroyed, listeners);
}

void server_channel_state_changed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  auto *chand = static_cast<kest_server_channel_data *>(arg);
  kest_server *server = chand->server;
  // Any state but the fatal one renews the watch with the same closure and state field, so the
  // channel reference held for the watch carries over.
  if (chand->watched_state != KEST_CHANNEL_FATAL_FAILURE) {
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.on_connectivity_state_change = &chand->state_changed;
    op.connectivity_state = &chand->watched_state;
    kest_channel_next_op(
        exec_ctx, kest_channel_stack_element(kest_channel_get_channel_stack(chand->channel), 0),
        &op);
    return;
  }
  zup_mu_lock(&server->state_mu);
  // An unlinked channel points at itself, so this test keeps a channel from being removed, and its
  // ring reference released, twice.
  if (chand->next != chand) {
    ZUP_ASSERT(chand->server != NULL);
    chand->next->prev = chand->prev;
    chand->prev->next = chand->next;
    chand->next = chand->prev = chand;
    // Released by finish_channel_destroy; it keeps the server alive until the channel has been let
    // go.
    server_internal_ref(server);
    check_shutdown_done(exec_ctx, server);
    kest_closure_init(&chand->destroy_closure, finish_channel_destroy, chand);
    // Queued instead of called, because state_mu is held here and the closure may drop the last
    // reference to the channel or the server.
    kest_exec_ctx_enqueue(exec_ctx, &chand->destroy_closure, true, nullptr);
  }
  zup_mu_unlock(&server->state_mu);
  // Ends the watch's own reference, separate from the one finish_channel_destroy drops.
  kest_channel_internal_unref(exec_ctx, chand->channel);
}

// Puts the listener at the head, so listeners start in reverse order of adding. The list is
// changed without state_mu, so this must not overlap with start or shutdown, which walk it.
void kest_server_add_listener(kest_exec_ctx *, kest_server *server, void *arg,
                              kest_server_listener_start start,
                              kest_server_listener_destroy destroy) {
  auto *l = static_cast<kest_server_listener *>(zup_malloc(sizeof(kest_server_listener)));
  memset(l, 0, sizeof(*l));
  l->arg = arg;
  l->start = start;
  l->destroy = destroy;
  l->next = server->listeners;
  server->listeners = l;
}

// The answer holds only for the moment of the lock; a channel may come or go before the caller
// looks at it.
int kest_server_has_open_connections(kest_server *server) {
  zup_mu_lock(&server->state_mu);
  int r = server->channels.next != &server->channels;
  zup_mu_unlock(&server->state_mu);
  return r;
}

extern "C" {

void kest_server_start(kest_server *server) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE("kest_server_start(server=%p)", static_cast<void *>(server));
  // Kept in the server because the listeners receive this very array. It is filled before the
  // first start, so completion queues have to be registered by then.
  server->cq_pollsets = static_cast<kest_pollset **>(
      zup_malloc(sizeof(kest_pollset *) * (server->completion_queue_count + 1)));
  for (size_t i = 0; i < server->completion_queue_count; i++) {
    server->cq_pollsets[i] = kest_cq_pollset(server->completion_queues[i]);
  }
  for (kest_server_listener *l = server->listeners; l != nullptr; l = l->next) {
    l->start(&exec_ctx, server, l->arg, server->cq_pollsets, server->completion_queue_count);
  }
  kest_exec_ctx_finish(&exec_ctx);
}

// The first call starts the shutdown, later ones only add a waiter, and calls after its completion
// get their event at once.
void kest_server_shutdown_and_notify(kest_server *server, kest_completion_queue *cq, void *tag) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE("kest_server_shutdown_and_notify(server=%p, cq=%p, tag=%p)",
                 static_cast<void *>(server), static_cast<void *>(cq), tag);
  zup_mu_lock(&server->state_mu);
  kest_cq_begin_op(cq, tag);
  if (server->shutdown_done) {
    auto *storage = static_cast<kest_cq_completion *>(zup_malloc(sizeof(kest_cq_completion)));
    kest_cq_end_op(&exec_ctx, cq, tag, 1, done_published_shutdown, nullptr, storage);
    zup_mu_unlock(&server->state_mu);
    kest_exec_ctx_finish(&exec_ctx);
    return;
  }
  // Growing may move the entries, which is harmless while shutdown_done is 0, as no pointer to a
  // completion has been given out yet.
  server->shutdown_waiters = static_cast<kest_shutdown_waiter *>(
      zup_realloc(server->shutdown_waiters,
                  sizeof(kest_shutdown_waiter) * (server->shutdown_waiter_count + 1)));
  kest_shutdown_waiter *w = &server->shutdown_waiters[server->shutdown_waiter_count++];
  memset(w, 0, sizeof(*w));
  w->tag = tag;
  w->cq = cq;
  // Shutdown is already under way; the check that completes it will also serve the waiter just
  // added.
  if (server_is_shutting_down(server)) {
    zup_mu_unlock(&server->state_mu);
    kest_exec_ctx_finish(&exec_ctx);
    return;
  }

  server->last_wait_log_time = zup_now(ZUP_CLOCK_REALTIME);
  kest_channel_broadcast broadcast;
  collect_channels(server, &broadcast);
  // A read-modify-write, paired with the re-read after a request's push (queue_request).
  __atomic_exchange_n(&server->shutdown_flag, 1, __ATOMIC_SEQ_CST);

  zup_mu_lock(&server->queue_mu);
  fail_pending_work(&exec_ctx, server);
  zup_mu_unlock(&server->queue_mu);
  // With no channels and no listeners this completes the shutdown right away; otherwise the later
  // callbacks do.
  check_shutdown_done(&exec_ctx, server);
  zup_mu_unlock(&server->state_mu);

  // Runs without state_mu, because a destroy that calls listener_destroyed directly would deadlock
  // on it.
  for (kest_server_listener *l = server->listeners; l != nullptr; l = l->next) {
    kest_closure_init(&l->destroy_done, listener_destroyed, server);
    l->destroy(&exec_ctx, server, l->arg, &l->destroy_done);
  }
  broadcast_shutdown(&exec_ctx, &broadcast, 1, 0);
  kest_exec_ctx_finish(&exec_ctx);
}

// Disconnects the channels present now, but leaves shutdown_flag and the listeners alone, so it
// does not start a shutdown.
void kest_server_cancel_all_calls(kest_server *server) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE("kest_server_cancel_all_calls(server=%p)", static_cast<void *>(server));
  kest_channel_broadcast broadcast;
  zup_mu_lock(&server->state_mu);
  collect_channels(server, &broadcast);
  zup_mu_unlock(&server->state_mu);
  broadcast_shutdown(&exec_ctx, &broadcast, 0, 1);
  kest_exec_ctx_finish(&exec_ctx);
}

void kest_server_destroy(kest_server *server) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE("kest_server_destroy(server=%p)", static_cast<void *>(server));
  zup_mu_lock(&server->state_mu);
  // A server with listeners must have been shut down first; one without any may be destroyed
  // directly.
  ZUP_ASSERT(zup_atm_acq_load(&server->shutdown_flag) || !server->listeners);
  ZUP_ASSERT(server->listeners_destroyed == num_listeners(server));
  while (kest_server_listener *l = server->listeners) {
    server->listeners = l->next;
    zup_free(l);
  }
  zup_mu_unlock(&server->state_mu);
  // Gives up the owner's reference; the server lives on while removed channels or undelivered
  // shutdown events still hold theirs.
  server_internal_unref(&exec_ctx, server);
  kest_exec_ctx_finish(&exec_ctx);
}

}  // extern "C"
