#ifndef KEST_CORE_IOMGR_POLLSET_H
#define KEST_CORE_IOMGR_POLLSET_H

#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"

#define KEST_POLLSET_WORKER_LINK_POLLSET 0
#define KEST_POLLSET_WORKER_LINK_GLOBAL 1
#define KEST_POLLSET_WORKER_LINK_TYPES 2

struct kest_pollset;

typedef struct kest_pollset_worker_link {
  struct kest_pollset_worker *next;
  struct kest_pollset_worker *prev;
} kest_pollset_worker_link;

/* One thread inside kest_pollset_work; storage given by the caller, set up and torn
   down inside each call. */
typedef struct kest_pollset_worker {
  zup_cv cv;
  int kicked;
  struct kest_pollset *pollset;
  kest_pollset_worker_link links[KEST_POLLSET_WORKER_LINK_TYPES];
} kest_pollset_worker;

/* Embedded in its owner; every field is guarded by kest_polling_mu. */
typedef struct kest_pollset {
  int shutting_down;
  int pending_kick;    /* the next work call returns at once */
  int has_port_poller; /* a worker of this pollset is in the port now */
  kest_pollset_worker root_worker;
  kest_closure *shutdown_closure;
} kest_pollset;

/* Asks kest_pollset_kick to wake every worker of the pollset. */
#define KEST_POLLSET_KICK_ALL ((kest_pollset_worker *)1)

/* The one mutex of all pollsets, both worker lists and the port-poller slot. It is
   released while the port poller waits and while closures run, and it is never held
   together with a socket's mutex. */
extern zup_mu kest_polling_mu;

void kest_pollset_global_init(void);
void kest_pollset_global_shutdown(void);

void kest_pollset_init(kest_pollset *pollset);
void kest_pollset_destroy(kest_pollset *pollset);
/* Makes a shut-down pollset without waiters reusable. */
void kest_pollset_reset(kest_pollset *pollset);

/* The calls below are made with kest_polling_mu held. */

/* Runs due timers, then either polls the port (no other thread does) or waits to be
   kicked, until deadline at most. now is on the monotonic clock. Returns with the mutex
   held, having run the closures made ready. */
void kest_pollset_work(kest_exec_ctx *exec_ctx, kest_pollset *pollset, kest_pollset_worker *worker,
                       zup_timespec now, zup_timespec deadline);
/* specific_worker: a worker, NULL for any, or KEST_POLLSET_KICK_ALL. */
void kest_pollset_kick(kest_pollset *pollset, kest_pollset_worker *specific_worker);
/* closure (success 1) is queued at once, or when this pollset's port poller returns. */
void kest_pollset_shutdown(kest_exec_ctx *exec_ctx, kest_pollset *pollset, kest_closure *closure);

#endif
