/*
 * Keeps one connection target alive and connected, from the first watch to the last strong unref.
 * A watch on an idle subchannel starts an attempt; its result either becomes a channel stack
 * published in connected_subchannel or sets a retry alarm that starts the next attempt. State
 * changes go through the tracker, which wakes the external watchers. One weak reference travels
 * along the chain of attempt, alarm and connected-state watch, so each handler must pass it on or
 * drop it. mu guards the flags, tracker and watcher list, while the connection pointer is also
 * read without it.
 */
#include "src/core/client_config/subchannel.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/atm.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/channel/connected_channel.h"
#include "src/core/client_config/initial_connect_string.h"
#include "src/core/client_config/subchannel_backoff.h"
#include "src/core/transport/connectivity_state.h"

namespace {

// Strong references count in units of 65536 and weak ones in units of 1, so one atomic add can
// change both. One strong and two weak references read 0x10002.
constexpr zup_atm kStrongRefShift = 16;
constexpr zup_atm kStrongRef = zup_atm{1} << kStrongRefShift;
constexpr zup_atm kWeakRefMask = kStrongRef - 1;
constexpr zup_atm STRONG_REF_MASK = ~kWeakRefMask;

zup_timespec RealNow() { return zup_now(ZUP_CLOCK_MONOTONIC); }

// Plain globals read without a lock, hence they must be set before any subchannel exists.
kest_subchannel_clock_fn g_now = RealNow;
kest_subchannel_timer_fn g_timer_init = kest_timer_init;

// One pending watch of a caller, a node in the subchannel's circular list. The list lets a cancel
// find the watch by its notify closure; the tracker itself is given the inner closure.
struct external_state_watcher {
  kest_subchannel *subchannel;
  kest_pollset_set *pollset_set;
  // The caller's set, or null; it is linked to the subchannel's set for as long as the watch
  // lasts.
  kest_closure *notify;
  kest_closure closure;
  external_state_watcher *next;
  external_state_watcher *prev;
};

// The watch on the established connection. One record serves successive one-shot watches and is
// freed when watching stops.
struct state_watcher {
  kest_closure closure;
  kest_subchannel *subchannel;
  // Both the state last seen and the place where the transport writes the new one, so it must
  // outlive the pending watch.
  kest_connectivity_state connectivity_state;
};

}  // namespace

// The connector, filters, address and arguments are fixed once creation ends, so attempts can read
// them without mu.
struct kest_subchannel {
  kest_connector *connector;
  zup_atm ref_pair;
  const kest_channel_filter **filters;
  size_t num_filters;
  kest_channel_args *args;
  struct sockaddr *addr;
  size_t addr_len;
  zup_slice initial_connect_string;
  /* The attempt in progress: what the connector reads, and what it fills. */
  kest_connect_in_args connect_in;
  kest_connect_out_args attempt_result;
  // Initialised once and reused by each attempt, which works because attempts do not overlap.
  kest_closure attempt_done;
  kest_pollset_set pollset_set;
  // A kest_connected_subchannel pointer held as an atomic word, 0 when there is none. It is
  // written under mu and owns one reference to the stack.
  zup_atm connected_subchannel;

  zup_mu mu;
  // Set by the last strong unref and not cleared again; handlers that find it set drop their weak
  // reference instead of going on.
  int disconnected;
  /* An attempt runs (from its start until its result is handled). */
  int connecting;
  kest_connectivity_state_tracker tracker;
  // The list's sentinel, not a watch: an empty list is this node linked to itself.
  external_state_watcher root_external_state_watcher;
  kest_subchannel_backoff backoff;
  // True while retry_timer is pending. There is a single timer record, so it must not be set
  // twice.
  int have_alarm;
  kest_timer retry_timer;
  /* The fixed gap between retries from the channel arguments, or -1. */
  int64_t fixed_backoff_ms;
};

/* A connected subchannel is exactly its channel stack. */
static kest_channel_stack *stack_of(kest_connected_subchannel *con) {
  return reinterpret_cast<kest_channel_stack *>(con);
}

// The head of one allocation that also contains the call stack, which is why only the connection
// needs a field.
struct kest_subchannel_call {
  kest_connected_subchannel *connection;
};

namespace {

// The call stack starts on the 16-byte boundary after the record, as stacks expect.
constexpr size_t kCallHeaderSize = (sizeof(kest_subchannel_call) + 15) & ~size_t{15};

// With an 8-byte record, (8 + 15) & ~15 gives 16, so the call stack starts at byte 16.
kest_call_stack *call_stack_of(kest_subchannel_call *call) {
  return reinterpret_cast<kest_call_stack *>(reinterpret_cast<char *>(call) + kCallHeaderSize);
}

// Returns the delay in milliseconds, or -1 for ordinary backoff. The first argument with the key
// decides, even when its value is unusable; 0 is a valid delay.
int64_t FixedBackoffFromArgs(const kest_channel_args *args) {
  if (args == nullptr) return -1;
  for (size_t i = 0; i < args->num_args; i++) {
    if (strcmp(args->args[i].key, KEST_ARG_FIXED_RECONNECT_BACKOFF) != 0) continue;
    if (args->args[i].type == KEST_ARG_INTEGER && args->args[i].value.integer >= 0) {
      return args->args[i].value.integer;
    }
    zup_log(ZUP_ERROR, "%s ignored: it must be a non-negative integer",
            KEST_ARG_FIXED_RECONNECT_BACKOFF);
    return -1;
  }
  return -1;
}

// Runs once the reference word is 0, so no lock is needed. Each external watch holds a weak
// reference until it has finished, so none of them can still be in the tracker.
void SubchannelDestroy(kest_exec_ctx *exec_ctx, void *arg, bool) {
  kest_subchannel *c = static_cast<kest_subchannel *>(arg);
  zup_free(c->filters);
  if (c->args != nullptr) kest_channel_args_destroy(c->args);
  zup_free(c->addr);
  zup_slice_unref(c->initial_connect_string);
  kest_connectivity_state_destroy(exec_ctx, &c->tracker);
  kest_connector_unref(exec_ctx, c->connector);
  kest_pollset_set_destroy(&c->pollset_set);
  zup_mu_destroy(&c->mu);
  zup_free(c);
}

// Runs when the stack's own reference count reaches 0; arg is the stack, which is also the start
// of its allocation.
void ConnectionDestroy(kest_exec_ctx *exec_ctx, void *arg, bool) {
  kest_channel_stack_destroy(exec_ctx, static_cast<kest_channel_stack *>(arg));
  zup_free(arg);
}

void SubchannelCallDestroy(kest_exec_ctx *exec_ctx, void *arg, bool) {
  kest_subchannel_call *call = static_cast<kest_subchannel_call *>(arg);
  // Read before the call is freed. The connection is released last so that its channel stack
  // outlives the call stack built on it.
  kest_connected_subchannel *con = call->connection;
  kest_call_stack_destroy(exec_ctx, call_stack_of(call));
  zup_free(call);
  kest_connected_subchannel_unref(exec_ctx, con);
}

// Called with mu held, which it releases: the connector is called without it.
void StartAttemptLocked(kest_exec_ctx *exec_ctx, kest_subchannel *c) {
  // The caller must already hold a weak reference for the attempt and have begun or stepped the
  // backoff, since the deadline is taken from it.
  zup_timespec now = g_now();
  // Set before mu is released: from here until the result is handled, connect_in and
  // attempt_result belong to this attempt.
  c->connecting = 1;
  c->connect_in.interested_parties = &c->pollset_set;
  c->connect_in.addr = c->addr;
  c->connect_in.addr_len = c->addr_len;
  c->connect_in.initial_connect_string = c->initial_connect_string;
  c->connect_in.deadline = kest_subchannel_backoff_connect_deadline(&c->backoff, now);
  c->connect_in.channel_args = c->args;
  kest_connectivity_state_set(exec_ctx, &c->tracker, KEST_CHANNEL_CONNECTING, "state_change");
  zup_mu_unlock(&c->mu);
  kest_connector_connect(exec_ctx, c->connector, &c->connect_in, &c->attempt_result,
                         &c->attempt_done);
}

void OnRetryAlarm(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  kest_subchannel *c = static_cast<kest_subchannel *>(arg);
  zup_mu_lock(&c->mu);
  c->have_alarm = 0;
  if (c->disconnected || !success) {
    zup_mu_unlock(&c->mu);
    // Dropped after unlocking, because the last weak reference schedules the destruction of the
    // record that contains mu.
    kest_subchannel_weak_unref(exec_ctx, c);
    return;
  }
  // Moves the backoff on before the attempt starts, so that a new failure finds the time of the
  // following retry in next_attempt.
  kest_subchannel_backoff_step(&c->backoff, g_now(), c->fixed_backoff_ms);
  StartAttemptLocked(exec_ctx, c);  // the alarm's weak reference is the attempt's now
}

// Mirrors the connection's state into the tracker and watches again. Each run uses up one weak
// reference, so watching again takes a new one first, before the old one is dropped at the end.
void OnConnectedStateChanged(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  state_watcher *sw = static_cast<state_watcher *>(arg);
  kest_subchannel *c = sw->subchannel;
  bool keep_watching = false;
  zup_mu_lock(&c->mu);
  if (success) {
    kest_connectivity_state state = sw->connectivity_state;
    // A connection is never rebuilt: once it fails the subchannel is done for.
    if (state == KEST_CHANNEL_TRANSIENT_FAILURE) state = KEST_CHANNEL_FATAL_FAILURE;
    kest_connectivity_state_set(exec_ctx, &c->tracker, state, "reflect_child");
    kest_connected_subchannel *con =
        reinterpret_cast<kest_connected_subchannel *>(zup_atm_acq_load(&c->connected_subchannel));
    // Watching stops at a final state, after a disconnect or when the watch itself failed; sw is
    // then freed.
    if (state != KEST_CHANNEL_FATAL_FAILURE && !c->disconnected && con != nullptr) {
      sw->connectivity_state = state;
      kest_subchannel_weak_ref(c);
      // No pollset_set this time: PublishTransport already bound the subchannel's set with the
      // first watch.
      kest_connected_subchannel_notify_on_state_change(exec_ctx, con, nullptr,
                                                       &sw->connectivity_state, &sw->closure);
      keep_watching = true;
    }
  }
  zup_mu_unlock(&c->mu);
  kest_subchannel_weak_unref(exec_ctx, c);
  if (!keep_watching) zup_free(sw);
}

// Builds the channel stack over the new transport and publishes it, unless the subchannel was
// disconnected meanwhile. Called without mu, which is taken only for the last part.
void PublishTransport(kest_exec_ctx *exec_ctx, kest_subchannel *c) {
  // Our own filters come first, then the connector's, then the one that talks to the transport: 2
  // and 1 give 2 + 1 + 1 = 4 entries. Operations enter at element 0, so the transport filter has
  // to be last.
  size_t num_filters = c->num_filters + c->attempt_result.num_filters + 1;
  const kest_channel_filter **filters =
      static_cast<const kest_channel_filter **>(zup_malloc(sizeof(*filters) * num_filters));
  size_t n = 0;
  for (size_t i = 0; i < c->num_filters; i++) filters[n++] = c->filters[i];
  for (size_t i = 0; i < c->attempt_result.num_filters; i++) {
    filters[n++] = c->attempt_result.filters[i];
  }
  filters[n++] = &kest_connected_channel_filter;

  size_t stack_size = kest_channel_stack_size(filters, num_filters);
  kest_channel_stack *stk = static_cast<kest_channel_stack *>(zup_malloc(stack_size));
  // The stack starts with one reference, which connected_subchannel takes over below or the
  // disconnected branch drops.
  kest_channel_stack_init(exec_ctx, 1, ConnectionDestroy, stk, filters, num_filters,
                          c->attempt_result.channel_args, "CONNECTED_SUBCHANNEL", stk);
  kest_connected_channel_bind_transport(stk, c->attempt_result.transport);
  zup_free(filters);
  zup_free(const_cast<kest_channel_filter **>(c->attempt_result.filters));
  // Clears the pointers to the transport, now bound to the stack, and to the filter array just
  // freed.
  memset(&c->attempt_result, 0, sizeof(c->attempt_result));
  kest_connected_subchannel *con = reinterpret_cast<kest_connected_subchannel *>(stk);

  state_watcher *sw = static_cast<state_watcher *>(zup_malloc(sizeof(*sw)));
  kest_closure_init(&sw->closure, OnConnectedStateChanged, sw);
  sw->subchannel = c;
  sw->connectivity_state = KEST_CHANNEL_READY;

  zup_mu_lock(&c->mu);
  c->connecting = 0;
  // Disconnect ran during the attempt and found no connection to release, so the new stack is
  // dropped here, along with the attempt's weak reference.
  if (c->disconnected) {
    zup_mu_unlock(&c->mu);
    zup_free(sw);
    kest_connected_subchannel_unref(exec_ctx, con);
    kest_subchannel_weak_unref(exec_ctx, c);
    return;
  }
  // The release order lets a reader that loads the pointer without mu see a finished stack. The
  // pointer is stored before READY is reported, so a watcher told READY can find the connection.
  ZUP_ASSERT(zup_atm_rel_cas(&c->connected_subchannel, 0, (zup_atm)con));
  // The attempt's weak reference now belongs to the connected-state watch.
  kest_connected_subchannel_notify_on_state_change(exec_ctx, con, &c->pollset_set,
                                                   &sw->connectivity_state, &sw->closure);
  kest_connectivity_state_set(exec_ctx, &c->tracker, KEST_CHANNEL_READY, "connected");
  zup_mu_unlock(&c->mu);
}

// The success flag is ignored; a null transport in attempt_result is what marks a failed attempt.
void OnAttemptDone(kest_exec_ctx *exec_ctx, void *arg, bool) {
  kest_subchannel *c = static_cast<kest_subchannel *>(arg);
  if (c->attempt_result.transport != nullptr) {
    PublishTransport(exec_ctx, c);
    return;
  }
  zup_mu_lock(&c->mu);
  c->connecting = 0;
  if (c->disconnected) {
    zup_mu_unlock(&c->mu);
    kest_subchannel_weak_unref(exec_ctx, c);
    return;
  }
  ZUP_ASSERT(!c->have_alarm);
  // connecting is cleared and have_alarm set under one hold of mu, so no watch can see a gap
  // between them and start a second attempt.
  c->have_alarm = 1;
  kest_connectivity_state_set(exec_ctx, &c->tracker, KEST_CHANNEL_TRANSIENT_FAILURE,
                              "connect_failed");
  // The attempt's weak reference passes to the alarm.
  g_timer_init(exec_ctx, &c->retry_timer, c->backoff.next_attempt, OnRetryAlarm, c, g_now());
  zup_mu_unlock(&c->mu);
}

// Ends one external watch, whether the state changed or the watch was cancelled: it undoes what
// kest_subchannel_notify_on_state_change set up and then tells the caller.
void OnExternalStateChanged(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  external_state_watcher *w = static_cast<external_state_watcher *>(arg);
  kest_subchannel *c = w->subchannel;
  // Copied out because w is freed before the closure is run.
  kest_closure *notify = w->notify;
  if (w->pollset_set != nullptr) {
    kest_pollset_set_del_pollset_set(exec_ctx, &c->pollset_set, w->pollset_set);
  }
  zup_mu_lock(&c->mu);
  w->next->prev = w->prev;
  w->prev->next = w->next;
  zup_mu_unlock(&c->mu);
  kest_subchannel_weak_unref(exec_ctx, c);
  zup_free(w);
  // Called directly, but with mu released and the watch unlinked, so the callback may start a new
  // watch.
  notify->cb(exec_ctx, notify->arg, success);
}

// Runs once, from the unref that gives up the last strong reference. That caller still holds a
// weak one, so c remains valid throughout.
void Disconnect(kest_exec_ctx *exec_ctx, kest_subchannel *c) {
  zup_mu_lock(&c->mu);
  ZUP_ASSERT(!c->disconnected);
  c->disconnected = 1;
  kest_connected_subchannel *con =
      reinterpret_cast<kest_connected_subchannel *>(zup_atm_acq_load(&c->connected_subchannel));
  // Taken out under mu so that no later caller finds the connection; its reference is dropped only
  // after unlocking.
  zup_atm_rel_store(&c->connected_subchannel, 0);
  // Nothing can change the state any more: a watch still pending (say, of a
  // subchannel already in FATAL_FAILURE) would hold its weak reference for ever.
  for (external_state_watcher *w = c->root_external_state_watcher.next;
       w != &c->root_external_state_watcher; w = w->next) {
    // A null state cancels the watch. The node stays linked until OnExternalStateChanged runs, so
    // the loop can go on from it.
    kest_connectivity_state_notify_on_state_change(exec_ctx, &c->tracker, nullptr, &w->closure);
  }
  zup_mu_unlock(&c->mu);
  kest_connector_shutdown(exec_ctx, c->connector);
  if (con != nullptr) kest_connected_subchannel_unref(exec_ctx, con);
}

}  // namespace

// Sets up the record without connecting. Zeroing it first gives cleared flags and no connection.
kest_subchannel *kest_subchannel_create(kest_connector *connector,
                                        const kest_subchannel_args *args) {
  kest_subchannel *c = static_cast<kest_subchannel *>(zup_malloc(sizeof(*c)));
  memset(c, 0, sizeof(*c));
  c->ref_pair = kStrongRef;
  c->connector = connector;
  kest_connector_ref(connector);
  c->num_filters = args->filter_count;
  if (c->num_filters > 0) {
    c->filters =
        static_cast<const kest_channel_filter **>(zup_malloc(sizeof(*c->filters) * c->num_filters));
    memcpy(c->filters, args->filters, sizeof(*c->filters) * c->num_filters);
  }
  c->addr = static_cast<struct sockaddr *>(zup_malloc(args->addr_len));
  memcpy(c->addr, args->addr, args->addr_len);
  c->addr_len = args->addr_len;
  kest_pollset_set_init(&c->pollset_set);
  c->initial_connect_string = zup_empty_slice();
  // Receives pointers to the address, its length and the string and may replace them, so it must
  // run after the address has been copied.
  kest_set_initial_connect_string(&c->addr, &c->addr_len, &c->initial_connect_string);
  c->args = kest_channel_args_copy(args->args);
  c->fixed_backoff_ms = FixedBackoffFromArgs(c->args);
  // The cast keeps the low 32 bits of the time, so subchannels created at different moments
  // usually get different jitter.
  c->backoff.jitter_seed = static_cast<uint32_t>(zup_time_to_millis(g_now()));
  c->root_external_state_watcher.next = c->root_external_state_watcher.prev =
      &c->root_external_state_watcher;
  kest_closure_init(&c->attempt_done, OnAttemptDone, c);
  kest_connectivity_state_init(&c->tracker, KEST_CHANNEL_IDLE, "subchannel");
  zup_mu_init(&c->mu);
  return c;
}

void kest_subchannel_ref(kest_subchannel *c) {
  zup_atm old_refs = zup_atm_no_barrier_fetch_add(&c->ref_pair, kStrongRef);
  ZUP_ASSERT((old_refs & STRONG_REF_MASK) != 0);
}

void kest_subchannel_weak_ref(kest_subchannel *c) {
  // Needs no barrier, as the caller already relies on some existing reference; the assertions
  // check the value before the add.
  zup_atm old_refs = zup_atm_no_barrier_fetch_add(&c->ref_pair, 1);
  ZUP_ASSERT(old_refs != 0);
  // A carry out of the weak half would read as a strong reference.
  ZUP_ASSERT((old_refs & kWeakRefMask) != kWeakRefMask);
}

void kest_subchannel_weak_unref(kest_exec_ctx *exec_ctx, kest_subchannel *c) {
  zup_atm old_refs = zup_atm_full_fetch_add(&c->ref_pair, -1);
  ZUP_ASSERT((old_refs & kWeakRefMask) != 0);
  // An old value of 1 means the whole word is now 0, which only one thread can see. Destruction is
  // queued rather than run inside the caller.
  if (old_refs == 1) {
    kest_exec_ctx_enqueue(exec_ctx, kest_closure_create(SubchannelDestroy, c), true, nullptr);
  }
}

void kest_subchannel_unref(kest_exec_ctx *exec_ctx, kest_subchannel *c) {
  // One strong reference becomes a weak one in one step, so the record outlives the
  // disconnection below.
  zup_atm old_refs = zup_atm_full_fetch_add(&c->ref_pair, 1 - kStrongRef);
  ZUP_ASSERT((old_refs & STRONG_REF_MASK) != 0);
  ZUP_ASSERT((old_refs & kWeakRefMask) != kWeakRefMask);
  // With one strong reference the word goes from 0x10000 to 1, the disconnect runs, and the weak
  // unref brings it to 0. With two it goes from 0x20000 to 0x10001 and then 0x10000, without a
  // disconnect.
  if ((old_refs & STRONG_REF_MASK) == kStrongRef) Disconnect(exec_ctx, c);
  kest_subchannel_weak_unref(exec_ctx, c);
}

kest_connectivity_state kest_subchannel_check_connectivity(kest_subchannel *c) {
  zup_mu_lock(&c->mu);
  kest_connectivity_state state = kest_connectivity_state_check(&c->tracker);
  zup_mu_unlock(&c->mu);
  return state;
}

void kest_subchannel_notify_on_state_change(kest_exec_ctx *exec_ctx, kest_subchannel *c,
                                            kest_pollset_set *interested_parties,
                                            kest_connectivity_state *state, kest_closure *notify) {
  if (state == nullptr) {
    zup_mu_lock(&c->mu);
    for (external_state_watcher *w = c->root_external_state_watcher.next;
         w != &c->root_external_state_watcher; w = w->next) {
      // The loop goes on after a match, since one closure may serve several watches.
      if (w->notify == notify) {
        kest_connectivity_state_notify_on_state_change(exec_ctx, &c->tracker, nullptr, &w->closure);
      }
    }
    zup_mu_unlock(&c->mu);
    return;
  }
  external_state_watcher *w = static_cast<external_state_watcher *>(zup_malloc(sizeof(*w)));
  w->subchannel = c;
  w->pollset_set = interested_parties;
  w->notify = notify;
  kest_closure_init(&w->closure, OnExternalStateChanged, w);
  if (interested_parties != nullptr) {
    kest_pollset_set_add_pollset_set(exec_ctx, &c->pollset_set, interested_parties);
  }
  // Taken before the watch is registered, because OnExternalStateChanged releases it.
  kest_subchannel_weak_ref(c);
  zup_mu_lock(&c->mu);
  // Inserts at the tail, just before the sentinel. The old tail is read into w->prev before the
  // last line overwrites it.
  w->next = &c->root_external_state_watcher;
  w->prev = w->next->prev;
  w->next->prev = w->prev->next = w;
  int idle =
      kest_connectivity_state_notify_on_state_change(exec_ctx, &c->tracker, state, &w->closure);
  // Only the first watch starts connecting: the state leaves IDLE before mu is released,
  // and a connection reporting IDLE later is never replaced.
  if (idle && !c->connecting && !c->have_alarm && !c->disconnected &&
      zup_atm_acq_load(&c->connected_subchannel) == 0) {
    kest_subchannel_weak_ref(c);  // held by the attempt
    // Begins a fresh backoff sequence; later attempts step it from OnRetryAlarm.
    kest_subchannel_backoff_begin(&c->backoff, g_now());
    StartAttemptLocked(exec_ctx, c);
    // Returns without unlocking, because StartAttemptLocked has already released mu.
    return;
  }
  zup_mu_unlock(&c->mu);
}

kest_connected_subchannel *kest_subchannel_get_connected_subchannel(kest_subchannel *c) {
  // Pairs with the release store in PublishTransport. The pointer may be cleared right after this
  // load.
  return reinterpret_cast<kest_connected_subchannel *>(zup_atm_acq_load(&c->connected_subchannel));
}

void kest_connected_subchannel_ref(kest_connected_subchannel *con) {
  kest_stream_ref(&stack_of(con)->refcount);
}

void kest_connected_subchannel_unref(kest_exec_ctx *exec_ctx, kest_connected_subchannel *con) {
  kest_stream_unref(exec_ctx, &stack_of(con)->refcount);
}

// Hands the operation to the top filter of the stack, from where it can travel down to the
// transport.
void kest_connected_subchannel_process_transport_op(kest_exec_ctx *exec_ctx,
                                                    kest_connected_subchannel *con,
                                                    kest_transport_op *op) {
  kest_channel_element *top = kest_channel_stack_element(stack_of(con), 0);
  top->filter->start_transport_op(exec_ctx, top, op);
}

void kest_connected_subchannel_notify_on_state_change(kest_exec_ctx *exec_ctx,
                                                      kest_connected_subchannel *con,
                                                      kest_pollset_set *interested_parties,
                                                      kest_connectivity_state *state,
                                                      kest_closure *notify) {
  // The zeroed fields request nothing, so the operation carries only the watch. It lives on this
  // stack frame, whereas state and notify must last until the closure runs.
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.connectivity_state = state;
  op.on_connectivity_state_change = notify;
  op.bind_pollset_set = interested_parties;
  kest_connected_subchannel_process_transport_op(exec_ctx, con, &op);
}

void kest_connected_subchannel_ping(kest_exec_ctx *exec_ctx, kest_connected_subchannel *con,
                                    kest_closure *closure) {
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.send_ping = closure;
  kest_connected_subchannel_process_transport_op(exec_ctx, con, &op);
}

kest_subchannel_call *kest_connected_subchannel_create_call(kest_exec_ctx *exec_ctx,
                                                            kest_connected_subchannel *con,
                                                            kest_pollset *pollset) {
  kest_channel_stack *chanstk = stack_of(con);
  // One allocation holds the record and the call stack, whose size the channel stack has worked
  // out from its filters.
  kest_subchannel_call *call =
      static_cast<kest_subchannel_call *>(zup_malloc(kCallHeaderSize + chanstk->call_stack_size));
  kest_call_stack *callstk = call_stack_of(call);
  call->connection = con;
  kest_connected_subchannel_ref(con);
  // The destroy callback gets the record, not the stack inside it, because the record is where the
  // allocation starts.
  kest_call_stack_init(exec_ctx, chanstk, 1, SubchannelCallDestroy, call, nullptr, nullptr,
                       callstk);
  if (pollset != nullptr) kest_call_stack_set_pollset(exec_ctx, callstk, pollset);
  return call;
}

// The call has no counter of its own: its references are those of the call stack behind the
// record.
void kest_subchannel_call_ref(kest_subchannel_call *call) {
  kest_stream_ref(&call_stack_of(call)->refcount);
}

void kest_subchannel_call_unref(kest_exec_ctx *exec_ctx, kest_subchannel_call *call) {
  kest_stream_unref(exec_ctx, &call_stack_of(call)->refcount);
}

// Enters the call stack at its top element, as transport operations do on the channel stack.
void kest_subchannel_call_process_op(kest_exec_ctx *exec_ctx, kest_subchannel_call *call,
                                     kest_transport_stream_op *op) {
  kest_call_element *top = kest_call_stack_element(call_stack_of(call), 0);
  top->filter->start_transport_stream_op(exec_ctx, top, op);
}

char *kest_subchannel_call_get_peer(kest_exec_ctx *exec_ctx, kest_subchannel_call *call) {
  kest_call_element *top = kest_call_stack_element(call_stack_of(call), 0);
  return top->filter->get_peer(exec_ctx, top);
}

// Borrowed: the stack lives inside the call's allocation and goes with its last reference.
kest_call_stack *kest_subchannel_call_get_call_stack(kest_subchannel_call *call) {
  return call_stack_of(call);
}

void kest_subchannel_set_clock_for_testing(kest_subchannel_clock_fn now) {
  g_now = now != nullptr ? now : RealNow;
}

void kest_subchannel_set_timer_for_testing(kest_subchannel_timer_fn timer_init) {
  g_timer_init = timer_init != nullptr ? timer_init : kest_timer_init;
}
