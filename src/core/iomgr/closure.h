#ifndef KEST_CORE_IOMGR_CLOSURE_H
#define KEST_CORE_IOMGR_CLOSURE_H

#include <stdint.h>

struct kest_exec_ctx;

typedef void (*kest_closure_cb)(kest_exec_ctx *exec_ctx, void *arg, bool success);

/* A callback with its argument, embedded in its owner. While queued, `next` holds the
   address of the following closure with this closure's success flag in bit 0, so
   closures must be at least 2-byte aligned. */
typedef struct kest_closure {
  kest_closure_cb cb;
  void *arg;
  uintptr_t next;
} kest_closure;

/* First in, first out; all zero is the empty list. `tail` is meaningful only when
   `head` is not NULL. */
typedef struct kest_closure_list {
  kest_closure *head;
  kest_closure *tail;
} kest_closure_list;

void kest_closure_init(kest_closure *c, kest_closure_cb cb, void *arg);

/* A heap closure that frees itself before calling cb; run it at most once. */
kest_closure *kest_closure_create(kest_closure_cb cb, void *arg);

/* Appends c with its success flag; a NULL c is ignored. */
void kest_closure_list_add(kest_closure_list *list, kest_closure *c, bool success);
bool kest_closure_list_empty(kest_closure_list list);
/* Appends all of src to dst in order, success flags kept; src becomes empty. */
void kest_closure_list_move(kest_closure_list *src, kest_closure_list *dst);
kest_closure *kest_closure_next(kest_closure *c);

#endif
