#ifndef KEST_CORE_SURFACE_SERVER_INTERNAL_H
#define KEST_CORE_SURFACE_SERVER_INTERNAL_H

/* The server's records, shared by its request side (server.cc), its filter
   (server_filter.cc) and its lifecycle (server_lifecycle.cc).

   Lock order: state_mu, then queue_mu, then a server call's state_mu; kest_polling_mu
   is never held by the server. Events are posted under state_mu (and queue_mu) only
   when shutdown fails the waiting requests and completes the shutdown waiters. */

#include <stddef.h>
#include <stdint.h>

#include <kest/kest.h>
#include <kest/support/atm.h>
#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/channel/channel_args.h"
#include "src/core/channel/channel_stack.h"
#include "src/core/iomgr/closure.h"
#include "src/core/support/stack_lockfree.h"
#include "src/core/surface/completion_queue.h"
#include "src/core/surface/server.h"
#include "src/core/transport/metadata.h"

/* Request slots: fixed, so that filing a request never allocates; ids fit the lock-free
   stack's 16-bit index. */
constexpr size_t KEST_SERVER_REQUEST_SLOTS = 32768;

typedef struct kest_server_call_data kest_server_call_data;

typedef struct kest_request_matcher {
  /* Calls that matched while no request waited, oldest first; under queue_mu. */
  kest_server_call_data *pending_first;
  kest_server_call_data *pending_last;
  /* Ids of requested_calls slots waiting for a call of this matcher. */
  zup_stack_lockfree *requests;
} kest_request_matcher;

typedef struct kest_registered_method {
  char *method;
  char *host; /* NULL: any host */
  kest_request_matcher matcher;
  struct kest_registered_method *next;
} kest_registered_method;

enum kest_requested_call_type { UNREGISTERED_REQUEST = 0, REGISTERED_REQUEST = 1 };

typedef struct kest_requested_call {
  int type;
  void *tag;
  kest_server *server;
  kest_completion_queue *cq_bound_to_call;
  kest_completion_queue *cq_for_notification;
  kest_call **call;
  kest_cq_completion completion;
  kest_metadata_array *initial_metadata;
  union {
    struct {
      kest_call_details *details;
    } batch;
    struct {
      kest_registered_method *registered_method;
      zup_timespec *deadline;
      kest_byte_buffer **optional_payload;
    } registered;
  } data;
  kest_closure publish;
} kest_requested_call;

typedef struct kest_shutdown_waiter {
  void *tag;
  kest_completion_queue *cq;
  kest_cq_completion completion;
} kest_shutdown_waiter;

typedef struct kest_method_slot {
  kest_registered_method *registered; /* NULL: empty */
  kest_mdstr *method;
  kest_mdstr *host;
} kest_method_slot;

typedef struct kest_server_channel_data {
  kest_server *server;
  kest_connectivity_state watched_state;
  kest_channel *channel;
  struct kest_server_channel_data *next;
  struct kest_server_channel_data *prev;
  kest_method_slot *method_table;
  uint32_t slots;
  uint32_t max_probes;
  kest_closure destroy_closure;
  kest_closure state_changed;
} kest_server_channel_data;

enum kest_server_call_state { NEW = 0, PENDING = 1, PUBLISHED = 2, KILLED = 3 };

struct kest_server_call_data {
  kest_call *call;
  zup_mu state_mu;
  int state;
  kest_mdstr *path;
  kest_mdstr *host;
  zup_timespec deadline;
  kest_completion_queue *notify_cq;
  kest_metadata_batch *incoming_batch;
  kest_metadata_array initial_metadata;
  kest_closure on_metadata_read;
  kest_closure on_batch_done;
  kest_closure kill_closure;
  kest_closure *saved_on_complete;
  kest_server_call_data *next_pending;
};

typedef struct kest_server_listener {
  void *arg;
  kest_server_listener_start start;
  kest_server_listener_destroy destroy;
  struct kest_server_listener *next;
  kest_closure destroy_done;
} kest_server_listener;

struct kest_server {
  size_t filter_count;
  const kest_channel_filter **filters;
  kest_channel_args *args;

  kest_completion_queue **completion_queues;
  kest_pollset **cq_pollsets;
  size_t completion_queue_count;

  zup_mu state_mu;
  zup_mu queue_mu;

  /* Pushed under state_mu; nodes never change once reachable. */
  kest_registered_method *methods;
  kest_request_matcher unregistered_matcher;

  zup_stack_lockfree *free_request_ids;
  kest_requested_call *requested_calls;
  size_t request_slot_count;

  /* 0, then 1 from the first shutdown request on; written under state_mu. */
  zup_atm shutdown_flag;
  uint8_t shutdown_done;
  size_t shutdown_waiter_count;
  kest_shutdown_waiter *shutdown_waiters;

  /* Sentinel of the ring of live server channels. */
  kest_server_channel_data channels;

  kest_server_listener *listeners;
  int listeners_destroyed;

  zup_refcount refs;
  zup_timespec last_wait_log_time;
};

void server_internal_ref(kest_server *server);
void server_internal_unref(kest_exec_ctx *exec_ctx, kest_server *server);

bool server_is_shutting_down(kest_server *server);

/* Both run with state_mu and queue_mu held: every waiting request fails (event with
   success 0) and every parked call is killed. */
void fail_pending_work(kest_exec_ctx *exec_ctx, kest_server *server);

/* Runs with state_mu held: completes the shutdown waiters once no channel and no
   listener is left, else logs progress at most once a second. */
void check_shutdown_done(kest_exec_ctx *exec_ctx, kest_server *server);

/* Parks or publishes a call whose headers matched matcher. */
void route_call(kest_exec_ctx *exec_ctx, kest_server *server, kest_call_element *elem,
                kest_request_matcher *matcher);

/* The connectivity watch of a server channel (the state_changed closure). */
void server_channel_state_changed(kest_exec_ctx *exec_ctx, void *arg, bool success);

kest_server_call_data *server_call_data_of(kest_call *call);

#endif
