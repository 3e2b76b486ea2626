#ifndef KEST_CORE_TRANSPORT_CONNECTIVITY_STATE_H
#define KEST_CORE_TRANSPORT_CONNECTIVITY_STATE_H

#include <kest/kest.h>

#include "src/core/iomgr/exec_ctx.h"

/* A published connectivity state with one-shot watchers. It has no lock: every call
   happens under the owner's mutex. A watcher fires once, on the first change after it
   was registered, on cancellation, or when the tracker is destroyed; to keep watching
   its owner registers again with the state it was told. */

typedef struct kest_connectivity_state_watcher {
  struct kest_connectivity_state_watcher *next;
  kest_closure *notify;
  /* The watcher's idea of the state, overwritten before notify runs. */
  kest_connectivity_state *current;
} kest_connectivity_state_watcher;

typedef struct kest_connectivity_state_tracker {
  kest_connectivity_state current_state;
  kest_connectivity_state_watcher *watchers; /* newest first */
  char *name;                                /* owned; the label of traces */
} kest_connectivity_state_tracker;

/* The "connectivity_state" tracer. */
extern int kest_connectivity_state_trace;

const char *kest_connectivity_state_name(kest_connectivity_state state);

void kest_connectivity_state_init(kest_connectivity_state_tracker *tracker,
                                  kest_connectivity_state init_state, const char *name);
/* Fires every watcher: success 1 after writing FATAL_FAILURE to its state, or success 0
   when it already believed FATAL_FAILURE. */
void kest_connectivity_state_destroy(kest_exec_ctx *exec_ctx,
                                     kest_connectivity_state_tracker *tracker);

/* Leaving FATAL_FAILURE is a violated invariant. Setting the same state does nothing;
   any change fires every watcher with success 1 and the new state. */
void kest_connectivity_state_set(kest_exec_ctx *exec_ctx, kest_connectivity_state_tracker *tracker,
                                 kest_connectivity_state state, const char *reason);

kest_connectivity_state kest_connectivity_state_check(kest_connectivity_state_tracker *tracker);

/* current NULL: cancels the first watch of notify (which then runs with success 0);
   returns 0. Otherwise, when *current differs from the tracker's state, writes the
   state there and runs notify with success 1 at once; else registers a watcher.
   Returns 1 when the tracker is IDLE (so that the owner may start connecting). */
int kest_connectivity_state_notify_on_state_change(kest_exec_ctx *exec_ctx,
                                                   kest_connectivity_state_tracker *tracker,
                                                   kest_connectivity_state *current,
                                                   kest_closure *notify);

#endif
