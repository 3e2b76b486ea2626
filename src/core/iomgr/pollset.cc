#include "src/core/iomgr/pollset.h"

#include <string.h>

#include <kest/support/log.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/timer.h"

zup_mu kest_polling_mu;

namespace {

// The worker now blocked in the port, NULL when none; under kest_polling_mu.
kest_pollset_worker *g_port_poller;
// Sentinel of the list of every waiting worker, newest first.
kest_pollset_worker g_all_workers;

// Lists are circular through a sentinel; a worker on no list points to itself, so
// removing it twice is harmless.
void init_link(kest_pollset_worker *w, int type) { w->links[type].next = w->links[type].prev = w; }

bool has_workers(kest_pollset_worker *root, int type) { return root->links[type].next != root; }

void remove_worker(kest_pollset_worker *w, int type) {
  w->links[type].prev->links[type].next = w->links[type].next;
  w->links[type].next->links[type].prev = w->links[type].prev;
  init_link(w, type);
}

kest_pollset_worker *pop_front_worker(kest_pollset_worker *root, int type) {
  if (!has_workers(root, type)) return NULL;
  kest_pollset_worker *w = root->links[type].next;
  remove_worker(w, type);
  return w;
}

// Workers already kicked are returning anyway and are skipped (and unlinked): handing
// the polling to one of them would leave the port without a poller while the others
// sleep on until their deadlines.
kest_pollset_worker *pop_front_waiting_worker(kest_pollset_worker *root, int type) {
  kest_pollset_worker *w;
  do {
    w = pop_front_worker(root, type);
  } while (w != NULL && w->kicked);
  return w;
}

void push_front_worker(kest_pollset_worker *root, int type, kest_pollset_worker *w) {
  w->links[type].prev = root;
  w->links[type].next = root->links[type].next;
  w->links[type].prev->links[type].next = w;
  w->links[type].next->links[type].prev = w;
}

void wake(kest_pollset_worker *w) {
  w->kicked = 1;
  zup_cv_signal(&w->cv);
}

}  // namespace

void kest_pollset_global_init(void) {
  zup_mu_init(&kest_polling_mu);
  g_port_poller = NULL;
  init_link(&g_all_workers, KEST_POLLSET_WORKER_LINK_GLOBAL);
}

void kest_pollset_global_shutdown(void) { zup_mu_destroy(&kest_polling_mu); }

void kest_pollset_init(kest_pollset *pollset) {
  memset(pollset, 0, sizeof(*pollset));
  init_link(&pollset->root_worker, KEST_POLLSET_WORKER_LINK_POLLSET);
  init_link(&pollset->root_worker, KEST_POLLSET_WORKER_LINK_GLOBAL);
}

void kest_pollset_destroy(kest_pollset *) {}

void kest_pollset_reset(kest_pollset *pollset) {
  ZUP_ASSERT(pollset->shutting_down);
  ZUP_ASSERT(!has_workers(&pollset->root_worker, KEST_POLLSET_WORKER_LINK_POLLSET));
  pollset->shutting_down = 0;
  pollset->has_port_poller = 0;
  pollset->pending_kick = 0;
  pollset->shutdown_closure = NULL;
}

void kest_pollset_work(kest_exec_ctx *exec_ctx, kest_pollset *pollset, kest_pollset_worker *worker,
                       zup_timespec now, zup_timespec deadline) {
  bool added_worker = false;
  init_link(worker, KEST_POLLSET_WORKER_LINK_POLLSET);
  init_link(worker, KEST_POLLSET_WORKER_LINK_GLOBAL);
  worker->kicked = 0;
  worker->pollset = pollset;
  zup_cv_init(&worker->cv);

  if (kest_timer_check(exec_ctx, now, &deadline) > 0) goto done;
  if (pollset->shutting_down || pollset->pending_kick) {
    pollset->pending_kick = 0;
    goto done;
  }
  if (g_port_poller != NULL) {
    // Someone else is in the port: sleep here until kicked or the deadline.
    push_front_worker(&g_all_workers, KEST_POLLSET_WORKER_LINK_GLOBAL, worker);
    push_front_worker(&pollset->root_worker, KEST_POLLSET_WORKER_LINK_POLLSET, worker);
    added_worker = true;
    while (!worker->kicked) {
      if (zup_cv_wait(&worker->cv, &kest_polling_mu, deadline)) break;
    }
  } else {
    pollset->has_port_poller = 1;
    g_port_poller = worker;
    zup_mu_unlock(&kest_polling_mu);
    kest_iocp_work(exec_ctx, deadline);
    kest_exec_ctx_flush(exec_ctx);
    zup_mu_lock(&kest_polling_mu);
    pollset->has_port_poller = 0;
    g_port_poller = NULL;
    // Hand the polling on to one waiter, preferring this pollset's; it returns to its
    // caller, which loops and finds the port free.
    kest_pollset_worker *next =
        pop_front_waiting_worker(&pollset->root_worker, KEST_POLLSET_WORKER_LINK_POLLSET);
    if (next == NULL) {
      next = pop_front_waiting_worker(&g_all_workers, KEST_POLLSET_WORKER_LINK_GLOBAL);
    }
    if (next != NULL) wake(next);
    if (pollset->shutting_down && pollset->shutdown_closure != NULL) {
      kest_exec_ctx_enqueue(exec_ctx, pollset->shutdown_closure, true, NULL);
      pollset->shutdown_closure = NULL;
    }
  }

done:
  // Unlink before running closures: a worker that is no longer waiting must not be
  // kicked or handed the polling while the mutex is released.
  if (added_worker) {
    remove_worker(worker, KEST_POLLSET_WORKER_LINK_GLOBAL);
    remove_worker(worker, KEST_POLLSET_WORKER_LINK_POLLSET);
  }
  if (!kest_closure_list_empty(exec_ctx->queue)) {
    zup_mu_unlock(&kest_polling_mu);
    kest_exec_ctx_flush(exec_ctx);
    zup_mu_lock(&kest_polling_mu);
  }
  zup_cv_destroy(&worker->cv);
}

void kest_pollset_kick(kest_pollset *p, kest_pollset_worker *specific_worker) {
  if (specific_worker == KEST_POLLSET_KICK_ALL) {
    for (kest_pollset_worker *w = p->root_worker.links[KEST_POLLSET_WORKER_LINK_POLLSET].next;
         w != &p->root_worker; w = w->links[KEST_POLLSET_WORKER_LINK_POLLSET].next) {
      wake(w);
    }
    p->pending_kick = 1;
    if (p->has_port_poller) kest_iocp_kick();
    return;
  }
  if (specific_worker == NULL) {
    specific_worker = pop_front_worker(&p->root_worker, KEST_POLLSET_WORKER_LINK_POLLSET);
    if (specific_worker == NULL) {
      if (p->has_port_poller) {
        kest_iocp_kick();
      } else {
        p->pending_kick = 1;
      }
      return;
    }
  }
  if (specific_worker == g_port_poller) {
    kest_iocp_kick();
  } else {
    wake(specific_worker);
  }
}

void kest_pollset_shutdown(kest_exec_ctx *exec_ctx, kest_pollset *pollset, kest_closure *closure) {
  pollset->shutting_down = 1;
  kest_pollset_kick(pollset, KEST_POLLSET_KICK_ALL);
  if (!pollset->has_port_poller) {
    kest_exec_ctx_enqueue(exec_ctx, closure, true, NULL);
  } else {
    pollset->shutdown_closure = closure;
  }
}
