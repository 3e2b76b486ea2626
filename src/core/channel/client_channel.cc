/*
 * Finds a connected subchannel for each call of a client channel, using the load balancing policy
 * that the resolver's latest configuration supplied. The first pick, or a request to connect,
 * starts the resolver; picks made before a policy exists wait in a list. Each configuration that
 * arrives swaps the policy, releases the waiters and asks for the next one, while a watch on the
 * current policy copies its state into the channel's tracker. mu_config guards the resolver, the
 * policy, the flags and both lists, and strong references are dropped after it is unlocked. Every
 * pending resolver request, policy watch and external watch holds a reference on the channel
 * stack, because channel_data lies in that stack's memory.
 */
#include "src/core/channel/client_channel.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/channel/subchannel_call_holder.h"
#include "src/core/client_config/client_config.h"
#include "src/core/iomgr/pollset_set.h"
#include "src/core/transport/connectivity_state.h"

namespace {

struct channel_data {
  kest_resolver *resolver; /* NULL before set_resolver and after disconnection */
  // Set once and not cleared again. It keeps a second pick from issuing another request while one
  // is pending; later requests come from OnConfigChanged.
  int started_resolving;
  zup_mu mu_config;
  kest_lb_policy *lb_policy;
  // Written by the resolver between a request and its callback, and read by OnConfigChanged
  // without the lock. That works because one request at most is outstanding.
  kest_client_config *incoming_configuration;
  // Holds the closures embedded in continue_picking_args and nothing else: the cancel scan casts
  // each closure's arg to that type.
  kest_closure_list waiting_for_config_closures;
  kest_closure on_config_changed;
  kest_connectivity_state_tracker state_tracker;
  // Remembers a request to connect made while there was no policy; the first policy to arrive uses
  // it up.
  int exit_idle_when_lb_policy_arrives;
  kest_channel_stack *owning_stack;
  // The pollsets of bound transport operations and external watchers. The current policy's own set
  // is linked with it, and the link must be undone whenever the policy is dropped.
  kest_pollset_set interested_parties;
  struct external_connectivity_watcher *external_watchers; /* under mu_config */
};

// The whole call data is the holder, so the filter table can name the holder's functions directly.
typedef kest_subchannel_call_holder call_data;

/* A pick waiting for the first policy. */
struct continue_picking_args {
  kest_metadata_batch *initial_metadata;
  // The address also identifies the pick: a cancel passes the same pointer.
  kest_connected_subchannel **connected_subchannel; /* NULL once cancelled */
  kest_closure *on_ready;
  kest_call_element *elem;
  kest_closure closure;
};

struct lb_policy_connectivity_watcher {
  channel_data *chand;
  kest_closure on_changed;
  // The state already known when the watch starts, and the new state when it fires.
  kest_connectivity_state state;
  kest_lb_policy *lb_policy; /* one weak reference */
};

// One pending watch from outside the channel. It is listed so that a cancel can find it by its
// on_complete pointer.
struct external_connectivity_watcher {
  channel_data *chand;
  kest_pollset *pollset;
  kest_closure *on_complete;
  kest_closure my_closure;
  external_connectivity_watcher *next;
};

void StackRef(channel_data *chand) { kest_stream_ref(&chand->owning_stack->refcount); }
void StackUnref(kest_exec_ctx *exec_ctx, channel_data *chand) {
  kest_stream_unref(exec_ctx, &chand->owning_stack->refcount);
}

// Asks for the next configuration; the stack reference lives until it arrives.
void RequestNextLocked(kest_exec_ctx *exec_ctx, channel_data *chand) {
  StackRef(chand);
  // Both incoming_configuration and on_config_changed are single slots, so the previous request
  // must have completed before this is called.
  kest_resolver_next(exec_ctx, chand->resolver, &chand->incoming_configuration,
                     &chand->on_config_changed);
}

void StartResolvingLocked(kest_exec_ctx *exec_ctx, channel_data *chand) {
  chand->started_resolving = 1;
  RequestNextLocked(exec_ctx, chand);
}

// Runs the waiting picks: with their own flags (they pick again) or, when no policy
// can come any more, all with success 0 (their calls fail).
void FlushWaitersLocked(kest_exec_ctx *exec_ctx, channel_data *chand, bool fail) {
  if (!fail) {
    kest_exec_ctx_enqueue_list(exec_ctx, &chand->waiting_for_config_closures, nullptr);
    return;
  }
  kest_closure *c = chand->waiting_for_config_closures.head;
  chand->waiting_for_config_closures.head = chand->waiting_for_config_closures.tail = nullptr;
  while (c != nullptr) {
    // Read before the enqueue, which may link the closure into another list.
    kest_closure *next = kest_closure_next(c);
    kest_exec_ctx_enqueue(exec_ctx, c, false, nullptr);
    c = next;
  }
}

void OnLbPolicyStateChanged(kest_exec_ctx *exec_ctx, void *arg, bool);

void WatchLbPolicyLocked(kest_exec_ctx *exec_ctx, channel_data *chand, kest_lb_policy *lb_policy,
                         kest_connectivity_state current_state) {
  lb_policy_connectivity_watcher *w =
      static_cast<lb_policy_connectivity_watcher *>(zup_malloc(sizeof(*w)));
  StackRef(chand);
  w->chand = chand;
  kest_closure_init(&w->on_changed, OnLbPolicyStateChanged, w);
  w->state = current_state;
  w->lb_policy = lb_policy;
  // Keeps the record (not the policy's service) until this watch comes back, so the
  // comparison with the current policy below is never made against freed memory.
  kest_lb_policy_weak_ref(lb_policy);
  // The watch reports one change. To go on watching, OnLbPolicyStateChanged makes a new record
  // with its own references.
  kest_lb_policy_notify_on_state_change(exec_ctx, lb_policy, &w->state, &w->on_changed);
}

// Publishes a state change if it comes from the current policy. When policy A has been replaced by
// B while A's watch was pending, the pointers differ, so nothing is published and the watch merely
// gives back its references.
void OnLbPolicyStateChanged(kest_exec_ctx *exec_ctx, void *arg, bool) {
  lb_policy_connectivity_watcher *w = static_cast<lb_policy_connectivity_watcher *>(arg);
  channel_data *chand = w->chand;
  kest_lb_policy *to_unref = nullptr;
  zup_mu_lock(&chand->mu_config);
  if (w->lb_policy == chand->lb_policy) {
    kest_connectivity_state publish = w->state;
    // A policy that failed for good is dropped while the resolver lives, and the channel reports a
    // transient failure, since a later configuration can bring a new policy. New picks then join
    // the waiting list. Without a resolver the fatal state is published unchanged.
    if (w->state == KEST_CHANNEL_FATAL_FAILURE && chand->resolver != nullptr) {
      kest_resolver_channel_saw_error(exec_ctx, chand->resolver);
      kest_pollset_set_del_pollset_set(exec_ctx, &chand->lb_policy->interested_parties,
                                       &chand->interested_parties);
      to_unref = chand->lb_policy;
      chand->lb_policy = nullptr;
      publish = KEST_CHANNEL_TRANSIENT_FAILURE;
    }
    kest_connectivity_state_set(exec_ctx, &chand->state_tracker, publish, "lb_changed");
    // A fatal state is final, so no new watch follows it.
    if (w->state != KEST_CHANNEL_FATAL_FAILURE) {
      WatchLbPolicyLocked(exec_ctx, chand, w->lb_policy, w->state);
    }
  }
  zup_mu_unlock(&chand->mu_config);
  // Released after unlocking, so that whatever the release sets off does not run under mu_config.
  if (to_unref != nullptr) kest_lb_policy_unref(exec_ctx, to_unref);
  kest_lb_policy_weak_unref(exec_ctx, w->lb_policy);
  StackUnref(exec_ctx, chand);
  zup_free(w);
}

// Handles one answer from the resolver in three stages: take the policy out of the configuration,
// install it under the lock, then do the work that must not hold the lock. The old policy is
// replaced even when the new configuration has none.
void OnConfigChanged(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  channel_data *chand = static_cast<channel_data *>(arg);
  kest_lb_policy *lb_policy = nullptr;
  // Published when the configuration brings no policy but the resolver is still there: a later one
  // may do better, so the state is not fatal.
  kest_connectivity_state state = KEST_CHANNEL_TRANSIENT_FAILURE;
  if (chand->incoming_configuration != nullptr) {
    lb_policy = kest_client_config_get_lb_policy(chand->incoming_configuration);
    if (lb_policy != nullptr) {
      kest_lb_policy_ref(lb_policy);  // the channel's
      kest_lb_policy_ref(lb_policy);  // this step's
      state = kest_lb_policy_check_connectivity(lb_policy);
    }
    // The policy has its own two references by now, so releasing the configuration cannot take it
    // away.
    kest_client_config_unref(exec_ctx, chand->incoming_configuration);
  }
  chand->incoming_configuration = nullptr;
  if (lb_policy != nullptr) {
    // Linked before the policy becomes visible in chand, so that a disconnect that removes it
    // finds a link to undo.
    kest_pollset_set_add_pollset_set(exec_ctx, &lb_policy->interested_parties,
                                     &chand->interested_parties);
  }

  bool exit_idle = false;
  kest_resolver *destroy_resolver = nullptr;
  zup_mu_lock(&chand->mu_config);
  kest_lb_policy *old_lb_policy = chand->lb_policy;
  chand->lb_policy = lb_policy;
  if (lb_policy != nullptr && chand->exit_idle_when_lb_policy_arrives) {
    exit_idle = true;
    chand->exit_idle_when_lb_policy_arrives = 0;
  }
  // A NULL resolver here means that the channel was disconnected while the request was pending; it
  // is then treated like a resolver that has ended.
  if (success && chand->resolver != nullptr) {
    // Without a policy the waiters stay in the list for the next configuration, as running them
    // now would just put them back.
    if (lb_policy != nullptr) FlushWaitersLocked(exec_ctx, chand, false);
    kest_connectivity_state_set(exec_ctx, &chand->state_tracker, state, "new_lb+resolver");
    if (lb_policy != nullptr) WatchLbPolicyLocked(exec_ctx, chand, lb_policy, state);
    RequestNextLocked(exec_ctx, chand);
  } else {
    destroy_resolver = chand->resolver;
    chand->resolver = nullptr;
    kest_connectivity_state_set(exec_ctx, &chand->state_tracker, KEST_CHANNEL_FATAL_FAILURE,
                                "resolver_gone");
    // If the last answer still brought a policy the waiters may pick from it; otherwise nothing is
    // left to wait for and they fail.
    FlushWaitersLocked(exec_ctx, chand, lb_policy == nullptr);
  }
  zup_mu_unlock(&chand->mu_config);

  // Runs on this step's own reference, because a disconnect on another thread may already have
  // dropped the channel's.
  if (exit_idle) kest_lb_policy_exit_idle(exec_ctx, lb_policy);
  if (destroy_resolver != nullptr) {
    kest_resolver_shutdown(exec_ctx, destroy_resolver);
    kest_resolver_unref(exec_ctx, destroy_resolver);
  }
  if (old_lb_policy != nullptr) {
    kest_pollset_set_del_pollset_set(exec_ctx, &old_lb_policy->interested_parties,
                                     &chand->interested_parties);
    kest_lb_policy_unref(exec_ctx, old_lb_policy);
  }
  if (lb_policy != nullptr) kest_lb_policy_unref(exec_ctx, lb_policy);
  StackUnref(exec_ctx, chand);  // the finished next's
}

int cc_pick_subchannel(kest_exec_ctx *exec_ctx, void *arg, kest_metadata_batch *initial_metadata,
                       kest_connected_subchannel **connected_subchannel, kest_closure *on_ready);

// Resumes one waiting pick after a flush. The retry can find the policy gone again and queue a new
// record, so this one is freed on every path.
void ContinuePicking(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  continue_picking_args *cpa = static_cast<continue_picking_args *>(arg);
  if (cpa->connected_subchannel == nullptr) {
    // Cancelled: on_ready was already queued.
  } else if (!success) {
    kest_exec_ctx_enqueue(exec_ctx, cpa->on_ready, false, nullptr);
  } else if (cc_pick_subchannel(exec_ctx, cpa->elem, cpa->initial_metadata,
                                cpa->connected_subchannel, cpa->on_ready)) {
    // A return of 1 means that the pick ended without using on_ready, so it is queued here. After
    // a return of 0 it is left to whoever completes the pick.
    kest_exec_ctx_enqueue(exec_ctx, cpa->on_ready, true, nullptr);
  }
  zup_free(cpa);
}

// Starts a pick, or cancels one when initial_metadata is NULL. Returns 1 when finished at once,
// with the result in *connected_subchannel and on_ready unused, and 0 when on_ready will report
// later. The choice goes from the current policy, to immediate failure without a resolver, to
// waiting for a configuration.
int cc_pick_subchannel(kest_exec_ctx *exec_ctx, void *arg, kest_metadata_batch *initial_metadata,
                       kest_connected_subchannel **connected_subchannel, kest_closure *on_ready) {
  kest_call_element *elem = static_cast<kest_call_element *>(arg);
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  call_data *calld = static_cast<call_data *>(elem->call_data);
  ZUP_ASSERT(connected_subchannel);

  zup_mu_lock(&chand->mu_config);
  if (initial_metadata == nullptr) {
    // The pick may be with the policy or still in the waiting list, so both places are searched.
    if (chand->lb_policy != nullptr) {
      kest_lb_policy_cancel_pick(exec_ctx, chand->lb_policy, connected_subchannel);
    }
    for (kest_closure *c = chand->waiting_for_config_closures.head; c != nullptr;
         c = kest_closure_next(c)) {
      continue_picking_args *cpa = static_cast<continue_picking_args *>(c->arg);
      if (cpa->connected_subchannel == connected_subchannel) {
        // The entry is marked rather than unlinked. ContinuePicking later sees the NULL, skips
        // on_ready and frees the record, so on_ready is not queued twice.
        cpa->connected_subchannel = nullptr;
        kest_exec_ctx_enqueue(exec_ctx, cpa->on_ready, false, nullptr);
      }
    }
    zup_mu_unlock(&chand->mu_config);
    return 1;
  }
  if (chand->lb_policy != nullptr) {
    kest_lb_policy *lb_policy = chand->lb_policy;
    // The pick runs outside the lock, and this reference keeps the policy alive if a new
    // configuration replaces it meanwhile.
    kest_lb_policy_ref(lb_policy);
    zup_mu_unlock(&chand->mu_config);
    int r = kest_lb_policy_pick(exec_ctx, lb_policy, calld->pollset, initial_metadata,
                                connected_subchannel, on_ready);
    kest_lb_policy_unref(exec_ctx, lb_policy);
    return r;
  }
  if (chand->resolver == nullptr) {
    // Neither a policy nor a resolver that could bring one: fail now.
    zup_mu_unlock(&chand->mu_config);
    *connected_subchannel = nullptr;
    return 1;
  }
  // Resolution is lazy: an unused channel issues no request until a pick or a connect needs one.
  if (!chand->started_resolving) StartResolvingLocked(exec_ctx, chand);
  continue_picking_args *cpa = static_cast<continue_picking_args *>(zup_malloc(sizeof(*cpa)));
  cpa->initial_metadata = initial_metadata;
  cpa->connected_subchannel = connected_subchannel;
  cpa->on_ready = on_ready;
  cpa->elem = elem;
  kest_closure_init(&cpa->closure, ContinuePicking, cpa);
  // The true is the success flag that a normal flush hands to ContinuePicking; a failing flush
  // overrides it with false.
  kest_closure_list_add(&chand->waiting_for_config_closures, &cpa->closure, true);
  zup_mu_unlock(&chand->mu_config);
  return 0;
}

// Handles the whole operation here, since no element follows this one. The order matters: a watch
// is registered before a disconnect in the same op changes the state, and a ping still reaches the
// policy that the disconnect is about to drop.
void cc_start_transport_op(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                           kest_transport_op *op) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  // Queued before op is read, so this relies on the closure running after this function has
  // finished with op.
  kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
  ZUP_ASSERT(op->set_accept_stream == NULL);
  if (op->bind_pollset != nullptr) {
    kest_pollset_set_add_pollset(exec_ctx, &chand->interested_parties, op->bind_pollset);
  }

  kest_resolver *destroy_resolver = nullptr;
  kest_lb_policy *unref_lb_policy = nullptr;
  zup_mu_lock(&chand->mu_config);
  if (op->on_connectivity_state_change != nullptr) {
    kest_connectivity_state_notify_on_state_change(
        exec_ctx, &chand->state_tracker, op->connectivity_state, op->on_connectivity_state_change);
    op->on_connectivity_state_change = nullptr;
    op->connectivity_state = nullptr;
  }
  if (op->send_ping != nullptr) {
    // Without a policy there is no connection to ping, so the ping completes with success false.
    if (chand->lb_policy == nullptr) {
      kest_exec_ctx_enqueue(exec_ctx, op->send_ping, false, nullptr);
    } else {
      kest_lb_policy_ping_one(exec_ctx, chand->lb_policy, op->send_ping);
    }
    op->send_ping = nullptr;
  }
  if (op->disconnect) {
    // Whoever clears the resolver also publishes the fatal state, so a repeated disconnect has
    // nothing to set. A request still pending completes later and finds the NULL.
    if (chand->resolver != nullptr) {
      kest_connectivity_state_set(exec_ctx, &chand->state_tracker, KEST_CHANNEL_FATAL_FAILURE,
                                  "disconnect");
      destroy_resolver = chand->resolver;
      chand->resolver = nullptr;
    }
    if (chand->lb_policy != nullptr) {
      kest_pollset_set_del_pollset_set(exec_ctx, &chand->lb_policy->interested_parties,
                                       &chand->interested_parties);
      unref_lb_policy = chand->lb_policy;
      chand->lb_policy = nullptr;
    }
    // No configuration can come any more: waiting calls fail instead of hanging.
    FlushWaitersLocked(exec_ctx, chand, true);
  }
  zup_mu_unlock(&chand->mu_config);
  if (destroy_resolver != nullptr) {
    kest_resolver_shutdown(exec_ctx, destroy_resolver);
    kest_resolver_unref(exec_ctx, destroy_resolver);
  }
  if (unref_lb_policy != nullptr) kest_lb_policy_unref(exec_ctx, unref_lb_policy);
}

void init_call_elem(kest_exec_ctx *, kest_call_element *elem, const kest_call_element_args *args) {
  // elem is the argument that the holder hands back to cc_pick_subchannel, which reads both the
  // channel and the call data from it.
  kest_subchannel_call_holder_init(static_cast<call_data *>(elem->call_data), cc_pick_subchannel,
                                   elem, args->call_stack);
}

void init_channel_elem(kest_exec_ctx *, kest_channel_element *elem,
                       kest_channel_element_args *args) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  // The block arrives uninitialised. Zeroing gives NULL pointers, empty lists and cleared flags;
  // the resolver comes later through kest_client_channel_set_resolver.
  memset(chand, 0, sizeof(*chand));
  // Operations are not passed on from here, and kest_client_channel_set_resolver looks for this
  // filter in the last element.
  ZUP_ASSERT(args->is_last);
  ZUP_ASSERT(elem->filter == &kest_client_channel_filter);
  zup_mu_init(&chand->mu_config);
  kest_closure_init(&chand->on_config_changed, OnConfigChanged, chand);
  chand->owning_stack = args->channel_stack;
  kest_connectivity_state_init(&chand->state_tracker, KEST_CHANNEL_IDLE, "client_channel");
  kest_pollset_set_init(&chand->interested_parties);
}

// Needs no lock: pending requests and watches hold stack references, so none is left once the
// stack is destroyed. The resolver and policy are still set here if no disconnect came first.
void destroy_channel_elem(kest_exec_ctx *exec_ctx, kest_channel_element *elem) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  if (chand->resolver != nullptr) {
    kest_resolver_shutdown(exec_ctx, chand->resolver);
    kest_resolver_unref(exec_ctx, chand->resolver);
  }
  if (chand->lb_policy != nullptr) {
    // The link must be undone before the channel's pollset set is destroyed below.
    kest_pollset_set_del_pollset_set(exec_ctx, &chand->lb_policy->interested_parties,
                                     &chand->interested_parties);
    kest_lb_policy_unref(exec_ctx, chand->lb_policy);
  }
  kest_connectivity_state_destroy(exec_ctx, &chand->state_tracker);
  kest_pollset_set_destroy(&chand->interested_parties);
  zup_mu_destroy(&chand->mu_config);
}

// Cleans up a watch that fired or was cancelled, then calls the user's closure directly. The
// record leaves the list first, so a cancel cannot find it once freed, and chand is not touched
// after the stack reference is given back.
void OnExternalWatchComplete(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  external_connectivity_watcher *w = static_cast<external_connectivity_watcher *>(arg);
  kest_closure *follow_up = w->on_complete;
  zup_mu_lock(&w->chand->mu_config);
  // link points at the pointer that leads to the current record, so removing the head needs no
  // special case.
  for (external_connectivity_watcher **link = &w->chand->external_watchers; *link != nullptr;
       link = &(*link)->next) {
    if (*link == w) {
      *link = w->next;
      break;
    }
  }
  zup_mu_unlock(&w->chand->mu_config);
  if (w->pollset != nullptr) {
    kest_pollset_set_del_pollset(exec_ctx, &w->chand->interested_parties, w->pollset);
  }
  StackUnref(exec_ctx, w->chand);
  zup_free(w);
  follow_up->cb(exec_ctx, follow_up->arg, success);
}

}  // namespace

// The initialisers are positional and must follow the field order of kest_channel_filter. Stream
// operations go to the call holder, transport operations to this filter.
const kest_channel_filter kest_client_channel_filter = {
    kest_subchannel_call_holder_start_transport_stream_op,
    cc_start_transport_op,
    sizeof(call_data),
    init_call_elem,
    kest_subchannel_call_holder_set_pollset,
    kest_subchannel_call_holder_destroy_call_elem,
    sizeof(channel_data),
    init_channel_elem,
    destroy_channel_elem,
    kest_subchannel_call_holder_get_peer_of_elem,
    "client-channel",
};

void kest_client_channel_set_resolver(kest_exec_ctx *exec_ctx, kest_channel_stack *stack,
                                      kest_resolver *resolver) {
  kest_channel_element *elem = kest_channel_stack_last_element(stack);
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  zup_mu_lock(&chand->mu_config);
  ZUP_ASSERT(!chand->resolver);
  chand->resolver = resolver;
  // The channel takes its own reference; the caller keeps the one it had.
  kest_resolver_ref(resolver);
  // Starts at once if someone has already asked to connect; otherwise the first pick or connect
  // request does it.
  if ((!kest_closure_list_empty(chand->waiting_for_config_closures) ||
       chand->exit_idle_when_lb_policy_arrives) &&
      !chand->started_resolving) {
    StartResolvingLocked(exec_ctx, chand);
  }
  zup_mu_unlock(&chand->mu_config);
}

// Returns the state read before any attempt to connect, so an idle channel yields
// KEST_CHANNEL_IDLE even when this call wakes it.
kest_connectivity_state kest_client_channel_check_connectivity_state(kest_exec_ctx *exec_ctx,
                                                                     kest_channel_element *elem,
                                                                     int try_to_connect) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  zup_mu_lock(&chand->mu_config);
  kest_connectivity_state out = kest_connectivity_state_check(&chand->state_tracker);
  if (out == KEST_CHANNEL_IDLE && try_to_connect) {
    if (chand->lb_policy != nullptr) {
      kest_lb_policy_exit_idle(exec_ctx, chand->lb_policy);
    } else {
      // Kept even when there is no resolver yet: kest_client_channel_set_resolver checks the flag
      // and starts resolving then.
      chand->exit_idle_when_lb_policy_arrives = 1;
      if (!chand->started_resolving && chand->resolver != nullptr) {
        StartResolvingLocked(exec_ctx, chand);
      }
    }
  }
  zup_mu_unlock(&chand->mu_config);
  return out;
}

void kest_client_channel_watch_connectivity_state(kest_exec_ctx *exec_ctx,
                                                  kest_channel_element *elem, kest_pollset *pollset,
                                                  kest_connectivity_state *state,
                                                  kest_closure *on_complete) {
  channel_data *chand = static_cast<channel_data *>(elem->channel_data);
  if (state == nullptr) {
    // A cancel: the watch, when still registered, completes with success 0. One that
    // already fired is left to finish as it is.
    zup_mu_lock(&chand->mu_config);
    for (external_connectivity_watcher *w = chand->external_watchers; w != nullptr; w = w->next) {
      if (w->on_complete == on_complete) {
        // The NULL state asks the tracker to cancel my_closure, not the caller's on_complete, so
        // OnExternalWatchComplete still runs and releases the record.
        kest_connectivity_state_notify_on_state_change(exec_ctx, &chand->state_tracker, nullptr,
                                                       &w->my_closure);
        break;
      }
    }
    zup_mu_unlock(&chand->mu_config);
    return;
  }
  external_connectivity_watcher *w =
      static_cast<external_connectivity_watcher *>(zup_malloc(sizeof(*w)));
  w->chand = chand;
  w->pollset = pollset;
  w->on_complete = on_complete;
  kest_closure_init(&w->my_closure, OnExternalWatchComplete, w);
  if (pollset != nullptr) {
    kest_pollset_set_add_pollset(exec_ctx, &chand->interested_parties, pollset);
  }
  // The reference is taken and the record filled in before registration, as the closure may fire
  // as soon as the tracker has it.
  StackRef(chand);
  zup_mu_lock(&chand->mu_config);
  // Listing and registering happen under one lock, so a cancel sees both or neither, and a
  // completion on another thread waits until the record is in the list.
  w->next = chand->external_watchers;
  chand->external_watchers = w;
  kest_connectivity_state_notify_on_state_change(exec_ctx, &chand->state_tracker, state,
                                                 &w->my_closure);
  zup_mu_unlock(&chand->mu_config);
}
