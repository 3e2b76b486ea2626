/*
 * Implements the endpoint vtable over two strings: memory_endpoint_feed fills input and me_write
 * fills output. A read parks its closure in on_read, and maybe_complete_read decides whether it
 * can finish; it runs after each read, feed, close and shutdown. Completions are enqueued on the
 * exec_ctx instead of being called directly. There is room for one pending read at a time.
 */
#include "test/core/util/memory_endpoint.h"

#include <string.h>

#include <algorithm>

#include <kest/support/alloc.h>
#include <kest/support/slice_buffer.h>

namespace kest_test {
namespace {

struct memory_endpoint {
  // Must stay the first member: as_memory casts a pointer to it back to the whole object.
  kest_endpoint base;
  std::function<size_t()> next_read_size;
  std::string input;
  bool input_closed = false;
  bool shut_down = false;
  std::string output;
  zup_slice_buffer *read_into = nullptr;
  kest_closure *on_read = nullptr;
};

memory_endpoint *as_memory(kest_endpoint *ep) { return reinterpret_cast<memory_endpoint *>(ep); }

// Completes the pending read when there is something to tell it.
void maybe_complete_read(kest_exec_ctx *exec_ctx, memory_endpoint *m) {
  if (m->on_read == nullptr) return;
  kest_closure *cb = m->on_read;
  // Shutdown fails the read even with input queued; a closed input fails it only once the queue is
  // empty.
  if (m->shut_down || (m->input.empty() && m->input_closed)) {
    m->on_read = nullptr;
    kest_exec_ctx_enqueue(exec_ctx, cb, false, nullptr);
    return;
  }
  // Nothing to deliver yet, so on_read stays set for the next feed, close or shutdown.
  if (m->input.empty()) return;
  size_t n = m->input.size();
  // With 40 bytes queued and a limit of 15, three reads get 15, 15 and 10 bytes. A limit of 0 is
  // raised to 1, so a successful read carries data.
  if (m->next_read_size) n = std::min(n, std::max<size_t>(1, m->next_read_size()));
  zup_slice_buffer_add(m->read_into, zup_slice_from_copied_buffer(m->input.data(), n));
  m->input.erase(0, n);
  m->on_read = nullptr;
  kest_exec_ctx_enqueue(exec_ctx, cb, true, nullptr);
}

void me_read(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
             kest_closure *cb) {
  memory_endpoint *m = as_memory(ep);
  zup_slice_buffer_reset_and_unref(slices);
  // Only the pointer is kept, so the caller's buffer must live until the read completes.
  m->read_into = slices;
  m->on_read = cb;
  maybe_complete_read(exec_ctx, m);
}

void me_write(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
              kest_closure *cb) {
  memory_endpoint *m = as_memory(ep);
  if (m->shut_down) {
    kest_exec_ctx_enqueue(exec_ctx, cb, false, nullptr);
    return;
  }
  // The bytes are copied, so the write can complete at once, whatever its size.
  for (size_t i = 0; i < slices->count; i++) {
    m->output.append(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(slices->slices[i])),
                     ZUP_SLICE_LENGTH(slices->slices[i]));
  }
  kest_exec_ctx_enqueue(exec_ctx, cb, true, nullptr);
}

void me_add_to_pollset(kest_exec_ctx *, kest_endpoint *, kest_pollset *) {}
void me_add_to_pollset_set(kest_exec_ctx *, kest_endpoint *, kest_pollset_set *) {}

void me_shutdown(kest_exec_ctx *exec_ctx, kest_endpoint *ep) {
  memory_endpoint *m = as_memory(ep);
  m->shut_down = true;
  // Fails a parked read, which might otherwise wait for ever.
  maybe_complete_read(exec_ctx, m);
}

void me_destroy(kest_exec_ctx *, kest_endpoint *ep) { delete as_memory(ep); }

char *me_get_peer(kest_endpoint *) {
  static const char kPeer[] = "memory";
  char *out = static_cast<char *>(zup_malloc(sizeof(kPeer)));
  memcpy(out, kPeer, sizeof(kPeer));
  return out;
}

const kest_endpoint_vtable kVtable = {
    me_read,     me_write,   me_add_to_pollset, me_add_to_pollset_set,
    me_shutdown, me_destroy, me_get_peer};

}  // namespace

kest_endpoint *memory_endpoint_create(std::function<size_t()> next_read_size) {
  auto *m = new memory_endpoint;
  m->base.vtable = &kVtable;
  m->next_read_size = std::move(next_read_size);
  // The caller holds only the base pointer; me_destroy frees the whole object through it.
  return &m->base;
}

void memory_endpoint_feed(kest_exec_ctx *exec_ctx, kest_endpoint *ep, const std::string &bytes) {
  memory_endpoint *m = as_memory(ep);
  m->input += bytes;
  maybe_complete_read(exec_ctx, m);
}

void memory_endpoint_close_input(kest_exec_ctx *exec_ctx, kest_endpoint *ep) {
  memory_endpoint *m = as_memory(ep);
  m->input_closed = true;
  maybe_complete_read(exec_ctx, m);
}

std::string memory_endpoint_take_output(kest_endpoint *ep) {
  memory_endpoint *m = as_memory(ep);
  std::string out;
  // The swap leaves output empty, so the next call returns only later writes.
  out.swap(m->output);
  return out;
}

bool memory_endpoint_is_shut_down(kest_endpoint *ep) { return as_memory(ep)->shut_down; }

}  // namespace kest_test
