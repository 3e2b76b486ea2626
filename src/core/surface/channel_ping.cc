/*
 * Sends a transport ping down the channel's stack and reports its outcome as an event on a
 * completion queue.
 */
#include <string.h>

#include <kest/kest.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/surface/channel.h"
#include "src/core/surface/completion_queue.h"

namespace {

// Holds all state of one ping in a single allocation. The queue links completion into its list, so
// the block must live until the event has been taken; ping_destroy, the done callback, frees it
// then.
struct ping_result {
  kest_closure closure;
  void *tag;
  kest_completion_queue *cq;
  kest_cq_completion completion;
};

void ping_destroy(kest_exec_ctx * /*exec_ctx*/, void *arg, kest_cq_completion * /*storage*/) {
  zup_free(arg);
}

void ping_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  ping_result *pr = static_cast<ping_result *>(arg);
  kest_cq_end_op(exec_ctx, pr->cq, pr->tag, success, ping_destroy, pr, &pr->completion);
}

}  // namespace

extern "C" void kest_channel_ping(kest_channel *channel, kest_completion_queue *cq, void *tag,
                                  void *reserved) {
  ZUP_ASSERT(reserved == NULL);
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  ping_result *pr = static_cast<ping_result *>(zup_malloc(sizeof(*pr)));
  kest_closure_init(&pr->closure, ping_done, pr);
  pr->tag = tag;
  pr->cq = cq;
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.send_ping = &pr->closure;
  op.bind_pollset = kest_cq_pollset(cq);
  // Announced before the op starts, because ping_done may deliver the event as soon as the op is
  // under way.
  kest_cq_begin_op(cq, tag);
  kest_channel_element *top =
      kest_channel_stack_element(kest_channel_get_channel_stack(channel), 0);
  top->filter->start_transport_op(&exec_ctx, top, &op);
  kest_exec_ctx_finish(&exec_ctx);
}
