/*
 * Hands picks to the ready subchannels in turn. The first pick or an exit-idle call sets one watch
 * per subchannel, and rr_connectivity_changed handles each report: it adds a READY subchannel to a
 * circular list, takes a failed one out and sets the watch again. rr_pick uses the node after
 * ready_list_last_pick and moves that position on, or queues the pick until a subchannel becomes
 * ready. Picks take mu as well, since each one moves the shared position. Every watch holds a weak
 * policy reference, dropped when that watch ends.
 */
#include "src/core/client_config/lb_policies/round_robin.h"

#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/client_config/lb_policies/policy_helpers.h"
#include "src/core/transport/connectivity_state.h"

namespace {

struct round_robin_lb_policy;

/* A node of the circular list of ready subchannels. The sentinel has no subchannel. */
struct ready_list {
  ready_list *next;
  ready_list *prev;
  // Borrowed: the node takes no reference of its own and relies on the one in subchannel_data.
  kest_subchannel *subchannel;
};

// The argument of its own watch closure. It is allocated separately, so its address stays valid
// when the subchannels array is compacted.
struct subchannel_data {
  // Always its slot in the policy's subchannels array, so removal needs no search; rewritten when
  // the entry is moved.
  size_t index;
  round_robin_lb_policy *policy;
  kest_subchannel *subchannel; /* one strong reference */
  kest_closure connectivity_changed_closure;
  // NULL while the subchannel has no node in the ready list.
  ready_list *ready_list_node;
  kest_connectivity_state connectivity_state;
};

struct round_robin_lb_policy {
  // Must stay the first member, because rr_of casts the base pointer to this struct.
  kest_lb_policy base;
  size_t num_subchannels;
  subchannel_data **subchannels;
  zup_mu mu;
  int started_picking;
  int shutdown;
  kest_lb_pending_pick *pending_picks;
  kest_connectivity_state_tracker state_tracker;
  /* Sentinel; next and prev are NULL while no subchannel is ready. */
  struct ready_list ready_list;
  // The node picked last, or the sentinel at the start and after that node was removed. It is
  // never NULL.
  struct ready_list *ready_list_last_pick;
};

round_robin_lb_policy *rr_of(kest_lb_policy *pol) {
  return reinterpret_cast<round_robin_lb_policy *>(pol);
}

// The node after the last pick, skipping the sentinel; NULL when none is ready.
ready_list *PeekNextConnectedLocked(round_robin_lb_policy *p) {
  ready_list *selected = p->ready_list_last_pick->next;
  // With A and B ready and B picked last, the next node is the sentinel, so one more step leads to
  // A.
  if (selected == &p->ready_list) {
    ZUP_ASSERT(selected->subchannel == NULL);
    selected = selected->next;  // NULL only while the list is empty
  }
  if (selected != nullptr) ZUP_ASSERT(selected->subchannel != NULL);
  return selected;
}

// Takes the same steps as PeekNextConnectedLocked, so calling both under one hold of mu moves the
// position to the node just peeked.
void AdvanceLastPickedLocked(round_robin_lb_policy *p) {
  if (p->ready_list_last_pick->next != nullptr) {
    p->ready_list_last_pick = p->ready_list_last_pick->next;
    if (p->ready_list_last_pick == &p->ready_list) {
      p->ready_list_last_pick = p->ready_list_last_pick->next;
    }
  } else {
    // Nodes in the list have a non-NULL next, so NULL here means an empty list, and then the
    // position can only be the sentinel.
    ZUP_ASSERT(p->ready_list_last_pick == &p->ready_list);
  }
}

ready_list *AddConnectedLocked(round_robin_lb_policy *p, kest_subchannel *subchannel) {
  ready_list *node = static_cast<ready_list *>(zup_malloc(sizeof(*node)));
  node->subchannel = subchannel;
  node->next = &p->ready_list;
  // The new node goes in at the tail, just before the sentinel. The first one is linked to the
  // sentinel on both sides, which turns the NULL links into a ring.
  if (p->ready_list.prev == nullptr) {
    node->prev = &p->ready_list;
    p->ready_list.next = node;
  } else {
    node->prev = p->ready_list.prev;
    p->ready_list.prev->next = node;
  }
  p->ready_list.prev = node;
  return node;
}

void RemoveDisconnectedLocked(round_robin_lb_policy *p, ready_list *node) {
  // A subchannel that fails before it was ever ready has no node.
  if (node == nullptr) return;
  // Moves the position off the node before it is freed; the next pick then starts again at the
  // head of the list.
  if (node == p->ready_list_last_pick) p->ready_list_last_pick = &p->ready_list;
  // The only node: the links go back to NULL, which is how the other functions recognize an empty
  // list. Plain unlinking would leave the sentinel pointing at itself.
  if (node->next == &p->ready_list && node->prev == &p->ready_list) {
    ZUP_ASSERT(p->ready_list.next == node);
    ZUP_ASSERT(p->ready_list.prev == node);
    p->ready_list.next = nullptr;
    p->ready_list.prev = nullptr;
  } else {
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  zup_free(node);
}

void rr_destroy(kest_exec_ctx *exec_ctx, kest_lb_policy *pol) {
  round_robin_lb_policy *p = rr_of(pol);
  for (size_t i = 0; i < p->num_subchannels; i++) {
    kest_subchannel_unref(exec_ctx, p->subchannels[i]->subchannel);
    zup_free(p->subchannels[i]);
  }
  kest_connectivity_state_destroy(exec_ctx, &p->state_tracker);
  zup_free(p->subchannels);
  // An empty list has a NULL next rather than a ring, so the walk to the sentinel must not start.
  if (p->ready_list.next != nullptr) {
    ready_list *node = p->ready_list.next;
    while (node != &p->ready_list) {
      ready_list *next = node->next;
      zup_free(node);
      node = next;
    }
  }
  zup_mu_destroy(&p->mu);
  zup_free(p);
}

void rr_shutdown(kest_exec_ctx *exec_ctx, kest_lb_policy *pol) {
  round_robin_lb_policy *p = rr_of(pol);
  zup_mu_lock(&p->mu);
  // Set under mu before the watches are cancelled, so their closures neither handle the state nor
  // watch again.
  p->shutdown = 1;
  kest_lb_pending_picks_serve(exec_ctx, pol, &p->pending_picks, nullptr);
  kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_FATAL_FAILURE, "shutdown");
  // The cancelled watches see shutdown and release their references.
  for (size_t i = 0; i < p->num_subchannels; i++) {
    subchannel_data *sd = p->subchannels[i];
    kest_subchannel_notify_on_state_change(exec_ctx, sd->subchannel, nullptr, nullptr,
                                           &sd->connectivity_changed_closure);
  }
  zup_mu_unlock(&p->mu);
}

// Sets the next watch for one subchannel. Its closure is reused, so the previous watch must have
// reported before this is called again.
void WatchLocked(kest_exec_ctx *exec_ctx, subchannel_data *sd) {
  kest_subchannel_notify_on_state_change(
      exec_ctx, sd->subchannel, &sd->policy->base.interested_parties, &sd->connectivity_state,
      &sd->connectivity_changed_closure);
}

// Needs mu held; the callers test started_picking, so it runs once. Each subchannel gets its own
// watch and weak reference: 3 subchannels take 3 references.
void StartPickingLocked(kest_exec_ctx *exec_ctx, round_robin_lb_policy *p) {
  p->started_picking = 1;
  zup_log(ZUP_DEBUG, "LB_POLICY: p=%p num_subchannels=%d", static_cast<void *>(p),
          static_cast<int>(p->num_subchannels));
  for (size_t i = 0; i < p->num_subchannels; i++) {
    subchannel_data *sd = p->subchannels[i];
    sd->connectivity_state = KEST_CHANNEL_IDLE;
    kest_lb_policy_weak_ref(&p->base);  // held by this watch
    WatchLocked(exec_ctx, sd);
  }
}

void rr_exit_idle(kest_exec_ctx *exec_ctx, kest_lb_policy *pol) {
  round_robin_lb_policy *p = rr_of(pol);
  zup_mu_lock(&p->mu);
  if (!p->started_picking && !p->shutdown) StartPickingLocked(exec_ctx, p);
  zup_mu_unlock(&p->mu);
}

// A new reference to the node's connection for a pick. A ready node's subchannel keeps
// its connection until the policy lets it go, which needs mu.
kest_connected_subchannel *ReffedConnectionLocked(ready_list *node) {
  kest_connected_subchannel *con = kest_subchannel_get_connected_subchannel(node->subchannel);
  ZUP_ASSERT(con != NULL);
  kest_connected_subchannel_ref(con);
  return con;
}

int rr_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *pol, kest_pollset *pollset,
            kest_metadata_batch *, kest_connected_subchannel **target, kest_closure *on_complete) {
  round_robin_lb_policy *p = rr_of(pol);
  zup_mu_lock(&p->mu);
  ready_list *selected = PeekNextConnectedLocked(p);
  if (selected != nullptr) {
    *target = ReffedConnectionLocked(selected);
    // With A, B and C ready in that order, successive picks get A, B, C and then A again.
    AdvanceLastPickedLocked(p);
    zup_mu_unlock(&p->mu);
    return 1;
  }
  // Checked before starting or queueing, because the shutdown has already ended the pending picks
  // and a new one would be left waiting.
  if (p->shutdown) {
    zup_mu_unlock(&p->mu);
    *target = nullptr;
    return 1;
  }
  if (!p->started_picking) StartPickingLocked(exec_ctx, p);
  kest_lb_pending_pick_push(exec_ctx, pol, &p->pending_picks, pollset, target, on_complete);
  zup_mu_unlock(&p->mu);
  return 0;
}

// Drops the record of a subchannel that failed for good; false when none is left.
bool RemoveSubchannelLocked(kest_exec_ctx *exec_ctx, round_robin_lb_policy *p,
                            subchannel_data *sd) {
  // The last entry moves into the gap and learns its new slot: removing index 1 of 4 puts entry 3
  // at index 1 and leaves 3. If sd is the last entry, it is assigned to itself and cut off. sd is
  // freed, so the caller must not use it afterwards.
  size_t last = p->num_subchannels - 1;
  p->subchannels[sd->index] = p->subchannels[last];
  p->subchannels[sd->index]->index = sd->index;
  p->num_subchannels = last;
  kest_subchannel_unref(exec_ctx, sd->subchannel);
  zup_free(sd);
  return p->num_subchannels > 0;
}

void rr_connectivity_changed(kest_exec_ctx *exec_ctx, void *arg, bool) {
  subchannel_data *sd = static_cast<subchannel_data *>(arg);
  // Copied out first, because sd may be freed below while p is still needed for the unlock and the
  // unref.
  round_robin_lb_policy *p = sd->policy;
  bool keep_watching = false;
  zup_mu_lock(&p->mu);
  if (!p->shutdown) {
    switch (sd->connectivity_state) {
      case KEST_CHANNEL_READY: {
        kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_READY,
                                    "connecting_ready");
        sd->ready_list_node = AddConnectedLocked(p, sd->subchannel);
        // All waiting picks go to this one connection; the rotation moves on by a single step,
        // however many were waiting.
        if (p->pending_picks != nullptr) {
          ready_list *selected = PeekNextConnectedLocked(p);
          AdvanceLastPickedLocked(p);
          kest_connected_subchannel *con =
              kest_subchannel_get_connected_subchannel(selected->subchannel);
          kest_lb_pending_picks_serve(exec_ctx, &p->base, &p->pending_picks, con);
        }
        keep_watching = true;
        break;
      }
      case KEST_CHANNEL_TRANSIENT_FAILURE:
        RemoveDisconnectedLocked(p, sd->ready_list_node);
        sd->ready_list_node = nullptr;
        kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_TRANSIENT_FAILURE,
                                    "connecting_transient_failure");
        keep_watching = true;
        break;
      case KEST_CHANNEL_FATAL_FAILURE:
        // The node has to go before the record, as its address is known only through sd.
        RemoveDisconnectedLocked(p, sd->ready_list_node);
        if (RemoveSubchannelLocked(exec_ctx, p, sd)) {
          kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_TRANSIENT_FAILURE,
                                      "subchannel_failed");
        } else {
          kest_connectivity_state_set(exec_ctx, &p->state_tracker, KEST_CHANNEL_FATAL_FAILURE,
                                      "no_more_channels");
          // No subchannel is left that could become ready, so the waiting picks end with a null
          // target.
          kest_lb_pending_picks_serve(exec_ctx, &p->base, &p->pending_picks, nullptr);
        }
        break;
      case KEST_CHANNEL_IDLE:
      case KEST_CHANNEL_CONNECTING:
        kest_connectivity_state_set(exec_ctx, &p->state_tracker, sd->connectivity_state,
                                    "connecting_changed");
        keep_watching = true;
        break;
    }
    // Still false after a fatal failure, which keeps the freed sd from being watched again.
    if (keep_watching) WatchLocked(exec_ctx, sd);
  }
  zup_mu_unlock(&p->mu);
  // Runs after the unlock, as this may be the last reference and rr_destroy destroys mu.
  if (!keep_watching) kest_lb_policy_weak_unref(exec_ctx, &p->base);
}

void rr_cancel_pick(kest_exec_ctx *exec_ctx, kest_lb_policy *pol,
                    kest_connected_subchannel **target) {
  round_robin_lb_policy *p = rr_of(pol);
  kest_lb_cancel_pick_locking(exec_ctx, pol, &p->mu, &p->pending_picks, target);
}

void rr_ping_one(kest_exec_ctx *exec_ctx, kest_lb_policy *pol, kest_closure *closure) {
  round_robin_lb_policy *p = rr_of(pol);
  zup_mu_lock(&p->mu);
  // Peeks without advancing, so a ping does not use up a turn in the rotation.
  ready_list *selected = PeekNextConnectedLocked(p);
  kest_connected_subchannel *con = selected != nullptr ? ReffedConnectionLocked(selected) : nullptr;
  zup_mu_unlock(&p->mu);
  if (con == nullptr) {
    kest_exec_ctx_enqueue(exec_ctx, closure, false, nullptr);
    return;
  }
  // The ping runs without mu; the reference taken above keeps the connection alive until it has
  // been issued.
  kest_connected_subchannel_ping(exec_ctx, con, closure);
  kest_connected_subchannel_unref(exec_ctx, con);
}

kest_connectivity_state rr_check_connectivity(kest_lb_policy *pol) {
  return kest_lb_check_connectivity_locking(&rr_of(pol)->mu, &rr_of(pol)->state_tracker);
}

void rr_notify_on_state_change(kest_exec_ctx *exec_ctx, kest_lb_policy *pol,
                               kest_connectivity_state *state, kest_closure *closure) {
  kest_lb_notify_on_state_change_locking(exec_ctx, &rr_of(pol)->mu, &rr_of(pol)->state_tracker,
                                         state, closure);
}

// Positional, so the order must match the slots of kest_lb_policy_vtable.
const kest_lb_policy_vtable round_robin_lb_policy_vtable = {
    rr_destroy,
    rr_shutdown,
    rr_pick,
    rr_cancel_pick,
    rr_ping_one,
    rr_exit_idle,
    rr_check_connectivity,
    rr_notify_on_state_change,
};

kest_lb_policy *create_round_robin(kest_lb_policy_factory *, kest_lb_policy_args *args) {
  ZUP_ASSERT(args->num_subchannels > 0);
  round_robin_lb_policy *p = static_cast<round_robin_lb_policy *>(zup_malloc(sizeof(*p)));
  // Zeroing leaves the sentinel's links NULL, which means an empty ready list, and its subchannel
  // NULL, which the assertions rely on.
  memset(p, 0, sizeof(*p));
  p->num_subchannels = args->num_subchannels;
  p->subchannels =
      static_cast<subchannel_data **>(zup_malloc(sizeof(*p->subchannels) * args->num_subchannels));
  for (size_t i = 0; i < args->num_subchannels; i++) {
    subchannel_data *sd = static_cast<subchannel_data *>(zup_malloc(sizeof(*sd)));
    memset(sd, 0, sizeof(*sd));
    sd->index = i;
    sd->policy = p;
    // No reference is added: the policy takes over the one that came with args and drops it in
    // rr_destroy or RemoveSubchannelLocked.
    sd->subchannel = args->subchannels[i];
    kest_closure_init(&sd->connectivity_changed_closure, rr_connectivity_changed, sd);
    p->subchannels[i] = sd;
  }
  kest_lb_policy_init(&p->base, &round_robin_lb_policy_vtable);
  kest_connectivity_state_init(&p->state_tracker, KEST_CHANNEL_IDLE, "round_robin");
  // Starting at the sentinel makes the first pick take the head of the list.
  p->ready_list_last_pick = &p->ready_list;
  zup_mu_init(&p->mu);
  return &p->base;
}

const kest_lb_policy_factory_vtable round_robin_factory_vtable = {
    kest_lb_static_factory_ref, kest_lb_static_factory_unref, create_round_robin, "round_robin"};
// One static object shared by all callers; it carries only its vtable, so it needs no reference
// count.
kest_lb_policy_factory round_robin_lb_policy_factory = {&round_robin_factory_vtable};

}  // namespace

kest_lb_policy_factory *kest_round_robin_lb_factory_create(void) {
  return &round_robin_lb_policy_factory;
}
