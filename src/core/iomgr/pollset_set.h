#ifndef KEST_CORE_IOMGR_POLLSET_SET_H
#define KEST_CORE_IOMGR_POLLSET_SET_H

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/pollset.h"

/* Objects attach to pollset sets so that portable code compiles; with one completion
   port for the whole process there is nothing to attach, and every operation is empty. */
typedef struct kest_pollset_set {
  void *unused;
} kest_pollset_set;

void kest_pollset_set_init(kest_pollset_set *pollset_set);
void kest_pollset_set_destroy(kest_pollset_set *pollset_set);
void kest_pollset_set_add_pollset(kest_exec_ctx *exec_ctx, kest_pollset_set *pollset_set,
                                  kest_pollset *pollset);
void kest_pollset_set_del_pollset(kest_exec_ctx *exec_ctx, kest_pollset_set *pollset_set,
                                  kest_pollset *pollset);
void kest_pollset_set_add_pollset_set(kest_exec_ctx *exec_ctx, kest_pollset_set *bag,
                                      kest_pollset_set *item);
void kest_pollset_set_del_pollset_set(kest_exec_ctx *exec_ctx, kest_pollset_set *bag,
                                      kest_pollset_set *item);

#endif
