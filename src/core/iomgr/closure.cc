/*
 * Queues callbacks through a link inside each closure, so adding to a list or joining two lists
 * allocates nothing. The success flag travels in bit 0 of that link, and kest_closure_next masks
 * it off to get the address.
 */
#include "src/core/iomgr/closure.h"

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

constexpr uintptr_t kSuccessBit = 1;

struct wrapped_closure {
  kest_closure_cb cb;
  void *cb_arg;
  kest_closure wrapper;
};

void closure_wrapper(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  wrapped_closure *wc = static_cast<wrapped_closure *>(arg);
  kest_closure_cb cb = wc->cb;
  void *cb_arg = wc->cb_arg;
  // The wrapper lies inside this block, so both fields are copied out before the free.
  zup_free(wc);
  cb(exec_ctx, cb_arg, success);
}

}  // namespace

void kest_closure_init(kest_closure *c, kest_closure_cb cb, void *arg) {
  c->cb = cb;
  c->arg = arg;
  c->next = 0;
}

kest_closure *kest_closure_create(kest_closure_cb cb, void *arg) {
  wrapped_closure *wc = static_cast<wrapped_closure *>(zup_malloc(sizeof(*wc)));
  wc->cb = cb;
  wc->cb_arg = arg;
  kest_closure_init(&wc->wrapper, closure_wrapper, wc);
  return &wc->wrapper;
}

void kest_closure_list_add(kest_closure_list *list, kest_closure *c, bool success) {
  if (c == nullptr) return;
  ZUP_ASSERT((reinterpret_cast<uintptr_t>(c) & kSuccessBit) == 0);
  // Overwrites the old link, so a closure can wait in only one list at a time.
  c->next = success ? kSuccessBit : 0;
  if (list->head == nullptr) {
    list->head = c;
  } else {
    // The OR keeps the tail's own flag: flag 1 with address 0x1000 gives 0x1001.
    list->tail->next |= reinterpret_cast<uintptr_t>(c);
  }
  list->tail = c;
}

bool kest_closure_list_empty(kest_closure_list list) { return list.head == nullptr; }

void kest_closure_list_move(kest_closure_list *src, kest_closure_list *dst) {
  if (src->head == nullptr) return;
  if (dst->head == nullptr) {
    *dst = *src;
  } else {
    dst->tail->next |= reinterpret_cast<uintptr_t>(src->head);
    dst->tail = src->tail;
  }
  src->head = src->tail = nullptr;
}

kest_closure *kest_closure_next(kest_closure *c) {
  return reinterpret_cast<kest_closure *>(c->next & ~kSuccessBit);
}
