/*
 * Lays out a channel stack or a call stack inside one block of caller memory and moves operations
 * along its elements. Building a channel stack also works out how large its call stacks must be,
 * and each call stack later copies its filter and channel data pointers from the channel's
 * elements. The elements of a stack are contiguous, so passing an operation on is a step to elem +
 * 1, and going from element 0 back to the header is a fixed subtraction. The size function and the
 * two init functions must keep the same rounding rules, since nothing in a stack records where a
 * data block starts.
 */
#include "src/core/channel/channel_stack.h"

#include <stdint.h>
#include <string.h>

#include <kest/status.h>
#include <kest/support/log.h>

int kest_trace_channel = 0;

namespace {

// Every header, element array and data block starts on this boundary from the stack
// start, so filters may keep any scalar or SIMD type in their data.
constexpr size_t kStackAlignment = 16;

// Rounds up to a multiple of 16: 0 stays 0, 1 and 16 give 16, 17 gives 32. The mask works because
// the alignment is a power of two.
constexpr size_t round_up(size_t x) { return (x + kStackAlignment - 1) & ~(kStackAlignment - 1); }

// Both stacks keep their elements this far from their start, so that a stack is found
// from its element 0 the same way for both.
constexpr size_t kHeaderSize = round_up(sizeof(kest_channel_stack));
// Call elements are placed using the channel header's size, so a call header that outgrew it would
// be overwritten by element 0.
static_assert(round_up(sizeof(kest_call_stack)) <= kHeaderSize);

kest_channel_element *channel_elems(kest_channel_stack *stack) {
  return reinterpret_cast<kest_channel_element *>(reinterpret_cast<char *>(stack) + kHeaderSize);
}

kest_call_element *call_elems(kest_call_stack *stack) {
  return reinterpret_cast<kest_call_element *>(reinterpret_cast<char *>(stack) + kHeaderSize);
}

}  // namespace

// Must add up exactly what kest_channel_stack_init lays out, which asserts the match. A filter
// with no channel data adds nothing, and its data pointer then equals that of the block after it.
size_t kest_channel_stack_size(const kest_channel_filter **filters, size_t count) {
  size_t size = kHeaderSize + round_up(count * sizeof(kest_channel_element));
  for (size_t i = 0; i < count; i++) size += round_up(filters[i]->sizeof_channel_data);
  return size;
}

void kest_channel_stack_init(kest_exec_ctx *exec_ctx, int initial_refs, kest_closure_cb destroy,
                             void *destroy_arg, const kest_channel_filter **filters,
                             size_t filter_count, const kest_channel_args *args, const char *name,
                             kest_channel_stack *stack) {
  (void)name;  // only a label for whoever debugs the caller
  // The count and refcount are set before the first element init, so a filter may already take a
  // reference on the stack there.
  stack->count = filter_count;
  kest_stream_ref_init(&stack->refcount, initial_refs, destroy, destroy_arg);
  kest_channel_element *elems = channel_elems(stack);
  char *user_data =
      reinterpret_cast<char *>(elems) + round_up(filter_count * sizeof(kest_channel_element));
  // The call size is summed beside the channel layout. With 8-byte pointers, three call elements
  // take 72 bytes, rounded to 80; call data of 8, 0 and 40 bytes adds 16, 0 and 48, giving
  // kHeaderSize + 144.
  size_t call_size = kHeaderSize + round_up(filter_count * sizeof(kest_call_element));

  for (size_t i = 0; i < filter_count; i++) {
    kest_channel_element_args args_in = {stack, args, i == 0, i == filter_count - 1};
    elems[i].filter = filters[i];
    elems[i].channel_data = user_data;
    filters[i]->init_channel_elem(exec_ctx, &elems[i], &args_in);
    user_data += round_up(filters[i]->sizeof_channel_data);
    call_size += round_up(filters[i]->sizeof_call_data);
  }

  ZUP_ASSERT(user_data > (char *)stack);
  ZUP_ASSERT((uintptr_t)(user_data - (char *)stack) ==
             kest_channel_stack_size(filters, filter_count));

  // Assigned after the loop, so an addition to call_stack_size made inside an init_channel_elem
  // would be lost; it has to come once this function has returned.
  stack->call_stack_size = call_size;
}

void kest_channel_stack_destroy(kest_exec_ctx *exec_ctx, kest_channel_stack *stack) {
  kest_channel_element *elems = channel_elems(stack);
  for (size_t i = 0; i < stack->count; i++) {
    elems[i].filter->destroy_channel_elem(exec_ctx, &elems[i]);
  }
}

kest_channel_element *kest_channel_stack_element(kest_channel_stack *stack, size_t i) {
  return channel_elems(stack) + i;
}

// Needs at least one element, because count - 1 wraps around for an empty stack.
kest_channel_element *kest_channel_stack_last_element(kest_channel_stack *stack) {
  return kest_channel_stack_element(stack, stack->count - 1);
}

kest_call_element *kest_call_stack_element(kest_call_stack *stack, size_t i) {
  return call_elems(stack) + i;
}

// Takes no reference on the channel stack, although every call element points into its data
// blocks; the channel stack must therefore outlive the call stack.
void kest_call_stack_init(kest_exec_ctx *exec_ctx, kest_channel_stack *channel_stack,
                          int initial_refs, kest_closure_cb destroy, void *destroy_arg,
                          kest_call_context_element *context, const void *server_transport_data,
                          kest_call_stack *call_stack) {
  const size_t count = channel_stack->count;
  kest_channel_element *channel_elements = channel_elems(channel_stack);
  call_stack->count = count;
  kest_stream_ref_init(&call_stack->refcount, initial_refs, destroy, destroy_arg);
  kest_call_element *elems = call_elems(call_stack);
  char *user_data = reinterpret_cast<char *>(elems) + round_up(count * sizeof(kest_call_element));

  const kest_call_element_args args = {call_stack, server_transport_data, context};
  for (size_t i = 0; i < count; i++) {
    elems[i].filter = channel_elements[i].filter;
    elems[i].channel_data = channel_elements[i].channel_data;
    elems[i].call_data = user_data;
    elems[i].filter->init_call_elem(exec_ctx, &elems[i], &args);
    // Advances by the same rounded sizes that were summed into call_stack_size, which keeps the
    // blocks inside the caller's memory.
    user_data += round_up(elems[i].filter->sizeof_call_data);
  }
}

void kest_call_stack_set_pollset(kest_exec_ctx *exec_ctx, kest_call_stack *call_stack,
                                 kest_pollset *pollset) {
  kest_call_element *elems = call_elems(call_stack);
  for (size_t i = 0; i < call_stack->count; i++) {
    elems[i].filter->set_pollset(exec_ctx, &elems[i], pollset);
  }
}

void kest_call_stack_ignore_set_pollset(kest_exec_ctx *, kest_call_element *, kest_pollset *) {}

void kest_call_stack_destroy(kest_exec_ctx *exec_ctx, kest_call_stack *call_stack) {
  kest_call_element *elems = call_elems(call_stack);
  for (size_t i = 0; i < call_stack->count; i++) {
    elems[i].filter->destroy_call_elem(exec_ctx, &elems[i]);
  }
}

void kest_call_next_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                       kest_transport_stream_op *op) {
  // The handler receives next, not elem, so that it finds its own data blocks.
  kest_call_element *next = elem + 1;
  next->filter->start_transport_stream_op(exec_ctx, next, op);
}

char *kest_call_next_get_peer(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  kest_call_element *next = elem + 1;
  return next->filter->get_peer(exec_ctx, next);
}

void kest_channel_next_op(kest_exec_ctx *exec_ctx, kest_channel_element *elem,
                          kest_transport_op *op) {
  kest_channel_element *next = elem + 1;
  next->filter->start_transport_op(exec_ctx, next, op);
}

// Correct for element 0 alone: any other element would give an address inside the stack rather
// than its header.
kest_channel_stack *kest_channel_stack_from_top_element(kest_channel_element *elem) {
  return reinterpret_cast<kest_channel_stack *>(reinterpret_cast<char *>(elem) - kHeaderSize);
}

kest_call_stack *kest_call_stack_from_top_element(kest_call_element *elem) {
  return reinterpret_cast<kest_call_stack *>(reinterpret_cast<char *>(elem) - kHeaderSize);
}

void kest_call_log_op(const char *file, int line, zup_log_severity severity,
                      kest_call_element *elem, kest_transport_stream_op *op) {
  kest_transport_stream_op_log(file, line, severity, elem->filter->name, elem, op);
}

void kest_call_element_send_cancel(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  // The op lives in this frame, so the elements below must be done with it, or have copied what
  // they need, when the call returns. Zeroing leaves everything but the cancellation absent.
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.cancel_with_status = KEST_STATUS_CANCELLED;
  kest_call_next_op(exec_ctx, elem, &op);
}
